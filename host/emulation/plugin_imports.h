// Imports of a plug-in that the host routes to routines of its own, by rewriting the plug-in's
// import slots: the clock (GetTickCount and Sleep), which the host can watch or replace with a
// fake one, and the routines that end the process or the host's thread, which a plug-in must
// never call: during a call they are reported as a fault of the plug-in instead.
#pragma once

#include <windows.h>

#include <cstdint>

#include "file/plugin_file.h"

namespace cvhost {

enum class ClockMode {
  System,   // the plug-in's GetTickCount and Sleep are the system's (the default)
  Watched,  // the system's, but every call is logged
  Fake,     // logged; on the host's thread, Sleep returns at once and advances a counter that
            // GetTickCount answers (other threads keep the system's)
};

struct FakeClockSettings {
  uint32_t startTicks = 0;
  // Each sleep ends this many milliseconds after its time, as sleeps do on a busy machine.
  uint32_t lateWakeMs = 0;
  // Each reading advances the counter by this much afterwards, so that a plug-in that waits by
  // watching the counter, without sleeping, sees it move.
  uint32_t advancePerRead = 0;
};

// Routes the module's imports of GetTickCount and Sleep for the given mode; false when it
// imports neither. The module's file says where its import slots are.
bool RouteClock(HMODULE module, const PluginFile* file, ClockMode mode,
                const FakeClockSettings& fake);
uint32_t FakeTicks();

// Routes the module's imports that the host guards against. ExitProcess, ExitThread,
// TerminateProcess (of its own process), FatalExit and the C runtime's exit, _exit, _Exit,
// quick_exit and abort: called during a call, each is reported as a fault of the plug-in and
// ends the process with kExitPluginFault; outside a call each does what it always does. And
// AddVectoredExceptionHandler: the plug-in's handler comes after the host's, wherever it asks
// to be put, so that the host sees the faults in its own memory first.
void RouteGuardedImports(HMODULE module, const PluginFile* file);

}  // namespace cvhost
