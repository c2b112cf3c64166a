// GetTickCount64 for the threads library that is linked into cvhost.exe, which imports it
// although Windows XP has none: with that import cvhost.exe would not even start there. This
// definition of the import's pointer takes the place of the system's, so that the program
// imports nothing that its oldest Windows lacks; the tests' programs are linked without it.
#include <windows.h>

namespace {

// Looked up on every call, which needs no static that the threads library would guard: the
// library asks for the time only to compute the timeouts of its waits.
ULONGLONG WINAPI TickCount64() {
  using Routine = ULONGLONG(WINAPI*)();
  const auto routine = reinterpret_cast<Routine>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount64")));
  // Windows XP: the 32-bit count, which wraps after 49.7 days of the system's uptime.
  return routine != nullptr ? routine() : GetTickCount();
}

}  // namespace

extern "C" {
// The name under which the library's code reads the routine's address.
void* gTickCount64Import __asm__("__imp__GetTickCount64@0") = reinterpret_cast<void*>(&TickCount64);
}
