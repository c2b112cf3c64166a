#include "emulation/plugin_imports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulation/active_host.h"
#include "emulation/fault_report.h"
#include "emulation/import_slots.h"

namespace cvhost {

namespace {

ClockMode gClockMode = ClockMode::System;
FakeClockSettings gFake;
uint32_t gFakeTicks = 0;
// The thread that set the clock: the host's. The fake clock is its alone; every other thread
// of the plug-in's sleeps and reads the ticks as the system gives them, as it would in a host.
// A sleep that passed at once would turn a thread that waits in a loop into one that spins,
// and its readings would move the host thread's clock by as many steps as it happened to read.
DWORD gClockThread = 0;

bool OnTheFakeClock() {
  return gClockMode == ClockMode::Fake && GetCurrentThreadId() == gClockThread;
}

template <typename Routine>
Routine SystemRoutine(const char* library, const char* name) {
  // Looked up among the library's exports, which the rewriting of the plug-in's slots leaves
  // alone. The library must already be loaded: GetModuleHandleA does not load it.
  return reinterpret_cast<Routine>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(library), name)));
}

// The host's log is the calling thread's: what another thread of the plug-in's does is not
// part of the call.
ActiveHost* LoggingHost() {
  ActiveHost* host = TheActiveHost();
  if (host == nullptr || !host->InCall() || GetCurrentThreadId() != host->CallingThread()) {
    return nullptr;
  }
  return host;
}

DWORD WINAPI HostGetTickCount() {
  static const auto system = SystemRoutine<DWORD(WINAPI*)()>("kernel32.dll", "GetTickCount");
  DWORD ticks;
  if (OnTheFakeClock()) {
    ticks = gFakeTicks;
    gFakeTicks += gFake.advancePerRead;
  } else {
    ticks = system();
  }
  if (ActiveHost* host = LoggingHost()) host->Record({Routine::ReadTicks, 0, 0, ticks});
  return ticks;
}

void WINAPI HostSleep(DWORD milliseconds) {
  static const auto system = SystemRoutine<void(WINAPI*)(DWORD)>("kernel32.dll", "Sleep");
  if (ActiveHost* host = LoggingHost()) host->Record({Routine::Sleep, 0, milliseconds, 0});
  if (OnTheFakeClock()) {
    gFakeTicks += milliseconds + gFake.lateWakeMs;
  } else {
    system(milliseconds);
  }
}

// Unlike LoggingHost, this does not ask which thread is calling: a process ended from another
// thread takes the call with it.
bool DuringACall() {
  const ActiveHost* host = TheActiveHost();
  return host != nullptr && host->InCall();
}

[[noreturn]] void EndedDuringACall(const char* routine, const std::string& how) {
  PluginFault(
      std::string("called ") + routine + how + ", which ends the host" + DuringTheCall("; "),
      Rule::EndsTheHost, routine);
}

// The code is printed unsigned: exit(-1) reads as exit code 4294967295.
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
    PluginFault("called ExitThread" + WithCode(code) + ", which ends the host's thread" +
                    DuringTheCall("; "),
                Rule::EndsTheHostsThread, "ExitThread");
  }
  ExitThread(code);
}

BOOL WINAPI HostTerminateProcess(HANDLE process, UINT code) {
  // Compared by process id, because the pseudo-handle of GetCurrentProcess and a real handle to
  // the host differ in value yet name one process.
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

bool RouteClock(HMODULE module, const PluginFile* file, ClockMode mode,
                const FakeClockSettings& fake) {
  gClockMode = mode;
  gClockThread = GetCurrentThreadId();
  gFake = fake;
  gFakeTicks = fake.startTicks;
  const ImportRoute routes[] = {
      {"GetTickCount", reinterpret_cast<void*>(&HostGetTickCount), nullptr},
      {"Sleep", reinterpret_cast<void*>(&HostSleep), nullptr}};
  return RouteImports(module, file, routes, 2) > 0;
}

uint32_t FakeTicks() { return gFakeTicks; }

// A vectored handler that the plug-in adds comes after the host's, whatever it asks: the host
// sees a fault in its own memory first.
void* gAddVectoredHandler = nullptr;
void* gRtlAddVectoredHandler = nullptr;

// The flag is dropped and 0 passed on, which puts the handler at the end of the list. RouteImports
// fills the saved pointer before the slot leads here. The system's own handle is returned, so the
// plug-in can remove its handler as usual.
PVOID WINAPI HostAddVectoredExceptionHandler(ULONG, PVECTORED_EXCEPTION_HANDLER handler) {
  using Add = PVOID(WINAPI*)(ULONG, PVECTORED_EXCEPTION_HANDLER);
  return reinterpret_cast<Add>(gAddVectoredHandler)(0, handler);
}

PVOID WINAPI HostRtlAddVectoredExceptionHandler(ULONG, PVECTORED_EXCEPTION_HANDLER handler) {
  using Add = PVOID(WINAPI*)(ULONG, PVECTORED_EXCEPTION_HANDLER);
  return reinterpret_cast<Add>(gRtlAddVectoredHandler)(0, handler);
}

// The two vectored-handler routes keep the original, as their replacements call through it. The
// others need no saved pointer: they reach the system or the C runtime through the host's own
// imports, which this routing does not touch.
void RouteGuardedImports(HMODULE module, const PluginFile* file) {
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
      {"AddVectoredExceptionHandler", reinterpret_cast<void*>(&HostAddVectoredExceptionHandler),
       &gAddVectoredHandler},
      {"RtlAddVectoredExceptionHandler",
       reinterpret_cast<void*>(&HostRtlAddVectoredExceptionHandler), &gRtlAddVectoredHandler},
  };
  RouteImports(module, file, routes, sizeof routes / sizeof routes[0]);
}

}  // namespace cvhost
