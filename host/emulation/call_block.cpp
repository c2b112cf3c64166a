/*
 * Hands out the call block and surrounds it with known noise. RenewBlock must have set block_
 * before PrepareBlock fills it. After a call, ChangedBeforeBlock compares the memory in front of
 * the block with the copy kept in front_.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "emulation/emulated_host.h"
#include "emulation/fault_report.h"
#include "emulation/noise.h"

namespace cvhost {

void EmulatedHost::RenewBlock() {
  block_ = memory_.RenewBlock(kBlockSize);
  if (block_ == nullptr) NoMemoryLeft("a new call block");
}

void EmulatedHost::CloseBlock() { memory_.CloseBlock(); }

void EmulatedHost::OpenBlock() { memory_.OpenBlock(); }

void EmulatedHost::PrepareBlock(uint8_t callKind, uint64_t noiseSeed) {
  OpenBlock();
  // The low bit is forced on, so a seed of 0 still starts from a non-zero state; seeds 6 and 7
  // therefore give the same noise.
  uint64_t state = noiseSeed | 1;
  for (size_t i = 0; i < kBlockSize; ++i)
    block_[i] = NonZero(static_cast<uint8_t>(NextNoise(state)));
  // The same noise in front of every block: what matters is that the host knows it.
  if (front_.empty()) {
    front_.resize(static_cast<size_t>(block_ - memory_.BlockPageStart()));
    for (size_t i = 0; i < front_.size(); ++i) {
      front_[i] = NonZero(NoiseAt(0xF0F0F0F0F0F0F0F1ull, i));
    }
  }
  std::memcpy(memory_.BlockPageStart(), front_.data(), front_.size());
  block_[kOffsetCallKind] = callKind;
  PutRoutines();
}

std::string EmulatedHost::ChangedBeforeBlock() const {
  const uint8_t* front = memory_.BlockPageStart();
  if (front_.empty() || std::memcmp(front, front_.data(), front_.size()) == 0) return std::string();
  // Runs backwards, so the changed byte nearest the block is the one named; the last index is 1
  // byte before it.
  for (size_t i = front_.size(); i-- > 0;) {
    const uint8_t expected = front_[i];
    if (front[i] == expected) continue;
    char text[96];
    std::snprintf(text, sizeof text, "the byte %u before the call block (0x%02x to 0x%02x)",
                  static_cast<unsigned>(block_ - (front + i)), expected, front[i]);
    return text;
  }
  return std::string();
}
}  // namespace cvhost
