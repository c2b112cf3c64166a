// The search for a smaller parameter of a finding that lies in one call: once its proof has run
// the call alone and found it again, the same call is made with each smaller parameter that the
// search (checks/shrink.h) asks for, each in a check's process of its own, as the line of the
// call alone runs it, with the smaller parameter in place of the failing one. A process is
// needed for each try: a crash ends the process it happens in, and what one call leaves of the
// plug-in's state must not decide the next. A try fails the same way when its process ended on
// its own and its result is the finding's but for what measures the parameter
// (repeat_lines.h's SameFailure). Each try is held to the run's limit for every call of the
// plug-in's; the search, to --shrink-tries tries and --shrink-time seconds, the first of which
// decides what it finds and the second of which only ends a search that takes longer, with a
// note. The smallest parameter's repeat line is then run as a proof runs lines, and printed in
// place of the finding's only when it gives what the search saw again.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "checks/check.h"
#include "checks/parameters.h"
#include "checks/shrink.h"
#include "tool/child_process.h"

namespace cvhost {

class ParameterShrink {
 public:
  // proven: the finding with the line that repeated it; alone: that line's run, of the call
  // alone; original: the parameter it failed with, as the run named it; inputs: the files the
  // run reads, which a saved parameter must not replace.
  ParameterShrink(const ValidateOptions& options, const Check& check, const CheckResult& proven,
                  const ValidateOptions& alone, const Parameter& original,
                  const std::vector<std::string>& inputs);
  ParameterShrink(const ParameterShrink&) = delete;
  ParameterShrink& operator=(const ParameterShrink&) = delete;

  // Whether a finding can be searched so: one of a call with a parameter the run named, proven
  // by the line of that call alone, in a run that asks for the search; a fault or a rule of the
  // plug-in's, not a failure of the host's own (a bound of its own reached, no memory left),
  // which a smaller parameter would only hide; and a parameter that is no text of at most
  // kShownBytes that every shell carries as it is, which needs no search.
  static bool Applies(const ValidateOptions& options, const CheckResult& proven,
                      const ValidateOptions& alone, const Parameter& original);

  // Starts the next process: a try, or the proof of the smallest parameter's line; false once
  // there is none left to run.
  bool Next();
  ChildProcess& child() { return *child_; }
  // Whether the process under way has ended, or has been ended: for breaking the run's limit on
  // a call, or, for a try, because the search's time has run out.
  bool Poll(ChildProcess::Ending* ending);
  ChildProcess::Ending Wait();
  // The process under way has ended so: takes what it found.
  void Take(ChildProcess::Ending ending);
  // The finding with the smallest parameter, and the line that repeats that, when the search
  // found one smaller; otherwise with what the search tried.
  CheckResult Result() const;

 private:
  enum class Stage { Search, Proof, Done };
  bool StartTry();
  bool StartProof();
  // Whether --shrink-time's seconds have passed since the search began.
  bool TimeIsUp() const;
  // The words on the search: "in N tries" and what ended it, if not its end.
  std::string Searched() const;
  // Writes bytes to path for a repeat line; false, said on standard error, when it cannot.
  bool Save(const std::string& path, const std::string& bytes) const;

  const ValidateOptions& options_;
  const Check& check_;
  CheckResult proven_;
  ValidateOptions alone_;
  Parameter original_;
  const std::vector<std::string>& inputs_;
  ParameterShrinker search_;
  DWORD began_;
  Stage stage_ = Stage::Search;
  bool timeUp_ = false;      // the search's time ran out
  std::string cannotStart_;  // why a process could not be started, if one could not
  std::unique_ptr<ChildProcess> child_;
  ValidateOptions run_;                        // the process under way's
  std::string tried_;                          // the parameter of the try under way
  CheckResult smallestResult_;                 // what the try of the smallest parameter found
  std::string line_;                           // the smallest's repeat line, once made
  std::string savedSmallest_, savedOriginal_;  // the files they were saved to, if any
  bool lineRepeated_ = false;
};

}  // namespace cvhost
