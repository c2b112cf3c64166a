#include "tool/repeat_proof.h"

#include <utility>

#include "checks/parameters.h"
#include "checks/repeat_lines.h"
#include "file/printable.h"
#include "tool/check_process.h"
#include "tool/options.h"

namespace cvhost {

namespace {

// The name that the run of options gives the parameter numbered so in the list of that seed;
// "" for none (a parameter of the check's own, or a number the list does not have).
std::string LabelOf(const ValidateOptions& options, uint32_t number, uint64_t seed) {
  if (number == 0) return std::string();
  ValidateOptions round = options;
  round.seed = seed;
  round.parameterNumber = number;
  const std::vector<Parameter> parameter = ValidationParameters(round);
  return parameter.size() == 1 ? parameter.front().label : std::string();
}

// Whether a run names its one parameter by a file (--param-file).
bool ParameterFromFile(const ValidateOptions& run) {
  return run.onlyUserParameters && !run.userParameterFiles.empty() &&
         !run.userParameterFiles.front().empty();
}

}  // namespace

bool IsFinding(const CheckResult& result) {
  return result.verdict == Verdict::Failed || result.verdict == Verdict::Error ||
         result.verdict == Verdict::Warned;
}

bool RunOfRepeatLine(const std::string& line, const std::string& check, ValidateOptions* run) {
  std::vector<std::string> words = SplitCommandLine(line);
  if (words.size() < 3 || words[0] != "cvhost" || words[1] != "call") return false;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  CallCommandOptions options;
  CommandWords<CallCommandOptions> taken;
  std::string error;
  if (!SplitWords(CallOptionsTable(), static_cast<int>(argv.size()), argv.data(), 2, &taken)
           .empty() ||
      taken.help || !TakeOptions(CallOptionsTable(), taken, options, &error) ||
      options.check != check) {
    return false;
  }
  // Without a seed, call --check takes a new one: no repeat of anything.
  bool seeded = false;
  for (const std::string& given : options.checkOnly) seeded = seeded || given == "--seed";
  if (!seeded) return false;
  if (!CheckRunOf(options, taken.operands).empty()) return false;
  *run = options.validate;
  run->checkName = check;
  return true;
}

RepeatProof::RepeatProof(const ValidateOptions& options, const Check& check,
                         const CheckResult& found, const ChildProcess::Report& mark,
                         size_t functions)
    : check_(check), found_(found) {
  foundLabel_ = LabelOf(options, mark.parameterNumber, mark.parameterSeed);
  ValidateOptions named = options;
  named.checkName = check.name;
  std::string printed = RepeatLineOf(found.message);
  // A finding of no one call: the whole check.
  if (printed.empty()) printed = RepeatCheckCommand(named, check.name);
  ValidateOptions narrowed;
  if (!RunOfRepeatLine(printed, check.name, &narrowed) || narrowed.functions.size() != 1) {
    lines_.push_back({printed, Kind::Check, 0});
    TakeOwnRun(options, check);
    return;
  }
  function_ = narrowed.functions.front();
  // A line of one call; or of one function, which the empty parameter's is, since no shell
  // carries an empty word as it is.
  const bool oneCall = narrowed.onlyUserParameters || narrowed.parameterNumber != 0;
  lines_.push_back({printed, oneCall ? Kind::Alone : Kind::Function, narrowed.callsPerParameter});
  // The same call after as many calls as the check had made since it loaded the plug-in: for a
  // plug-in that counts its calls, or keeps what a call before left.
  const uint32_t calls = mark.callsSinceLoad;
  if (oneCall && calls > narrowed.callsPerParameter && calls <= kMostCalls) {
    const std::vector<Parameter> parameter = ValidationParameters(narrowed);
    if (parameter.size() == 1) {
      ValidateOptions again = narrowed;
      again.callsPerParameter = calls;
      lines_.push_back(
          {RepeatCommand(again, function_, parameter.front(), calls), Kind::Calls, calls});
    }
  }
  // Every parameter of the run, with the calls in a row the run made; then every function too.
  ValidateOptions wide = narrowed;
  wide.onlyUserParameters = false;
  wide.userParameters.clear();
  wide.userParameterFiles.clear();
  wide.inputs.clear();
  wide.parameterNumber = 0;
  wide.callsPerParameter = options.callsPerParameter;
  wide.saveParamsDir.clear();
  const std::string function = RepeatCheckCommand(wide, check.name);
  wide.functions = options.functions;
  const std::string whole = RepeatCheckCommand(wide, check.name);
  if (oneCall && functions > 1 && function != whole && function != printed) {
    lines_.push_back({function, Kind::Function, 0});
  }
  if (whole != printed) lines_.push_back({whole, Kind::Check, 0});
  TakeOwnRun(options, check);
}

// A call --check whose finding's line asks for just the run that found it: that run was the
// line's, and it gave the finding; a second would only double the wait (on a hang, the limit).
void RepeatProof::TakeOwnRun(const ValidateOptions& options, const Check& check) {
  ValidateOptions line;
  if (options.command != std::string("cvhost call --check ") + check.name ||
      !RunOfRepeatLine(lines_.front().text, check.name, &line) ||
      PackRequest(check.name, line) != PackRequest(check.name, options)) {
    return;
  }
  lines_.front().outcome = Outcome::Repeats;
  proven_ = true;
  next_ = 1;
}

bool RepeatProof::Next() {
  child_.reset();
  while (!proven_ && next_ < lines_.size()) {
    if (!RunOfRepeatLine(lines_[next_].text, check_.name, &run_)) {
      lines_[next_++].outcome = Outcome::CannotRun;
      continue;
    }
    // As validate and call --check run a check: what the file read as data settles first.
    if (check_.inParent != nullptr) {
      const CheckResult inParent = check_.inParent(run_);
      if (inParent.verdict != Verdict::Passed || check_.run == nullptr) {
        Judge(inParent, std::string());
        continue;
      }
    }
    child_ = std::make_unique<ChildProcess>();
    std::string error;
    if (!child_->Start("run-check", PackRequest(check_.name, run_), nullptr, {}, &error)) {
      child_.reset();
      Judge(CheckResult::Error("cvhost could not run the check: " + error), std::string());
      continue;
    }
    return true;
  }
  return false;
}

void RepeatProof::Take(ChildProcess::Ending ending) {
  const ChildProcess::Report report = child_->Read();
  const CheckResult again = ResultOfChild(*child_, ending, run_);
  if (next_ == 0 && ending == ChildProcess::Ending::Ended) {
    aloneRun_ = run_;
    aloneEnded_ = true;
  }
  Judge(again, LabelOf(run_, report.parameterNumber, report.parameterSeed));
}

bool RepeatProof::AloneRepeated(ValidateOptions* run) const {
  if (lines_.empty() || lines_.front().kind != Kind::Alone ||
      lines_.front().outcome != Outcome::Repeats || !aloneEnded_) {
    return false;
  }
  *run = aloneRun_;
  return true;
}

void RepeatProof::Judge(const CheckResult& again, const std::string& againLabel) {
  Line& line = lines_[next_++];
  // The labels of the last calls' parameters stand for the same bytes only where the line gives
  // the bytes of that parameter: by the file it was saved to, whose name says nothing of them.
  const bool file =
      line.kind != Kind::Function && line.kind != Kind::Check && ParameterFromFile(run_);
  if (SameFinding(found_, file ? foundLabel_ : std::string(), again,
                  file ? againLabel : std::string())) {
    line.outcome = Outcome::Repeats;
    proven_ = true;
  } else {
    line.outcome = again.verdict == Verdict::Passed ? Outcome::Passes : Outcome::Otherwise;
  }
}

std::string RepeatProof::What(const Line& line) const {
  switch (line.kind) {
    case Kind::Alone:
      return line.calls > 1 ? "the call alone (" + std::to_string(line.calls) + " in a row)"
                            : "the call alone";
    case Kind::Calls:
      return "the call made " + std::to_string(line.calls) +
             " times in a row (as many calls as the check had made)";
    case Kind::Function:
      return "the calls of \"" + Printable(function_) + "\" with the run's parameters";
    case Kind::Check:
      break;
  }
  return "the whole check";
}

std::string RepeatProof::Tried(size_t count) const {
  std::string tried;
  for (size_t i = 0; i < count && i < lines_.size(); ++i) {
    const Outcome outcome = lines_[i].outcome;
    // "The calls of ..." take the plural.
    const bool many = lines_[i].kind == Kind::Function;
    tried +=
        (i == 0 ? "" : ", ") + What(lines_[i]) +
        (outcome == Outcome::Passes      ? (many ? " pass" : " passes")
         : outcome == Outcome::Otherwise ? (many ? " find something else" : " finds something else")
         : outcome == Outcome::CannotRun ? " cannot be run"
                                         : (many ? " give it again" : " gives it again"));
  }
  return tried;
}

CheckResult RepeatProof::Result() const {
  CheckResult result = found_;
  const std::string finding = WithoutRepeatLine(found_.message);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].outcome != Outcome::Repeats) continue;
    result.message =
        finding +
        (i == 0 ? std::string() : "; the fault depends on earlier calls: " + Tried(i + 1)) +
        "; repeat with: " + lines_[i].text;
    return result;
  }
  result.message = finding + "; it did not repeat: run again, " + Tried(lines_.size()) +
                   ", so it depends on timing or on what else ran at the time, and no command "
                   "line is sure to repeat it";
  return result;
}

CheckResult Proven(RepeatProof& proof) {
  while (proof.Next()) proof.Take(proof.child().Wait(proof.limitMs()));
  return proof.Result();
}

}  // namespace cvhost
