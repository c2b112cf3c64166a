#include "tool/check_scheduler.h"

#include <windows.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "checks/parameters.h"
#include "checks/registry.h"
#include "emulation/process_state.h"
#include "tool/check_process.h"
#include "tool/child_process.h"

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

// What needs no process of its own: a skip, or a check that only reads the file; answers
// whether check n is settled so.
bool SettleAtOnce(const ValidateOptions& options, const std::vector<std::string>& inputs,
                  RunResults& results, size_t n) {
  const Check& check = results.check(n);
  results.Begin(n);
  if (!results.CannotRun().empty()) {
    results.Settle(n, CheckResult::Skip(results.CannotRun()));
    return true;
  }
  if (check.inParent != nullptr) {
    const CheckResult result = check.inParent(options);
    if (result.verdict != Verdict::Passed || check.run == nullptr) {
      results.Settle(n, result);
      return true;
    }
  }
  if (options.inProcess) {
    ParameterMark mark = {};
    SetParameterMark(&mark);
    CheckResult result;
    // Each check finds the process as cvhost had it, whatever the plug-in left of it in the
    // checks before.
    const ProcessState before = CurrentProcessState();
    {
      const OwnStandardHandles lent;
      result = RunCheck(check, options);
    }
    RestoreProcessState(before, CurrentProcessState());
    SetParameterMark(nullptr);
    result.peakMemory = PeakMemory();
    SaveFailingParameter(options, check, mark.number, mark.seedLow | uint64_t{mark.seedHigh} << 32,
                         result, inputs);
    results.Settle(n, result);
    return true;
  }
  return false;
}

// Starts check n's process; null, with the check settled, when it cannot be started.
std::unique_ptr<ChildProcess> StartChild(const ValidateOptions& options, RunResults& results,
                                         size_t n) {
  auto child = std::make_unique<ChildProcess>();
  std::string error;
  if (!child->Start("run-check", PackRequest(results.check(n).name, options), nullptr, {},
                    &error)) {
    results.Settle(n, CheckResult::Error("cvhost could not run the check: " + error));
    return nullptr;
  }
  return child;
}

void FinishChild(const ValidateOptions& options, const std::vector<std::string>& inputs,
                 RunResults& results, size_t n, std::unique_ptr<ChildProcess> child,
                 ChildProcess::Ending ending) {
  const ChildProcess::Report report = child->Read();
  results.SetCalls(n, report.calls);
  const CheckResult result = ResultOfChild(*child, ending, options);
  if (Fails(result.verdict)) {
    SaveFailingParameter(options, results.check(n), report.parameterNumber, report.parameterSeed,
                         result, inputs);
  }
  results.Settle(n, result);
}

}  // namespace

void RunChecks(const ValidateOptions& options, const std::vector<std::string>& inputs,
               RunResults& results) {
  size_t next = 0;
  for (; next < results.size() && results.check(next).fatalExitCode != 0; ++next) {
    if (SettleAtOnce(options, inputs, results, next)) continue;
    std::unique_ptr<ChildProcess> child = StartChild(options, results, next);
    if (child == nullptr) continue;
    const ChildProcess::Ending ending = child->Wait(options.timeoutMs);
    FinishChild(options, inputs, results, next, std::move(child), ending);
  }
  std::vector<std::pair<size_t, std::unique_ptr<ChildProcess>>> running;
  const size_t jobs = options.jobs > 0 ? options.jobs : 1;
  while (next < results.size() || !running.empty()) {
    while (next < results.size() && running.size() < jobs) {
      const size_t n = next++;
      if (SettleAtOnce(options, inputs, results, n)) continue;
      std::unique_ptr<ChildProcess> child = StartChild(options, results, n);
      if (child != nullptr) running.emplace_back(n, std::move(child));
    }
    if (running.empty()) continue;
    std::vector<HANDLE> processes;
    for (const auto& each : running) processes.push_back(each.second->process());
    WaitForMultipleObjects(static_cast<DWORD>(processes.size()), processes.data(), FALSE, 50);
    for (size_t i = 0; i < running.size();) {
      ChildProcess::Ending ending;
      if (running[i].second->Poll(options.timeoutMs, &ending)) {
        FinishChild(options, inputs, results, running[i].first, std::move(running[i].second),
                    ending);
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
}

}  // namespace cvhost
