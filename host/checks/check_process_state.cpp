// The process the plug-in shares with the host, left as the plug-in found it: its load, CallInit,
// every call and its unload each leave the current folder, the error mode, the priorities, the C
// runtime's locale, the unhandled-exception filter, the environment and the standard handles as
// they were. The host takes the state before each and puts its own back after, so that every
// change is told in the call that made it.
#include <set>

#include "checks/check_support.h"
#include "checks/registry.h"

namespace cvhost {

namespace {

// The parameters, from the first of the run's list, whose calls take every part of the state.
constexpr size_t kDeepParameters = 8;

// The first change that harms the host, in words with its remedy; "" for none.
std::string Harm(const std::vector<StateChange>& changes) {
  for (const StateChange& change : changes) {
    if (change.harms) return change.words + ": " + change.remedy;
  }
  return std::string();
}

// For the check's time, every standard handle the process lacks (a check's process, like a
// windowed host, may have none) is one on the null device, so that a plug-in that closes or
// replaces one is seen doing it; the process's own are put back at the end.
class StandardHandlesOnNull {
 public:
  StandardHandlesOnNull() {
    for (int i = 0; i < 3; ++i) {
      kept_[i] = GetStdHandle(kWhich[i]);
      DWORD flags = 0;
      if (kept_[i] != nullptr && kept_[i] != INVALID_HANDLE_VALUE &&
          GetHandleInformation(kept_[i], &flags)) {
        continue;
      }
      opened_[i] =
          CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
      if (opened_[i] != INVALID_HANDLE_VALUE) SetStdHandle(kWhich[i], opened_[i]);
    }
  }
  ~StandardHandlesOnNull() {
    for (int i = 0; i < 3; ++i) {
      if (opened_[i] == INVALID_HANDLE_VALUE) continue;
      SetStdHandle(kWhich[i], kept_[i]);
      // Closed already, when the plug-in closed it.
      DWORD flags = 0;
      if (GetHandleInformation(opened_[i], &flags)) CloseHandle(opened_[i]);
    }
  }
  StandardHandlesOnNull(const StandardHandlesOnNull&) = delete;
  StandardHandlesOnNull& operator=(const StandardHandlesOnNull&) = delete;

