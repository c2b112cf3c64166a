// cvhost validate: a named list of checks run against any plug-in of the host, each in a
// process of its own (cvhost starting itself), so that a crash or a hang fails that check and
// the run goes on. The checks themselves are in the check_*.cpp files beside this one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cvhost {

// Exit code of a validation in which a check failed.
constexpr int kExitChecksFailed = 8;

struct ValidateOptions {
  std::string plugin;
  uint64_t seed = 0;
  int16_t hostVersion = 4;
  DWORD timeoutMs = 10000;
  bool inProcess = false;
  std::vector<std::string> only;
  std::vector<std::string> skip;
  std::vector<std::string> functions;       // the names to call; empty: every registered function
  std::vector<std::string> userParameters;  // --param texts and --param-file contents
  std::string junitPath;
};

enum class Verdict { Passed, Failed, Skipped };

struct CheckResult {
  Verdict verdict = Verdict::Passed;
  std::string message;  // what was broken, where, and how to repeat it; or why it was skipped
  static CheckResult Pass() { return {}; }
  static CheckResult Fail(const std::string& why) { return {Verdict::Failed, why}; }
  static CheckResult Skip(const std::string& why) { return {Verdict::Skipped, why}; }
};

struct Check {
  const char* name;
  const char* description;  // one line, for --list
  CheckResult (*run)(const ValidateOptions& options);
  // The exit code of the whole run when this check fails and nothing after it can run (the
  // file cannot be loaded, it has no entry point); 0 for the others.
  int fatalExitCode;
};

// Every check, in the order a run takes them.
const std::vector<Check>& Checks();

// Prints one line for every check, its name and what it checks.
void ListChecks();

// Runs the checks that options select; answers the exit code (0, kExitChecksFailed, or the
// load failure's code). Unknown check names are the caller's to refuse.
int Validate(const ValidateOptions& options);

// The child's side: runs the one check that the parent describes in the shared memory named
// sharedName and writes its result there.
int RunCheckInChild(const std::string& sharedName);

// Whether name is a check's name.
bool IsCheckName(const std::string& name);

}  // namespace cvhost
