// What a check of cvhost validate is, and what it answers: the options of a run, its levels, and
// the verdicts. Every check is one value of this kind in the registry (registry.h); the checks
// themselves are in the check_*.cpp files beside this one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "checks/finding.h"

namespace cvhost {

// How much a run checks: quick for an edit-build loop, standard for every rule as the host
// meets it, thorough with many more random parameters, host conditions at once and calls in a
// random order.
enum class Level { Quick, Standard, Thorough };

struct ValidateOptions {
  std::string plugin;
  Level level = Level::Standard;
  unsigned jobs = 1;   // check processes at once
  bool quiet = false;  // only failures, warnings and the summary
  uint64_t seed = 0;
  int16_t hostVersion = 4;
  DWORD timeoutMs = 10000;  // the limit of each call of the plug-in, of its own time
  bool inProcess = false;
  bool strict = false;            // a warning fails the check
  std::vector<std::string> only;  // names or patterns of checks
  std::vector<std::string> skip;
  std::vector<std::string> functions;       // the names to call; empty: every registered function
  std::vector<std::string> userParameters;  // --param texts and --param-file contents
  std::vector<std::string> userParameterFiles;  // the file of each, "" for a --param text
  std::vector<std::string> inputs;              // the files read for them
  // The parameters are the user's alone, not the generated ones (cvhost call --check TEXT).
  bool onlyUserParameters = false;
  // Nonzero: the parameter numbered so (from 1) in the run's list, alone.
  uint32_t parameterNumber = 0;
  uint32_t callsPerParameter = 1;  // each call made so many times in a row
  std::string junitPath;
  std::string jsonPath;
  // Where the failing parameters that a command line cannot carry are written, for the repeat
  // lines to name; "" for nowhere (the lines then name the parameter by its number).
  std::string saveParamsDir;
  // Whether a finding in one call looks for a smaller parameter that fails the same way (validate
  // alone: call --check repeats what it is given), and its bounds for each finding: the tries,
  // each a call in a process of its own, and the seconds.
  bool shrink = true;
  uint32_t shrinkTries = 128;
  uint32_t shrinkSeconds = 60;
  // What the run's first line calls it: "cvhost validate" or "cvhost call --check NAME".
  std::string command = "cvhost validate";
  // In a check's process: the check it runs, for its repeat lines.
  std::string checkName;
};

const char* LevelName(Level level);
// "quick", "standard" or "thorough"; false for any other text.
bool ParseLevel(const char* text, Level* level);

// A warning is for what is almost certainly wrong but that the host's rules do not forbid: it is
// shown, and fails the run only with --strict. An error is a check that could not finish: the
// plug-in crashed or hung in it, or its process wrote no valid result; it fails the run as a
// failure does.
enum class Verdict { Passed, Failed, Skipped, Warned, Error };

struct CheckResult {
  Verdict verdict = Verdict::Passed;
  // What was broken, where, and how to repeat it; why it was skipped; what is suspicious.
  std::string message;
  // The most memory the check's process had in use at once (its peak working set), in bytes;
  // 0 when it is not known (the process did not end on its own).
  uint64_t peakMemory = 0;
  // The plug-in did not take the host interface version the run announced: its CallInit
  // answered -1, a version the host does not take, or nothing. Whatever the verdict, the run
  // then ends with kExitRefused, unless a check failed or ended in error.
  bool versionRefused = false;
  // What a failure or an error says of the whole run beyond this check, as cvhost's exit code
  // (emulation/exit_codes.h): kExitCannotLoad or kExitNoEntry when the check could not load the
  // plug-in or find its entry point, as when file-format or entry-point fails;
  // kExitHostFailure when the host itself failed in it, not the plug-in; 0 for neither.
  int runExitCode = 0;
  // What was found, as data, as far as the check knows it (rule None: nothing).
  Finding finding = Finding();
  static CheckResult Pass() { return {}; }
  static CheckResult Fail(const std::string& why) { return Of(Verdict::Failed, why); }
  static CheckResult Skip(const std::string& why) { return Of(Verdict::Skipped, why); }
  static CheckResult Warn(const std::string& why) { return Of(Verdict::Warned, why); }
  static CheckResult Error(const std::string& why) { return Of(Verdict::Error, why); }
  // The same, with the plug-in's refusal of the run's host version marked.
  CheckResult Refused(bool refused = true) const {
    CheckResult result = *this;
    result.versionRefused = refused;
    return result;
  }
  // The same, with what it says of the run.
  CheckResult EndingRunWith(int exitCode) const {
    CheckResult result = *this;
    result.runExitCode = exitCode;
    return result;
  }
  // The same, with what was found as data.
  CheckResult Found(const Finding& found) const {
    CheckResult result = *this;
    result.finding = found;
    return result;
  }
  // The same, with a finding of rule in phase, which knows nothing more.
  CheckResult Found(Rule rule, Phase phase = Phase::None) const {
    Finding found;
    found.rule = rule;
    found.phase = phase;
    return Found(found);
  }

 private:
  static CheckResult Of(Verdict verdict, const std::string& why) {
    CheckResult result;
    result.verdict = verdict;
    result.message = why;
    return result;
  }
};

struct Check {
  const char* name;
  const char* description;  // one line, for --list
  // What it checks, under which host condition, and how to mend a plug-in that fails it: the
  // manual's text, which --list --long prints.
  const char* details;
  // What it calls the plug-in with, under which host condition: for --list --long.
  const char* calls;
  // What it does in a process of its own (cvhost started again for it), where the plug-in's
  // code runs; null for a check that only reads the file.
  CheckResult (*run)(const ValidateOptions& options);
  // The exit code of the whole run when this check fails and nothing after it can run (the
  // file cannot be loaded, it has no entry point); 0 for the others.
  int fatalExitCode;
  // What it does first in the validator's own process, reading the file as data, where no code
  // of the plug-in's runs; when that fails, or there is no run, its result stands.
  CheckResult (*inParent)(const ValidateOptions& options) = nullptr;
  // The lowest level that runs it.
  Level level = Level::Quick;
};

}  // namespace cvhost
