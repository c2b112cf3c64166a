// cvhost validate: a named list of checks run against any plug-in of the host, each in a
// process of its own (cvhost starting itself), so that a crash or a hang fails that check and
// the run goes on. The checks themselves are in the check_*.cpp files beside this one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exit_codes.h"

namespace cvhost {

struct ValidateOptions {
  std::string plugin;
  uint64_t seed = 0;
  int16_t hostVersion = 4;
  DWORD timeoutMs = 10000;  // the limit of each call of the plug-in, of its own time
  bool inProcess = false;
  bool strict = false;  // a warning fails the check
  std::vector<std::string> only;
  std::vector<std::string> skip;
  std::vector<std::string> functions;       // the names to call; empty: every registered function
  std::vector<std::string> userParameters;  // --param texts and --param-file contents
  std::vector<std::string> inputs;          // the files read for them
  std::string junitPath;
};

// A warning is for what is almost certainly wrong but that the host's rules do not forbid: it is
// shown, and fails the run only with --strict.
enum class Verdict { Passed, Failed, Skipped, Warned };

struct CheckResult {
  Verdict verdict = Verdict::Passed;
  // What was broken, where, and how to repeat it; why it was skipped; what is suspicious.
  std::string message;
  // The most memory the check's process had in use at once (its peak working set), in bytes;
  // 0 when it is not known (the process did not end on its own).
  uint64_t peakMemory = 0;
  static CheckResult Pass() { return {}; }
  static CheckResult Fail(const std::string& why) { return {Verdict::Failed, why, 0}; }
  static CheckResult Skip(const std::string& why) { return {Verdict::Skipped, why, 0}; }
  static CheckResult Warn(const std::string& why) { return {Verdict::Warned, why, 0}; }
};

struct Check {
  const char* name;
  const char* description;  // one line, for --list
  // What it checks, under which host condition, and how to mend a plug-in that fails it: the
  // manual's text, which --list --long prints.
  const char* details;
  // What it does in a process of its own (cvhost started again for it), where the plug-in's
  // code runs; null for a check that only reads the file.
  CheckResult (*run)(const ValidateOptions& options);
  // The exit code of the whole run when this check fails and nothing after it can run (the
  // file cannot be loaded, it has no entry point); 0 for the others.
  int fatalExitCode;
  // What it does first in the validator's own process, reading the file as data, where no code
  // of the plug-in's runs; when that fails, or there is no run, its result stands.
  CheckResult (*inParent)(const ValidateOptions& options) = nullptr;
};

// Every check, in the order a run takes them.
const std::vector<Check>& Checks();

// Prints one line for every check, its name and what it checks; with details, each check's
// name and its text, as the manual has them.
void ListChecks(bool details);

// Runs the checks that options select; answers the exit code (0, kExitChecksFailed, or the
// load failure's code). Unknown check names are the caller's to refuse.
int Validate(const ValidateOptions& options);

// The child's side: runs the one check that the parent describes in the shared memory named
// sharedName and writes its result there.
int RunCheckInChild(const std::string& sharedName);

// The checks that --only and --skip select, in the registry's order.
std::vector<const Check*> SelectedChecks(const ValidateOptions& options);

// Whether name is a check's name.
bool IsCheckName(const std::string& name);

}  // namespace cvhost
