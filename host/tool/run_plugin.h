// cvhost call and cvhost info: what they read from the file they read in cvhost's own process,
// as data; the plug-in's code runs in a process of its own (run-call, run-info), in a job that
// ends whatever the plug-in starts, each of its phases (the load with DllMain, CallInit, the
// call, the unload) held to the time limit from outside. The child says its lines on handles
// of cvhost's own; what the plug-in prints itself comes out on standard error, each line after
// "plug-in: ", so that nothing it prints is taken for cvhost's.
#pragma once

#include <cstdint>
#include <string>

#include "emulation/emulated_host.h"

namespace cvhost {

struct CallOptions {
  bool log = false;
  bool move = false;
  bool moveOnSize = false;
  bool moveOnMemoryError = false;
  bool underrunGuard = false;
  bool failResize = false;
  int16_t failCode = kMemFullError;
  int16_t hostVersion = kHostInterfaceVersion;
  uint32_t timeoutMs = 10000;  // of each phase of the plug-in's
  uint32_t calls = 1;          // the call made so many times in a row, each in a new block
};

// Both answer cvhost's exit code.
int CallPlugin(const CallOptions& options, const std::string& path, const std::string& function,
               const std::string& parameter);
int ShowPluginInfo(const std::string& path, uint32_t timeoutMs);

// The child's sides, for the record named name.
int RunCallInChild(const std::string& name);
int RunInfoInChild(const std::string& name);

}  // namespace cvhost
