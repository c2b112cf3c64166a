// The plug-in loaded for a check, into a host of the check's own, and initialised as a host
// does it; and what its threads are waited for once the calls are made.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "checks/check.h"
#include "emulation/emulated_host.h"
#include "emulation/plugin_threads.h"

namespace cvhost {

// How long a check waits, after its last call, for the threads its calls started to end: what
// such a thread does in that time counts, whichever the check.
constexpr DWORD kThreadGraceMs = 2000;

// The plug-in in a host of the check's own, initialised as a host does it.
struct LoadedPlugin {
  LoadedPlugin() = default;
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;
  // Waits for the threads first, unless WaitForThreads did.
  ~LoadedPlugin();
  // The threads the calls started that still run after up to kThreadGraceMs.
  std::vector<PluginThread> WaitForThreads();

  std::unique_ptr<EmulatedHost> host;
  uint32_t threadMark = 0;  // the threads seen from here on are the calls'
  bool waitedForThreads = false;
  std::vector<std::string> names;  // every registered function, in index order
  std::vector<uint32_t> selected;  // the indices the options ask to call
  int32_t initReply = 0;
  bool initialised = false;      // CallInit was made
  EntryRegisters initRegisters;  // what it left in the registers
  // The first call seen to return with its argument removed ("in CallInit"), "" before one
  // was: a call that leaves its argument on one path only does not use the C convention.
  std::string balancedReturn;
};

// Loads the plug-in for a check; on failure answers false with the check's result. With
// initialise, also makes the host's CallInit, and fails the check (skipped, the refusal marked)
// when the plug-in does not take the host's version, since no host would call it then. With
// guardCheck, every call from CallInit on ends with a look at the host's inaccessible pages
// (EmulatedHost's SetGuardCheck); memory-bounds asks for it.
bool LoadForCheck(const ValidateOptions& options, bool initialise, LoadedPlugin* plugin,
                  CheckResult* failure, bool guardCheck = false);

}  // namespace cvhost
