// The threads a plug-in starts, and during which call. The system tells every image in the
// process of each new thread (the thread notice of TLS callbacks, which the host's own image
// gets too), so the host sees every thread however it was started. The threads the plug-in
// starts through CreateThread, _beginthreadex or _beginthread are also seen where they are
// started, since the host routes those imports to its own: for them the call that started
// them is known for certain; for any other the host knows only the call under way when the
// thread first ran.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "file/plugin_file.h"

namespace cvhost {

// From now on every new thread counts as the plug-in's: in the process that runs a plug-in's
// code, the host starts none of its own but those it names with HostStartsAThread.
void WatchPluginThreads();
// A thread that the host starts, suspended, is the host's: its thread notice, and any report of
// its, make no thread of the plug-in's of it.
void HostStartsAThread(HANDLE thread, DWORD id);

// What the host does when a thread starts that it has no room left to follow (it follows 1024 at
// once), with the words that say so: without it, such a thread goes unseen.
void ReportFullThreadTable(void (*report)(const std::string& words));

// The host's thread enters the plug-in for what words name ("the call of function 0 ..."),
// and leaves it again.
void PluginEntered(std::string_view words);
void PluginLeft();

// The threads the plug-in started are numbered as they are seen: every thread seen after this
// call has a number of at least the answer.
uint32_t ThreadMark();

struct PluginThread {
  DWORD id = 0;
  std::string origin;  // "during the call of function 0 ...", "while no call was under way"
};
// The threads numbered from mark on that the plug-in started during a call and that still run
// after waiting up to waitMs for them to end.
std::vector<PluginThread> ThreadsStillRunning(uint32_t mark, DWORD waitMs);

// Whether the calling thread is one the plug-in started; if so, where it started, in fixed
// storage (for the fault reports, which may not use the heap).
const char* PluginThreadOrigin();

// Whether the calling thread is one that the plug-in started during a call that has returned
// since (the thread was first seen in it, when not started through the host's routines).
bool PluginThreadOutlivedItsCall();

// Stops every thread the plug-in started that runs, and lets them go on: for what the host
// reads the moment a call has returned. Between the two the host must use nothing that such a
// thread may hold (the heap).
void FreezePluginThreads(std::vector<HANDLE>* frozen);
void ThawPluginThreads(const std::vector<HANDLE>& frozen);

// Whether a thread that the plug-in started still runs.
bool PluginThreadsRun();

// Routes the module's imports of CreateThread, _beginthreadex and _beginthread to the host's.
void RouteThreadCreation(HMODULE module, const PluginFile* file);

}  // namespace cvhost
