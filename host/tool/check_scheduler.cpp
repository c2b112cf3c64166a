#include "tool/check_scheduler.h"

#include <windows.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "checks/parameters.h"
#include "checks/registry.h"
#include "emulation/exit_codes.h"
#include "emulation/fault_report.h"
#include "emulation/process_state.h"
#include "file/plugin_file.h"
#include "tool/check_process.h"
#include "tool/child_process.h"
#include "tool/parameter_shrink.h"
#include "tool/progress.h"
#include "tool/repeat_proof.h"

namespace cvhost {

namespace {

// While a check runs in cvhost's own process, the process's standard output and error are
// duplicates of cvhost's: a plug-in that closes or replaces the handles that GetStdHandle
// answers takes neither cvhost's lines nor its summary with it.
class OwnStandardHandles {
 public:
  OwnStandardHandles() {
    for (int i = 0; i < 2; ++i) {
      kept_[i] = GetStdHandle(kWhich[i]);
      if (kept_[i] == nullptr || kept_[i] == INVALID_HANDLE_VALUE ||
          !DuplicateHandle(GetCurrentProcess(), kept_[i], GetCurrentProcess(), &lent_[i], 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        lent_[i] = nullptr;
        continue;
      }
      SetStdHandle(kWhich[i], lent_[i]);
    }
  }
  ~OwnStandardHandles() {
    for (int i = 0; i < 2; ++i) {
      if (lent_[i] == nullptr) continue;
      SetStdHandle(kWhich[i], kept_[i]);
      // Closed already, when the plug-in closed it.
      DWORD flags = 0;
      if (GetHandleInformation(lent_[i], &flags)) CloseHandle(lent_[i]);
    }
  }
  OwnStandardHandles(const OwnStandardHandles&) = delete;
  OwnStandardHandles& operator=(const OwnStandardHandles&) = delete;

 private:
  static constexpr DWORD kWhich[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE kept_[2] = {};
  HANDLE lent_[2] = {};
};
// How many functions the run calls: those --functions names, else every one the file registers.
size_t FunctionsOfRun(const ValidateOptions& options) {
  if (!options.functions.empty()) return options.functions.size();
  return PluginFile(options.plugin).FunctionNames().size();
}

// A check's result as the run prints it: a finding with the repeat line that a proof found to
// repeat it, one process at a time; mark: the check's process's record of its calls.
CheckResult ProvenAtOnce(const ValidateOptions& options, const Check& check,
                         const CheckResult& result, const ChildProcess::Report& mark,
                         size_t functions) {
  if (!IsFinding(result)) return result;
  RepeatProof proof(options, check, result, mark, functions);
  return Proven(proof);
}

// The parameter of a check's last call, as the run's list names it (in a thorough round, the
// round's); one numbered 0 when the call had none of the list's.
Parameter LastParameter(const ValidateOptions& options, const ChildProcess::Report& mark) {
  if (mark.parameterNumber == 0) return Parameter();
  ValidateOptions round = options;
  round.seed = mark.parameterSeed;
  round.parameterNumber = mark.parameterNumber;
  const std::vector<Parameter> parameter = ValidationParameters(round);
  return parameter.size() == 1 ? parameter.front() : Parameter();
}

// A check under way: its own process, then, once it has found something, the processes that
// prove the finding's repeat line, one after another, and for a finding of one call those of
// the search for a smaller parameter that fails the same way.
struct Running {
  size_t n = 0;
  std::unique_ptr<ChildProcess> child;
  std::unique_ptr<RepeatProof> proof;
  Parameter original;  // the parameter of the finding's call
  std::unique_ptr<ParameterShrink> shrink;
  ChildProcess& process() {
    return shrink != nullptr ? shrink->child() : proof != nullptr ? proof->child() : *child;
  }
  // Whether the process under way has ended, or has been ended for breaking its limits.
  bool Poll(const ValidateOptions& options, ChildProcess::Ending* ending) {
    if (shrink != nullptr) return shrink->Poll(ending);
    return process().Poll(proof != nullptr ? proof->limitMs() : options.timeoutMs, ending);
  }
  ChildProcess::Ending Wait(const ValidateOptions& options) {
    ChildProcess::Ending ending = ChildProcess::Ending::Ended;
    while (!Poll(options, &ending)) WaitForSingleObject(process().process(), 50);
    return ending;
  }
};

// The parameter of the last call of an --in-process check, for its failing parameter.
ParameterMark gInProcessMark = {};

// What needs no process of its own: a skip, a check that only reads the file, every check with
// --in-process; answers whether check n is settled so, or is left to the proof of what it found
// (in running->proof, its first process started).
bool SettleAtOnce(const ValidateOptions& options, const std::vector<std::string>& inputs,
                  RunResults& results, size_t n, size_t functions, const CheckResult& unusable,
                  Running* running) {
  const Check& check = results.check(n);
  results.Begin(n);
  if (!results.CannotRun().empty()) {
    results.Settle(n, CheckResult::Skip(results.CannotRun()));
    return true;
  }
  if (check.run != nullptr && check.fatalExitCode == 0 && unusable.verdict != Verdict::Passed) {
    results.Settle(n, unusable);
    return true;
  }
  CheckResult result;
  ChildProcess::Report mark;
  if (check.inParent != nullptr) result = check.inParent(options);
  if (check.inParent != nullptr && (result.verdict != Verdict::Passed || check.run == nullptr)) {
    // The file, read as data, settles it.
  } else if (options.inProcess) {
    ParameterMark& marked = gInProcessMark;
    marked = {};
    SetParameterMark(&marked);
    // Each check finds the process as cvhost had it, whatever the plug-in left of it in the
    // checks before.
    const ProcessState before = CurrentProcessState();
    {
      const OwnStandardHandles lent;
      result = RunCheck(check, options);
    }
    // A thread of the plug-in's that faulted in the check ends the run with the check.
    TakeWaitingReport();
    RestoreProcessState(before, CurrentProcessState());
    SetParameterMark(nullptr);
    result.peakMemory = PeakMemory();
    mark.parameterNumber = marked.number;
    mark.parameterSeed = marked.seedLow | uint64_t{marked.seedHigh} << 32;
    mark.callsSinceLoad = marked.callsSinceLoad;
    results.SetSavedParameter(n, mark.parameterNumber, mark.parameterSeed,
                              SaveFailingParameter(options, check, mark.parameterNumber,
                                                   mark.parameterSeed, result, inputs));
  } else {
    return false;
  }
  if (IsFinding(result)) {
    running->n = n;
    running->original = LastParameter(options, mark);
    running->proof = std::make_unique<RepeatProof>(options, check, result, mark, functions);
    if (running->proof->Next()) return true;
    result = running->proof->Result();
    running->proof.reset();
  }
  results.Settle(n, result);
  return true;
}

// Starts check n's process; false, with the check settled, when it cannot be started.
bool StartChild(const ValidateOptions& options, RunResults& results, size_t n, size_t functions,
                Running* running) {
  running->n = n;
  running->child = std::make_unique<ChildProcess>();
  std::string error;
  if (!running->child->Start("run-check", PackRequest(results.check(n).name, options), nullptr, {},
                             &error)) {
    const CheckResult failed = CheckResult::Error("cvhost could not run the check: " + error)
                                   .EndingRunWith(kExitHostFailure);
    results.Settle(n, ProvenAtOnce(options, results.check(n), failed, {}, functions));
    return false;
  }
  return true;
}

// The process of a check under way has ended so: true, with the check settled, when nothing of
// it is left to run; false with the next process of its proof started.
bool Finish(const ValidateOptions& options, const std::vector<std::string>& inputs,
            RunResults& results, size_t functions, Running& running, ChildProcess::Ending ending) {
  const size_t n = running.n;
  if (running.proof == nullptr) {
    const ChildProcess::Report report = running.child->Read();
    results.SetCalls(n, report.calls);
    const CheckResult result = ResultOfChild(*running.child, ending, options);
    if (Fails(result.verdict)) {
      results.SetSavedParameter(
          n, report.parameterNumber, report.parameterSeed,
          SaveFailingParameter(options, results.check(n), report.parameterNumber,
                               report.parameterSeed, result, inputs));
    }
    running.child.reset();
    if (!IsFinding(result)) {
      results.Settle(n, result);
      return true;
    }
    running.original = LastParameter(options, report);
    running.proof =
        std::make_unique<RepeatProof>(options, results.check(n), result, report, functions);
  } else if (running.shrink == nullptr) {
    running.proof->Take(ending);
  } else {
    running.shrink->Take(ending);
  }
  if (running.shrink == nullptr) {
    if (running.proof->Next()) return false;
    // Proven: a finding of the call alone looks for a smaller parameter that fails the same way.
    ValidateOptions alone;
    if (!running.proof->AloneRepeated(&alone) ||
        !ParameterShrink::Applies(options, running.proof->Result(), alone, running.original)) {
      results.Settle(n, running.proof->Result());
      return true;
    }
    running.shrink = std::make_unique<ParameterShrink>(
        options, results.check(n), running.proof->Result(), alone, running.original, inputs);
  }
  if (running.shrink->Next()) return false;
  results.Settle(n, running.shrink->Result());
  return true;
}

}  // namespace

void RunChecks(const ValidateOptions& options, const std::vector<std::string>& inputs,
               RunResults& results) {
  const size_t functions = FunctionsOfRun(options);
  const CheckResult unusable = UnusableFile(options);
  size_t next = 0;
  for (; next < results.size() && results.check(next).fatalExitCode != 0; ++next) {
    Running running;
    if (SettleAtOnce(options, inputs, results, next, functions, unusable, &running)) {
      if (running.proof == nullptr) continue;
    } else if (!StartChild(options, results, next, functions, &running)) {
      continue;
    }
    while (!Finish(options, inputs, results, functions, running, running.Wait(options))) {
    }
  }
  std::vector<Running> running;
  const size_t jobs = options.jobs > 0 ? options.jobs : 1;
  while (next < results.size() || !running.empty()) {
    while (next < results.size() && running.size() < jobs) {
      const size_t n = next++;
      Running started;
      if (SettleAtOnce(options, inputs, results, n, functions, unusable, &started)) {
        if (started.proof != nullptr) running.push_back(std::move(started));
        continue;
      }
      if (StartChild(options, results, n, functions, &started)) {
        running.push_back(std::move(started));
      }
    }
    if (running.empty()) continue;
    std::vector<HANDLE> processes;
    for (Running& each : running) processes.push_back(each.process().process());
    WaitForMultipleObjects(static_cast<DWORD>(processes.size()), processes.data(), FALSE, 50);
    TickProgress();
    for (size_t i = 0; i < running.size();) {
      ChildProcess::Ending ending;
      if (running[i].Poll(options, &ending) &&
          Finish(options, inputs, results, functions, running[i], ending)) {
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  if (options.inProcess) TakeWaitingReport();
}

void EndInProcessChecks(const ValidateOptions& options, const std::vector<std::string>& inputs,
                        RunResults& results, const CheckResult& report) {
  size_t n = 0;
  while (n < results.size() && results.Settled(n)) ++n;
  if (n == results.size()) {
    while (n > 0 && !results.Began(n - 1)) --n;
    if (n == 0) return;
    results.Settle(n - 1, report);
    return;
  }
  const ParameterMark& marked = gInProcessMark;
  SaveFailingParameter(options, results.check(n), marked.number,
                       marked.seedLow | uint64_t{marked.seedHigh} << 32, report, inputs);
  results.Settle(n, report);
  const std::string after = std::string("not run: the run ended in ") + results.check(n).name +
                            " (--in-process ends it at the first fault)";
  for (size_t rest = n + 1; rest < results.size(); ++rest) {
    results.Begin(rest);
    results.Settle(rest, CheckResult::Skip(after));
  }
}

}  // namespace cvhost
