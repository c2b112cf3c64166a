// The proof of a finding's repeat line before it is printed: the line the check's process wrote
// is run again, as cvhost call --check runs it from a command line, in a check's process of its
// own; it is printed only when that finds the same again (the same verdict, and the same message
// but for its repeat line: repeat_lines.h's SameFinding). Otherwise wider lines are run in turn,
// each taking in more of the calls before the failing one: the call made as many times in a row
// as the check had made calls since it loaded the plug-in, every call of the function, the whole
// check. The first that repeats is printed, and the message says that the fault depends on
// earlier calls; when none does, the message says so instead of printing a line. A call --check
// whose line is the run itself is not run again: its own run is the proof.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "checks/check.h"
#include "tool/child_process.h"

namespace cvhost {

// The run that a repeat line asks for, as cvhost call --check takes it from the same words:
// false, with nothing done, for a line that is no call --check of that check with a seed.
bool RunOfRepeatLine(const std::string& line, const std::string& check, ValidateOptions* run);

class RepeatProof {
 public:
  // What check found in the run of options; mark: the record of the check's process for the
  // parameter of its last call and the calls it had made (only these are read); functions: how
  // many functions the run calls.
  RepeatProof(const ValidateOptions& options, const Check& check, const CheckResult& found,
              const ChildProcess::Report& mark, size_t functions);
  RepeatProof(const RepeatProof&) = delete;
  RepeatProof& operator=(const RepeatProof&) = delete;

  // Starts the run of the next line: true with its process to wait for (child(), held to
  // limitMs()), false once the proof is done. A line that the file read as data settles needs
  // no process, and is taken at once.
  bool Next();
  ChildProcess& child() { return *child_; }
  DWORD limitMs() const { return run_.timeoutMs; }
  // The process of the line under way has ended so: takes what it found.
  void Take(ChildProcess::Ending ending);
  // The finding with the line that repeats it, or with the words that none did.
  CheckResult Result() const;
  // Whether the finding's own line, of its call alone, gave it again in a process that ended on
  // its own; with that line's run in *run. Only such a finding lies in one call, which another
  // parameter can be tried in.
  bool AloneRepeated(ValidateOptions* run) const;

 private:
  enum class Kind { Alone, Calls, Function, Check };
  enum class Outcome { NotRun, Passes, Otherwise, CannotRun, Repeats };
  struct Line {
    std::string text;
    Kind kind;
    uint32_t calls;  // Alone, Calls: the calls in a row
    Outcome outcome = Outcome::NotRun;
  };
  void TakeOwnRun(const ValidateOptions& options, const Check& check);
  void Judge(const CheckResult& again, const std::string& againLabel);
  std::string Tried(size_t count) const;
  std::string What(const Line& line) const;

  const Check& check_;
  CheckResult found_;
  std::string foundLabel_;  // the name the finding gives the parameter of its check's last call
  std::string function_;    // the function of a line narrowed to one call
  std::vector<Line> lines_;
  size_t next_ = 0;
  bool proven_ = false;
  ValidateOptions run_;  // the line under way's
  std::unique_ptr<ChildProcess> child_;
  ValidateOptions aloneRun_;  // the first line's run, once its process has ended on its own
  bool aloneEnded_ = false;
};

// A proof run to its end, one process at a time.
CheckResult Proven(RepeatProof& proof);

// Whether a result is a finding, whose repeat line a proof must settle.
bool IsFinding(const CheckResult& result);

}  // namespace cvhost
