// The results of a validate run's checks, gathered as they come: each check settled once, every
// finding with the line proven to repeat it (or the words that none does), a warning made a
// failure under --strict, the run's exit code, and each line printed in the registry's order,
// whatever finished first; a failure that is the same fault as one printed before it
// (finding.h's SameFault, of the same verdict) in a short line that names that check; then the
// summary and what the reports hold, every check's whole message in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checks/check.h"
#include "tool/reports.h"

namespace cvhost {

class RunResults {
 public:
  RunResults(const ValidateOptions& options, const std::vector<const Check*>& checks);
  RunResults(const RunResults&) = delete;
  RunResults& operator=(const RunResults&) = delete;

  size_t size() const { return entries_.size(); }
  const Check& check(size_t n) const { return *entries_[n].check; }
  // Check n begins: its time counts from now.
  void Begin(size_t n);
  bool Began(size_t n) const { return entries_[n].began != 0; }
  bool Settled(size_t n) const { return entries_[n].done; }
  // The plug-in's calls in check n, its load and unload among them.
  void SetCalls(size_t n, int64_t calls);
  // Check n saved the parameter numbered so in the list of seed to path.
  void SetSavedParameter(size_t n, uint32_t number, uint64_t seed, const std::string& path);
  // What check n came to; prints every line that is due. A check settled again (a thread of the
  // plug-in's that faulted after its check had ended, --in-process) prints its line again.
  void Settle(size_t n, CheckResult result);

  // Why the checks after a fatal failure cannot run; "" while they can.
  const std::string& CannotRun() const { return cannotRun_; }
  // kExitCannotLoad or kExitNoEntry when a check could not load the plug-in or find its entry
  // point (the first such, in the registry's order); else kExitChecksFailed when a check failed
  // or ended in error for the plug-in; else kExitHostFailure when the host failed in a check;
  // else kExitRefused when a check saw the plug-in refuse the run's host version (so that a run
  // whose calls were all skipped for it is no pass); else 0.
  int ExitCode() const;
  // Why the run ends with that code, in words, for the reports.
  std::string ExitReason() const;
  std::vector<ReportedCheck> Reported() const;
  // "N checks: N passed, N failed, ... (S s)", and for a refusal the line that says why the
  // run fails.
  void PrintSummary(double seconds) const;

 private:
  struct Entry {
    const Check* check = nullptr;
    bool done = false;
    bool refused = false;  // it saw the plug-in refuse the run's host version
    double began = 0;
    ReportedCheck reported;
    uint32_t savedNumber = 0;  // the parameter it saved, and where
    uint64_t savedSeed = 0;
    std::string savedPath;
  };
  // The first check, in the registry's order, that saw the refusal; null for none.
  const Entry* FirstRefused() const;
  // The line of a check: its whole message, or when sameFaultAs names a check, the short line.
  void PrintLine(const ReportedCheck& line) const;
  // The exit code that an entry's result alone asks for: 0 for one that does not fail.
  static int CodeOf(const Entry& entry);
  // The entry whose code is the run's, as ExitCode says; null when no check failed.
  const Entry* Deciding() const;
  // The check before check n whose line told n's fault in full, "" for none.
  std::string FaultToldBefore(size_t n) const;
  // The parameter of a finding's call, as the run's list has it.
  ReportedParameter ParameterOf(const Entry& entry) const;

  const ValidateOptions& options_;
  std::vector<Entry> entries_;
  std::string cannotRun_;
  size_t printed_ = 0;
};

bool Fails(Verdict verdict);

// Seconds by the performance counter, for the times of a run and of its checks.
double Now();

// Saves the parameter that a failing check's last call had (the parameter numbered so in the
// list of that seed), where its repeat line names it; says on standard error when it cannot.
// Answers the file it wrote, "" for none.
std::string SaveFailingParameter(const ValidateOptions& options, const Check& check,
                                 uint32_t parameterNumber, uint64_t parameterSeed,
                                 const CheckResult& result, const std::vector<std::string>& inputs);

}  // namespace cvhost
