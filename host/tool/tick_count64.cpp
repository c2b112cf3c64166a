// GetTickCount64 for the threads library that is linked into cvhost.exe, which imports it
// although Windows XP has none: with that import cvhost.exe would not even start there. This
// definition of the import's pointer takes the place of the system's, so that the program
// imports nothing that its oldest Windows lacks; of the tests' programs, only the one that tries
// the stand-in links it.
#include "tool/tick_count64.h"

namespace cvhost {

// Looked up on every call, which needs no static that the threads library would guard: the
// library asks for the time only to compute the timeouts of its waits.
ULONGLONG TickCount64In(HMODULE library) {
  using Routine = ULONGLONG(WINAPI*)();
  const auto routine =
      reinterpret_cast<Routine>(reinterpret_cast<void*>(GetProcAddress(library, "GetTickCount64")));
  // Windows XP: the 32-bit count, which wraps after 49.7 days of the system's uptime.
  return routine != nullptr ? routine() : GetTickCount();
}

}  // namespace cvhost

namespace {

ULONGLONG WINAPI TickCount64() { return cvhost::TickCount64In(GetModuleHandleA("kernel32.dll")); }

}  // namespace

extern "C" {
// The name under which the library's code reads the routine's address.
void* gTickCount64Import __asm__("__imp__GetTickCount64@0") = reinterpret_cast<void*>(&TickCount64);
}
