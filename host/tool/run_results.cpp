/*
 * Keeps one entry for each check of a run, in the order the constructor was given them, and turns
 * the entries into output lines, an exit code and a summary. Begin stamps an entry and Settle
 * later stores its result; the exit code, its reason and the summary are worked out afresh from
 * the entries whenever they are asked for. Settle also moves printed_, the count of leading
 * entries whose lines are out, which keeps the lines in order. No lock is taken here, so calls
 * that change the entries must not overlap. SaveFailingParameter stands apart and touches no
 * entry.
 */
#include "tool/run_results.h"

#include <windows.h>

#include <cstdio>

#include "checks/parameters.h"
#include "checks/repeat_lines.h"
#include "emulation/exit_codes.h"
#include "tool/fixed_point.h"
#include "tool/progress.h"
#include "tool/report_file.h"

namespace cvhost {

namespace {

// How a run's line begins: the reports' name of the verdict, in capitals for a failure ("pass",
// "FAIL", "ERROR", "warn", "skip").
std::string VerdictWord(Verdict verdict) {
  std::string word = VerdictName(verdict);
  if (Fails(verdict)) {
    // ASCII by value: the C runtime's classification follows a locale the plug-in may set.
    for (char& c : word) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  }
  return word;
}

}  // namespace

// A warning does not count as a failure here; under --strict Settle has already replaced it with a
// failed result before this is asked.
bool Fails(Verdict verdict) { return verdict == Verdict::Failed || verdict == Verdict::Error; }

double Now() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// The options are held by reference and the checks by pointer, so both must outlive this object.
RunResults::RunResults(const ValidateOptions& options, const std::vector<const Check*>& checks)
    : options_(options) {
  for (const Check* check : checks) {
    Entry entry;
    entry.check = check;
    entry.reported.name = check->name;
    entry.reported.description = check->description;
    entries_.push_back(std::move(entry));
  }
}

// The index is not checked, here or in the other methods that take n: it must be below size(). A
// began of 0 is what Began reads as not yet begun.
void RunResults::Begin(size_t n) { entries_[n].began = Now(); }

void RunResults::SetCalls(size_t n, int64_t calls) { entries_[n].reported.calls = calls; }

void RunResults::SetSavedParameter(size_t n, uint32_t number, uint64_t seed,
                                   const std::string& path) {
  entries_[n].savedNumber = number;
  entries_[n].savedSeed = seed;
  entries_[n].savedPath = path;
}

// Compares only with earlier entries that were told in full, so a short line never points at
// another short line. If checks 0, 2 and 5 share a fault, 2 and 5 both name 0. This relies on
// sameFaultAs being settled for the entries before n, which holds because Settle fills it in as it
// prints them in order.
std::string RunResults::FaultToldBefore(size_t n) const {
  const CheckResult& result = entries_[n].reported.result;
  if (!Fails(result.verdict)) return std::string();
  for (size_t before = 0; before < n; ++before) {
    const ReportedCheck& told = entries_[before].reported;
    if (told.sameFaultAs.empty() && told.result.verdict == result.verdict &&
        SameFault(told.result.finding, result.finding)) {
      return told.name;
    }
  }
  return std::string();
}

// The finding carries only a number and a seed, so the parameter is made again from them with a
// copy of the run's options. Unless exactly one parameter comes back, known is not set and nothing
// else is filled in.
ReportedParameter RunResults::ParameterOf(const Entry& entry) const {
  ReportedParameter reported;
  const Finding& finding = entry.reported.result.finding;
  // Number 0 stands for a finding without a parameter.
  if (finding.parameterNumber == 0) return reported;
  ValidateOptions round = options_;
  round.seed = finding.parameterSeed;
  round.parameterNumber = finding.parameterNumber;
  const std::vector<Parameter> parameter = ValidationParameters(round);
  if (parameter.size() != 1) return reported;
  reported.known = true;
  reported.number = finding.parameterNumber;
  reported.seed = finding.parameterSeed;
  reported.label = parameter.front().label;
  reported.size = parameter.front().bytes.size();
  // The size is reported even when the bytes are too many to be shown and are left out.
  reported.shown = reported.size <= kShownParameterBytes;
  if (reported.shown) reported.bytes = parameter.front().bytes;
  if (parameter.front().own && parameter.front().file != "-") {
    // Number and seed must both match, since the same number under another seed is a different
    // parameter and the saved file would not belong to this finding.
    reported.file = parameter.front().file;
  } else if (!entry.savedPath.empty() && entry.savedNumber == finding.parameterNumber &&
             entry.savedSeed == finding.parameterSeed) {
    reported.file = entry.savedPath;
  }
  return reported;
}

void RunResults::Settle(size_t n, CheckResult result) {
  Entry& entry = entries_[n];
  // Read before done is set below, or every check would look as if it were settled a second time.
  const bool again = entry.done;
  // A refusal of the host's version ends the run with its own code, --strict or not.
  if (options_.strict && result.verdict == Verdict::Warned && !result.versionRefused) {
    result = CheckResult::Fail("a warning, which --strict fails: " + result.message);
  }
  entry.refused = result.versionRefused;
  entry.reported.result = result;
  // Begin must have come first: with began still 0 this would be the counter's whole reading, not
  // the check's duration.
  entry.reported.seconds = Now() - entry.began;
  entry.reported.repeat = RepeatLineOf(result.message);
  // ParameterOf reads the finding from the entry, so the result has to be stored before this call.
  entry.reported.parameter = ParameterOf(entry);
  entry.done = true;
  // The first fatal failure to be settled gives the reason, and later ones leave it as it is.
  if (Fails(result.verdict) && entry.check->fatalExitCode != 0 && cannotRun_.empty()) {
    cannotRun_ = std::string("the plug-in cannot be called (see ") + entry.check->name + ")";
  }
  // Each result as it comes, in the registry's order whatever finished first.
  EraseProgress();
  // Only a line that is already out needs printing again here; an entry settled twice while still
  // waiting its turn is printed once, by the loop below, with its latest result.
  if (again && n < printed_) {
    entry.reported.sameFaultAs = FaultToldBefore(n);
    PrintLine(entry.reported);
  }
  // Stops at the first entry not yet done. With three checks where 2 ends first, then 0, then 1:
  // the first call prints nothing, the second prints 0, and the third prints 1 and 2.
  for (; printed_ < entries_.size() && entries_[printed_].done; ++printed_) {
    ReportedCheck& line = entries_[printed_].reported;
    line.sameFaultAs = FaultToldBefore(printed_);
    PrintLine(line);
  }
  std::fflush(stdout);
  size_t settled = 0;
  for (const Entry& each : entries_) settled += each.done;
  ShowProgress(settled);
}

// Quiet runs still show warnings, as well as failures and errors.
void RunResults::PrintLine(const ReportedCheck& line) const {
  const Verdict verdict = line.result.verdict;
  if (options_.quiet && (verdict == Verdict::Passed || verdict == Verdict::Skipped)) return;
  if (!line.sameFaultAs.empty()) {
    std::printf("%s  %s: the same fault as %s (see above)\n", VerdictWord(verdict).c_str(),
                line.name.c_str(), line.sameFaultAs.c_str());
    return;
  }
  std::printf("%s  %s%s%s\n", VerdictWord(verdict).c_str(), line.name.c_str(),
              line.result.message.empty() ? "" : ": ", line.result.message.c_str());
}

const RunResults::Entry* RunResults::FirstRefused() const {
  for (const Entry& entry : entries_) {
    if (entry.refused) return &entry;
  }
  return nullptr;
}

// A check's own fatal code goes before the code its run ended with. Of the run's codes only the
// three named here are passed on; a failure with any other becomes kExitChecksFailed.
int RunResults::CodeOf(const Entry& entry) {
  const CheckResult& result = entry.reported.result;
  if (!Fails(result.verdict)) return kExitOk;
  if (entry.check->fatalExitCode != 0) return entry.check->fatalExitCode;
  if (result.runExitCode == kExitCannotLoad || result.runExitCode == kExitNoEntry ||
      result.runExitCode == kExitHostFailure) {
    return result.runExitCode;
  }
  return kExitChecksFailed;
}

const RunResults::Entry* RunResults::Deciding() const {
  // A file that cannot be used comes before any other failure, a failure of the plug-in's before
  // the host's own, and each is the first of its kind in the registry's order: the same code
  // whatever ended first.
  const auto rank = [](int code) {
    return code == kExitCannotLoad || code == kExitNoEntry ? 0 : code == kExitChecksFailed ? 1 : 2;
  };
  const Entry* deciding = nullptr;
  for (const Entry& entry : entries_) {
    const int code = CodeOf(entry);
    // The strict comparison keeps the earlier entry on a tie. With a host failure in entry 0 and
    // failed checks in 1 and 2, the ranks are 2, 1 and 1, so entry 1 decides.
    if (code != kExitOk && (deciding == nullptr || rank(code) < rank(CodeOf(*deciding)))) {
      deciding = &entry;
    }
  }
  return deciding;
}

// A refusal counts only when no entry fails, so a failed check elsewhere hides it from the code.
int RunResults::ExitCode() const {
  if (const Entry* deciding = Deciding()) return CodeOf(*deciding);
  return FirstRefused() != nullptr ? kExitRefused : kExitOk;
}

std::string RunResults::ExitReason() const {
  const Entry* deciding = Deciding();
  const int code = deciding != nullptr ? CodeOf(*deciding) : kExitOk;
  if (code == kExitCannotLoad || code == kExitNoEntry) {
    return "the plug-in cannot be called (see " + deciding->reported.name + ")";
  }
  if (code == kExitChecksFailed || code == kExitHostFailure) {
    std::string names;
    for (const Entry& entry : entries_) {
      // Names only the entries that ask for the deciding code: when checks failed for the plug-in,
      // those that ended in a host failure are not listed.
      if (CodeOf(entry) == code) names += (names.empty() ? "" : ", ") + entry.reported.name;
    }
    return code == kExitChecksFailed
               ? "a check failed or ended in error: " + names
               : "the host failed, not the plug-in, and no check failed for the plug-in: " + names;
  }
  if (const Entry* refused = FirstRefused()) {
    return "the plug-in did not take host interface version " +
           std::to_string(options_.hostVersion) + " in CallInit (see " + refused->reported.name +
           "), so no check called its functions, as no host of that version would; for a "
           "plug-in made for a later edition of the host, validate it with --host-version N, N "
           "that edition's version";
  }
  return "no check failed or ended in error";
}

std::vector<ReportedCheck> RunResults::Reported() const {
  std::vector<ReportedCheck> reported;
  for (const Entry& entry : entries_) reported.push_back(entry.reported);
  return reported;
}

void RunResults::PrintSummary(double seconds) const {
  size_t passed = 0, failed = 0, errors = 0, skipped = 0, warned = 0;
  for (const Entry& entry : entries_) {
    const Verdict verdict = entry.reported.result.verdict;
    // Each comparison adds 0 or 1, so an entry raises just the counter of its own verdict.
    passed += verdict == Verdict::Passed;
    failed += verdict == Verdict::Failed;
    errors += verdict == Verdict::Error;
    skipped += verdict == Verdict::Skipped;
    warned += verdict == Verdict::Warned;
  }
  const size_t checks = entries_.size();
  std::printf("%zu %s: %zu passed, %zu failed, %zu %s, %zu warned, %zu skipped (%s s", checks,
              checks == 1 ? "check" : "checks", passed, failed, errors,
              errors == 1 ? "error" : "errors", warned, skipped, FixedPoint(seconds, 1).c_str());
  if (options_.quiet) std::printf(", seed %llu", static_cast<unsigned long long>(options_.seed));
  std::printf(")\n");
  // The codes that a line of the run's does not make plain: no check failed, and yet the run
  // is no pass.
  const int code = ExitCode();
  if (code == kExitRefused || code == kExitHostFailure) {
    std::printf("exit code %d: %s\n", code, ExitReason().c_str());
  }
  std::fflush(stdout);
}

// Makes the parameter again from its seed and number, as ParameterOf does, and writes it to the
// path that SavedParameterPath gives. Returns "" at once when no directory was asked for or the
// number is 0.
std::string SaveFailingParameter(const ValidateOptions& options, const Check& check,
                                 uint32_t parameterNumber, uint64_t parameterSeed,
                                 const CheckResult& result,
                                 const std::vector<std::string>& inputs) {
  if (options.saveParamsDir.empty() || parameterNumber == 0) return std::string();
  ValidateOptions round = options;
  round.seed = parameterSeed;
  round.parameterNumber = parameterNumber;
  const std::string path = SavedParameterPath(round, check.name, parameterNumber);
  // A file is written only if the message names this very path, so none is left that no repeat
  // line refers to.
  if (result.message.find(path) == std::string::npos) return std::string();
  const std::vector<Parameter> parameter = ValidationParameters(round);
  std::string error;
  ReportFile file;
  // The size is tested first, so front() is never called on an empty list, and the file is not
  // opened when there is nothing to write. An error still empty afterwards is taken below to mean
  // that the list did not hold exactly one parameter.
  if (parameter.size() != 1 || !file.Open(path, inputs, &error) ||
      !file.Write(parameter.front().bytes, &error)) {
    EraseProgress();
    std::fprintf(stderr, "cvhost: cannot save the parameter of %s's repeat line: %s\n", check.name,
                 error.empty() ? "it is not in the run's list" : error.c_str());
    return std::string();
  }
  return path;
}

}  // namespace cvhost
