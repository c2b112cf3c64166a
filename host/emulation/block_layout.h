// The call block as the host lays it out, byte offsets, little-endian; the kinds of call, the
// interface version the host announces, the code of a failed resize, and a handle as the plug-in
// sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cvhost {

// The host's block ends right after memoryError, against an inaccessible page.
constexpr size_t kBlockSize = 72;
constexpr size_t kOffsetInterfaceVersion = 0;
constexpr size_t kOffsetCallKind = 9;
constexpr size_t kOffsetFunctionIndex = 12;
constexpr size_t kOffsetParameter = 16;
constexpr size_t kOffsetResult = 24;
constexpr size_t kOffsetResizeHandle = 36;
constexpr size_t kOffsetHandleSize = 40;
constexpr size_t kOffsetMemoryError = 68;

constexpr uint8_t kCallInit = 0;
constexpr uint8_t kCallExternal = 3;

// The host's interface version that cvhost announces unless told otherwise.
constexpr int16_t kHostInterfaceVersion = 4;
// The code a real host gives when it runs out of memory.
constexpr int16_t kMemFullError = -108;

// A relocatable block of the host's: the plug-in sees a pointer to the pointer to its data.
using HostHandle = char**;

// Writes a field of the block (or of any bytes) as the host lays it out.
template <typename T>
void PutField(uint8_t* block, size_t offset, T value) {
  std::memcpy(block + offset, &value, sizeof value);
}

}  // namespace cvhost
