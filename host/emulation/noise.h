// The host's noise: bytes that fill what the plug-in must not rely on (the call block, the
// memory in front of it, what a resize adds), the same for the same seed in every run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvhost {

inline uint64_t NextNoise(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The noise byte for one offset, the same whatever else was filled.
inline uint8_t NoiseAt(uint64_t seed, size_t offset) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (offset + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint8_t>(z ^ (z >> 31));
}

inline uint8_t NonZero(uint8_t noise) { return noise != 0 ? noise : 0xA5; }

}  // namespace cvhost