 private:
  static constexpr DWORD kWhich[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE kept_[3] = {};
  HANDLE opened_[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
};

CheckResult ProcessStateCheck(const ValidateOptions& options) {
  const StandardHandlesOnNull standard;
  LoadedPlugin plugin;
  plugin.host = std::make_unique<EmulatedHost>();
  plugin.host->SetProcessStateCheck(true);
  const std::string repeat = "; repeat with: " + RepeatCheckCommand(options, options.checkName);
  // A change that harms the host fails the check at once; one whose harm depends on the host
  // warns, the first of them, once everything else has passed.
  std::string warning;
  const auto note = [&warning](const std::vector<StateChange>& changes, const std::string& where) {
    if (warning.empty() && !changes.empty()) {
      warning = changes.front().words + ": " + changes.front().remedy + where;
    }
  };
  CheckResult failure;
  const bool loaded = LoadForCheck(options, true, &plugin, &failure);
  const std::string atLoad = ", while the system loaded the plug-in (in its DllMain)" + repeat;
  std::string broken = Harm(plugin.host->LoadChangedProcess());
  if (!broken.empty())
    return CheckResult::Fail(broken + atLoad).Found(Rule::ProcessState, Phase::Load);
  note(plugin.host->LoadChangedProcess(), atLoad);
  if (plugin.initialised) {
    const std::string atInit = ", in CallInit, announcing host interface version " +
                               std::to_string(options.hostVersion) + repeat;
    broken = Harm(plugin.host->CallChangedProcess());
    if (!broken.empty()) {
      return CheckResult::Fail(broken + atInit).Found(Rule::ProcessState, Phase::Init);
    }
    note(plugin.host->CallChangedProcess(), atInit);
  }
  if (!loaded) return failure;
  // The parts that cost the system's server a request each are looked at around the calls of
  // each function's first parameters and, once, after the check's last call; the rest around
  // every call.
  const ProcessState found = CurrentProcessState();
  std::set<uint64_t> deepCalls;
  const std::vector<Parameter> parameters = ValidationParameters(options);
  for (uint32_t index : plugin.selected) {
    for (size_t n = 0; n < parameters.size() && n < kDeepParameters; ++n) {
      deepCalls.insert(CallSeed(options.seed, index, parameters[n]));
    }
  }
  const CheckResult calls = EveryCall(
      options,
      [&deepCalls](EmulatedHost& host, uint64_t callSeed) {
        host.SetDeepProcessLook(deepCalls.count(callSeed) != 0);
        return kPlainHost;
      },
      [&](const CallRecord& record, uint32_t, const Parameter&) {
        note(record.processChanges, ", " + record.where);
        return Broken{Harm(record.processChanges), Rule::ProcessState, ""};
      },
      std::string(), &plugin);
  plugin.host->SetDeepProcessLook(true);
  if (calls.verdict != Verdict::Passed) return calls;
  const std::vector<StateChange> left = ProcessStateChanges(found, CurrentProcessState());
  RestoreProcessState(found, CurrentProcessState());
  const std::string atLast =
      ", as the host found it after the check's last call: one of the calls of the check left it "
      "so (the host looks at the priorities and whether the standard handles are open around the "
      "calls of each function's first " +
      std::to_string(kDeepParameters) + " parameters, and after the last call)" + repeat;
  broken = Harm(left);
  if (!broken.empty()) return CheckResult::Fail(broken + atLast).Found(Rule::ProcessState);
  note(left, atLast);
  // The unload, once the calls' threads have had their time, as a host unloads a plug-in it is
  // done with.
  plugin.WaitForThreads();
  plugin.host->UnloadPlugin();
  const std::string atUnload = ", while the system unloaded the plug-in (in its DllMain)" + repeat;
  broken = Harm(plugin.host->UnloadChangedProcess());
  if (!broken.empty()) {
    return CheckResult::Fail(broken + atUnload).Found(Rule::ProcessState, Phase::Unload);
  }
  note(plugin.host->UnloadChangedProcess(), atUnload);
  if (!warning.empty()) return CheckResult::Warn(warning).Found(Rule::ProcessState);
  return CheckResult::Pass();
}

}  // namespace

std::vector<Check> ProcessStateChecks() {
  return {
      {"process-state",
       "loading, every call and the unload leave the process's folder, modes, locale, filter, "
       "environment and standard handles as they were",
       "The plug-in's load, CallInit, every call and its unload leave the process they share with "
       "the host as they found it: the current folder, the error mode (SetErrorMode), the "
       "priority of the host's thread and the process's priority class, the C runtime's locale "
       "(msvcrt's setlocale, which the host's own numbers follow), the unhandled-exception filter "
       "(SetUnhandledExceptionFilter), and the environment's variables. A change of any of them "
       "that is left when the plug-in's code returns fails the check, named with what it was "
       "and what it became, in the call that made it; the host then puts its own back. A change "
       "made and undone before returning is no change. The priorities and whether the standard "
       "handles are open, which cost the system a request each, are looked at around the load, "
       "CallInit, the unload, the calls of each function's first 8 parameters and once after "
       "the last call; the rest around every call. A standard handle closed or replaced "
       "warns only: the host is a windowed program and may have none, but one that writes to "
       "them loses what it writes. Keep such state as it is, or put back what the system "
       "answered before returning; open files by full paths and use a locale of the plug-in's "
       "own (_create_locale).",
       "the load, CallInit, every selected function with every parameter of the run, then the "
       "unload, each between two looks at the process's state",
       ProcessStateCheck, 0},
  };
}

}  // namespace cvhost
