/*
 * Words one logged event as a single line, its form chosen by the routine.
 */
#include "emulation/host_event.h"

#include <cstdio>

namespace cvhost {

std::string DescribeEvent(const HostEvent& event) {
  // The longest forms take about 50 characters, and snprintf would cut a longer one.
  char line[112];
  switch (event.routine) {
    case Routine::ResizeHandle:
      std::snprintf(line, sizeof line, "resizeHandle(#%d, %u)%s", event.handle, event.argument,
                    event.moved ? ", data moved" : "");
      break;
    case Routine::HandleSize:
      std::snprintf(line, sizeof line, "handleSize(#%d) -> %u%s", event.handle, event.answer,
                    event.moved ? ", data moved" : "");
      break;
    case Routine::MemoryError:
      // Only here does the handle number depend on moved, since the routine itself takes no
      // handle.
      if (event.moved) {
        std::snprintf(line, sizeof line, "memoryError() -> %d, data of #%d moved",
                      static_cast<int16_t>(event.answer), event.handle);
      } else {
        // The cast restores the sign of the 16-bit code: 0xFF94 reads as -108, not 65428.
        std::snprintf(line, sizeof line, "memoryError() -> %d", static_cast<int16_t>(event.answer));
      }
      break;
    case Routine::ReadTicks:
      std::snprintf(line, sizeof line, "GetTickCount() -> %u", event.answer);
      break;
    case Routine::Sleep:
      std::snprintf(line, sizeof line, "Sleep(%u)", event.argument);
      break;
  }
  return line;
}

}  // namespace cvhost
