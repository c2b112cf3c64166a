/*
 * Redirects a loaded module's imports to routines of the host, by overwriting the addresses in its
 * import table. RouteImports does the patching by name; RouteClock and RouteProcessEnding hand it
 * their tables of replacements. The clock routines share the mode and the fake tick count that
 * RouteClock sets, and record what they did with the active host. The ending routines report a
 * fault during a call and otherwise do what was asked.
 */
#include "plugin_imports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulated_host.h"
#include "fault_report.h"

namespace cvhost {

namespace {

// The replacements must keep the signatures of the routines they stand for, which leaves no room
// for a context, so the clock's state is global. There is one clock for the process, and the last
// RouteClock sets it.
ClockMode gClockMode = ClockMode::System;
FakeClockSettings gFake;
uint32_t gFakeTicks = 0;

template <typename Routine>
Routine SystemRoutine(const char* library, const char* name) {
  return reinterpret_cast<Routine>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(library), name)));
}

// The host's log is the calling thread's: what another thread of the plug-in's does is not
// part of the call.
EmulatedHost* LoggingHost() {
  EmulatedHost* host = EmulatedHost::Active();
  if (host == nullptr || !host->InCall() || GetCurrentThreadId() != host->CallingThread()) {
    return nullptr;
  }
  return host;
}

DWORD WINAPI HostGetTickCount() {
  static const auto system = SystemRoutine<DWORD(WINAPI*)()>("kernel32.dll", "GetTickCount");
  DWORD ticks;
  if (gClockMode == ClockMode::Fake) {
    // The caller gets the count from before the advance: a start of 1000 with 5 per read gives
    // 1000, 1005, 1010. The count wraps at 32 bits, as the system's does.
    ticks = gFakeTicks;
    gFakeTicks += gFake.advancePerRead;
  } else {
    ticks = system();
  }
  if (EmulatedHost* host = LoggingHost()) host->Record({Routine::ReadTicks, 0, 0, ticks});
  return ticks;
}

void WINAPI HostSleep(DWORD milliseconds) {
  static const auto system = SystemRoutine<void(WINAPI*)(DWORD)>("kernel32.dll", "Sleep");
  if (EmulatedHost* host = LoggingHost()) host->Record({Routine::Sleep, 0, milliseconds, 0});
  if (gClockMode == ClockMode::Fake) {
    // No time passes in reality: Sleep(10) with a late wake of 3 moves the count on by 13 and
    // returns at once.
    gFakeTicks += milliseconds + gFake.lateWakeMs;
  } else {
    system(milliseconds);
  }
}

// Unlike LoggingHost, this does not ask which thread is calling, since ending the process from
// another thread ends the host just the same.
bool DuringACall() {
  const EmulatedHost* host = EmulatedHost::Active();
  return host != nullptr && host->InCall();
}

// Call this only after DuringACall was true, because it uses the active host without testing it.
// PluginFault must not return, as this function is declared not to.
[[noreturn]] void EndedDuringACall(const char* routine, const std::string& how) {
  PluginFault(std::string("called ") + routine + how + ", which ends the host; " +
              EmulatedHost::Active()->DescribeCall());
}

std::string WithCode(unsigned long code) {
  char text[48];
  std::snprintf(text, sizeof text, " (exit code %lu)", code);
  return text;
}

void WINAPI HostExitProcess(UINT code) {
  if (DuringACall()) EndedDuringACall("ExitProcess", WithCode(code));
  ExitProcess(code);
}

void WINAPI HostExitThread(DWORD code) {
  if (DuringACall()) {
    // Worded apart from EndedDuringACall, because only the thread ends here and not the process.
    PluginFault("called ExitThread" + WithCode(code) + ", which ends the host's thread; " +
                EmulatedHost::Active()->DescribeCall());
  }
  ExitThread(code);
}

BOOL WINAPI HostTerminateProcess(HANDLE process, UINT code) {
  // Compares process ids, not handles: the pseudo-handle and an opened handle differ in value but
  // can name the same process. Ending another process goes through.
  if (DuringACall() && GetProcessId(process) == GetCurrentProcessId()) {
    EndedDuringACall("TerminateProcess on the host's process", WithCode(code));
  }
  return TerminateProcess(process, code);
}

