// What the host's log of a call holds: each call of the host's routines, and of GetTickCount and
// Sleep where the host routes the plug-in's clock.
#pragma once

#include <cstdint>
#include <string>

namespace cvhost {

enum class Routine { ResizeHandle, HandleSize, MemoryError, ReadTicks, Sleep };

struct HostEvent {
  Routine routine;
  int handle;          // handle number, or 0 where the routine takes none (memoryError: the
                       // handle whose data it moved)
  uint32_t argument;   // new size, or milliseconds for Sleep
  uint32_t answer;     // what the routine answered (memoryError: the 16-bit code)
  bool moved = false;  // the routine moved the handle's data
};

// "resizeHandle(#2, 3), data moved", "handleSize(#1) -> 3", "memoryError() -> 0", "memoryError()
// -> 0, data of #2 moved", ...
std::string DescribeEvent(const HostEvent& event);

}  // namespace cvhost
