#include "tool/parameter_shrink.h"

#include <cstdio>

#include "checks/repeat_lines.h"
#include "tool/check_process.h"
#include "tool/progress.h"
#include "tool/repeat_proof.h"
#include "tool/report_file.h"

namespace cvhost {

namespace {

// The run of the line of the call alone with bytes as its one parameter: the same check, seed,
// level, function and calls in a row.
ValidateOptions TryRun(const ValidateOptions& alone, const std::string& bytes) {
  ValidateOptions run = alone;
  run.onlyUserParameters = true;
  run.parameterNumber = 0;
  run.userParameters = {bytes};
  run.userParameterFiles = {""};
  run.inputs.clear();
  return run;
}

// The name a run of one parameter gives it in its messages.
std::string LabelOfRun(const ValidateOptions& run) {
  const std::vector<Parameter> list = ValidationParameters(run);
  return list.size() == 1 ? list.front().label : std::string();
}

}  // namespace

bool ParameterShrink::Applies(const ValidateOptions& options, const CheckResult& proven,
                              const ValidateOptions& alone, const Parameter& original) {
  if (!options.shrink || original.number == 0 || alone.functions.size() != 1) return false;
  if (KindOfRule(proven.finding.rule) == RuleKind::Host) return false;
  // A short text that every shell carries as it is is what an author reads and types already.
  if (original.bytes.size() <= kShownBytes && !ShellWord(original.bytes).empty()) return false;
  // The line called the function with the very bytes the run failed with, and with no other.
  const std::vector<Parameter> list = ValidationParameters(alone);
  return list.size() == 1 && list.front().bytes == original.bytes;
}

ParameterShrink::ParameterShrink(const ValidateOptions& options, const Check& check,
                                 const CheckResult& proven, const ValidateOptions& alone,
                                 const Parameter& original, const std::vector<std::string>& inputs)
    : options_(options),
      check_(check),
      proven_(proven),
      alone_(alone),
      original_(original),
      inputs_(inputs),
      search_(original.bytes, options.shrinkTries),
      began_(GetTickCount()) {}

bool ParameterShrink::TimeIsUp() const {
  return GetTickCount() - began_ >= options_.shrinkSeconds * 1000u;
}

bool ParameterShrink::Next() {
  child_.reset();
  if (stage_ == Stage::Search) {
    if (StartTry()) return true;
    stage_ = Stage::Proof;
    if (StartProof()) return true;
  }
  stage_ = Stage::Done;
  return false;
}

bool ParameterShrink::StartTry() {
  if (timeUp_ || !cannotStart_.empty() || !search_.Next(&tried_)) return false;
  if (TimeIsUp()) {
    timeUp_ = true;
    return false;
  }
  run_ = TryRun(alone_, tried_);
  child_ = std::make_unique<ChildProcess>();
  if (!child_->Start("run-check", PackRequest(check_.name, run_), nullptr, {}, &cannotStart_)) {
    child_.reset();
    return false;
  }
  return true;
}

bool ParameterShrink::Save(const std::string& path, const std::string& bytes) const {
  std::string error;
  ReportFile file;
  if (file.Open(path, inputs_, &error) && file.Write(bytes, &error)) return true;
  EraseProgress();
  std::fprintf(stderr, "cvhost: cannot save the parameters of %s's finding: %s\n", check_.name,
               error.c_str());
  return false;
}

bool ParameterShrink::StartProof() {
  const std::string& smallest = search_.smallest();
  if (!Smaller(smallest, original_.bytes)) return false;
  if (!options_.saveParamsDir.empty()) {
    // Named by the seed the parameter has in the run's list (a thorough round's own).
    ValidateOptions round = options_;
    round.seed = alone_.seed;
    const std::string path = SmallestParameterPath(round, check_.name, original_.number);
    if (Save(path, smallest)) savedSmallest_ = path;
    if (original_.own && !original_.file.empty() && original_.file != "-") {
      savedOriginal_ = original_.file;
    } else {
      const std::string from = SavedParameterPath(round, check_.name, original_.number);
      if (Save(from, original_.bytes)) savedOriginal_ = from;
    }
  }
  line_ = SmallestRepeatCommand(alone_, alone_.functions.front(), smallest, savedSmallest_,
                                alone_.callsPerParameter);
  if (line_.empty() || !cannotStart_.empty() || !RunOfRepeatLine(line_, check_.name, &run_)) {
    return false;
  }
  child_ = std::make_unique<ChildProcess>();
  if (!child_->Start("run-check", PackRequest(check_.name, run_), nullptr, {}, &cannotStart_)) {
    child_.reset();
    return false;
  }
  return true;
}

bool ParameterShrink::Poll(ChildProcess::Ending* ending) {
  if (child_->Poll(run_.timeoutMs, ending)) return true;
  if (stage_ != Stage::Search || !TimeIsUp()) return false;
  // A try still under way when the search's time runs out ends with the search, untaken.
  child_->EndJob();
  WaitForSingleObject(child_->process(), 30000);
  timeUp_ = true;
  *ending = ChildProcess::Ending::Ended;
  return true;
}

ChildProcess::Ending ParameterShrink::Wait() {
  ChildProcess::Ending ending = ChildProcess::Ending::Ended;
  while (!Poll(&ending)) WaitForSingleObject(child_->process(), 50);
  return ending;
}

void ParameterShrink::Take(ChildProcess::Ending ending) {
  const CheckResult again = ResultOfChild(*child_, ending, run_);
  const bool ended = ending == ChildProcess::Ending::Ended;
  if (stage_ == Stage::Search) {
    if (timeUp_) return;
    const bool same = ended && SameFailure(proven_, original_.label, again, LabelOfRun(run_));
    if (same) smallestResult_ = again;
    search_.Take(same);
  } else if (stage_ == Stage::Proof) {
    // The same call as the try that found the smallest: it must find exactly that again.
    lineRepeated_ =
        ended && SameFinding(smallestResult_, LabelOfRun(TryRun(alone_, search_.smallest())), again,
                             LabelOfRun(run_));
  }
}

std::string ParameterShrink::Searched() const {
  const uint32_t tries = search_.tries();
  std::string words = " in " + std::to_string(tries) + (tries == 1 ? " try" : " tries");
  if (!cannotStart_.empty()) {
    words += ", when cvhost could not start a process of its own: " + cannotStart_;
  } else if (search_.spent()) {
    words += ", the most that --shrink-tries allows, with more left to try";
  } else if (timeUp_) {
    words += ", when the " + std::to_string(options_.shrinkSeconds) +
             " s that --shrink-time allows had passed with more left to try (a faster machine "
             "may find a smaller one)";
  }
  return words;
}

CheckResult ParameterShrink::Result() const {
  CheckResult result = proven_;
  if (search_.tries() == 0) return result;
  const std::string finding = WithoutRepeatLine(proven_.message);
  const std::string provenLine = RepeatLineOf(proven_.message);
  if (!Smaller(search_.smallest(), original_.bytes)) {
    result.message = finding + "; no smaller parameter failed the same way" + Searched() +
                     "; repeat with: " + provenLine;
    return result;
  }
  std::string said = finding + "; the smallest parameter found to fail the same way" + Searched() +
                     ": " + SmallestParameter(search_.smallest()).label;
  if (!savedSmallest_.empty()) said += ", saved to " + savedSmallest_;
  if (!savedOriginal_.empty()) said += ", the one it was made from in " + savedOriginal_;
  if (lineRepeated_) {
    result.message = said + "; repeat with: " + line_;
    return result;
  }
  if (line_.empty()) {
    said +=
        ", which no command line carries as it is (with --save-params DIR, a line names the "
        "file it is saved to)";
  } else if (!cannotStart_.empty()) {
    said += ", whose repeat line cvhost could not run";
  } else {
    said += ", whose repeat line did not give the same again (the fault depends on timing?)";
  }
  result.message = said + "; repeat with: " + provenLine;
  return result;
}

}  // namespace cvhost