void WINAPI HostFatalExit(int code) {
  if (DuringACall()) EndedDuringACall("FatalExit", WithCode(static_cast<unsigned long>(code)));
  FatalExit(code);
}

void __cdecl HostExit(int code) {
  if (DuringACall()) EndedDuringACall("exit", WithCode(static_cast<unsigned long>(code)));
  std::exit(code);
}

void __cdecl HostUnderscoreExit(int code) {
  if (DuringACall()) EndedDuringACall("_exit", WithCode(static_cast<unsigned long>(code)));
  std::_Exit(code);
}

void __cdecl HostCapitalExit(int code) {
  if (DuringACall()) EndedDuringACall("_Exit", WithCode(static_cast<unsigned long>(code)));
  std::_Exit(code);
}

void __cdecl HostQuickExit(int code) {
  if (DuringACall()) EndedDuringACall("quick_exit", WithCode(static_cast<unsigned long>(code)));
  std::_Exit(code);
}

void __cdecl HostAbort() {
  if (DuringACall()) EndedDuringACall("abort", "");
  std::abort();
}

}  // namespace

// Returns how many slots were changed, 0 if the module is null or has no import table. Two
// parallel arrays are walked: one still holds the names, the other the addresses that the loader
// filled in. The library is not compared, so a routine of the same name is routed whichever DLL it
// comes from.
int RouteImports(HMODULE module, const ImportRoute* routes, size_t count) {
  if (module == nullptr) return 0;
  auto* base = reinterpret_cast<uint8_t*>(module);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.Size == 0) return 0;
  int routed = 0;
  for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       desc->Name != 0; ++desc) {
    // Without the names (no OriginalFirstThunk) the slots cannot be told apart.
    if (desc->OriginalFirstThunk == 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal has no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char* name =
          reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
      for (size_t i = 0; i < count; ++i) {
        if (std::strcmp(name, routes[i].name) != 0) continue;
        // Must come before the slot is overwritten, or the old address is lost. Only the first
        // match is kept, so later slots do not replace it.
        if (routes[i].original != nullptr && *routes[i].original == nullptr) {
          *routes[i].original = reinterpret_cast<void*>(slots->u1.Function);
        }
        DWORD old;
        // The table's page may be read-only once the module is loaded, and writing to it would
        // then crash. The old protection is put back afterwards; that call needs a place for its
        // own result too, so old serves twice.
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
        slots->u1.Function = reinterpret_cast<uintptr_t>(routes[i].routine);
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
        ++routed;
      }
    }
  }
  return routed;
}

bool RouteClock(HMODULE module, ClockMode mode, const FakeClockSettings& fake) {
  // The state is set before the imports are routed, so the first routed call already sees it. It
  // stays set even when the module imports neither routine and the result is false.
  gClockMode = mode;
  gFake = fake;
  gFakeTicks = fake.startTicks;
  const ImportRoute routes[] = {
      {"GetTickCount", reinterpret_cast<void*>(&HostGetTickCount), nullptr},
      {"Sleep", reinterpret_cast<void*>(&HostSleep), nullptr}};
  return RouteImports(module, routes, 2) > 0;
}

uint32_t FakeTicks() { return gFakeTicks; }

void RouteProcessEnding(HMODULE module) {
  const ImportRoute routes[] = {
      {"ExitProcess", reinterpret_cast<void*>(&HostExitProcess), nullptr},
      {"ExitThread", reinterpret_cast<void*>(&HostExitThread), nullptr},
      {"TerminateProcess", reinterpret_cast<void*>(&HostTerminateProcess), nullptr},
      {"FatalExit", reinterpret_cast<void*>(&HostFatalExit), nullptr},
      {"exit", reinterpret_cast<void*>(&HostExit), nullptr},
      {"_exit", reinterpret_cast<void*>(&HostUnderscoreExit), nullptr},
      {"_Exit", reinterpret_cast<void*>(&HostCapitalExit), nullptr},
      {"quick_exit", reinterpret_cast<void*>(&HostQuickExit), nullptr},
      {"abort", reinterpret_cast<void*>(&HostAbort), nullptr},
  };
  // The count follows from the array, so a new entry needs no other change. The result is dropped,
  // since a module may well import none of these.
  RouteImports(module, routes, sizeof routes / sizeof routes[0]);
}

}  // namespace cvhost
