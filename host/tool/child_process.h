// The process in which cvhost runs a plug-in's code for a command: cvhost started again with a
// verb for it (run-check, run-call, run-info), in a job that ends whatever the plug-in starts,
// with a record in shared memory through which the two talk. The parent holds each of the
// plug-in's calls (its load and unload too) to a time limit from outside, by the clock in the
// record, where no thread of the plug-in's can stop the watch. The plug-in's code runs in the
// child and can write the record: the parent reads it as it would a file from anyone, every
// length and value checked.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "checks/finding.h"
#include "checks/parameter_mark.h"
#include "emulation/call_clock.h"
#include "emulation/finding_facts.h"

namespace cvhost {

struct ChildRecord {
  uint32_t magic;
  uint32_t requestLength;  // the request's bytes follow the record
  volatile LONG running;   // the child has begun its work
  volatile LONG done;      // and has written its result
  CallClock clock;
  uint32_t exitCode;  // the child's outcome: its exit code as the command gives it
  uint32_t verdict;   // a check's verdict
  uint32_t peakMemoryKb;
  volatile LONG faultKind;  // for a fault's report: FaultKind
  ParameterMark parameter;
  CallFacts call;        // the call under way, as data
  FaultFacts fault;      // a fault's report, as data
  FindingFacts finding;  // the check's finding, as data, with its result
  volatile uint32_t messageLength;
  char message[16384];  // a fault's report, or the check's message
  char note[1024];      // the call under way
};

// The parent's side.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts "cvhost VERB NAME" with request in the record, suspended until it is in the job,
  // without a console. The child's standard output and error are output (none when it is null;
  // no input ever), and it inherits the handles in inherited.
  bool Start(const std::string& verb, const std::string& request, HANDLE output,
             const std::vector<HANDLE>& inherited, std::string* error);

  enum class Ending {
    Ended,        // the process ended on its own
    CallTooLong,  // a call of the plug-in did not return within the limit
    HostStuck,    // the host did no work for the plug-in for kHostLimitMs
    NeverBegan,   // the process did not begin its work within kStartLimitMs
    // The call clock in its record did not settle for the limit: the host's thread stopped in
    // the middle of an update (suspended), or something in the process wrote over the record.
    ClockBroken,
    // The host's thread stood suspended while the host had it, for the limit: a thread of the
    // plug-in's suspended it.
    HostSuspended,
    // The call clock in its record holds a time before its process began, or one still to come:
    // no host wrote it.
    ClockWrong,
  };
  // What ClockBroken is, in words, after limitMs.
  static std::string ClockBrokenWords(DWORD limitMs);
  // What HostSuspended is, in words, after limitMs.
  static std::string HostSuspendedWords(DWORD limitMs);
  // What ClockWrong is, in words.
  static std::string ClockWrongWords();
  // Waits for the process to end, holding each call of the plug-in to limitMs of the plug-in's
  // own time; a process that does not end so is ended, with everything in its job.
  Ending Wait(DWORD limitMs);
  // The same without waiting: false while the process runs within its limits; true once it has
  // ended, or has been ended for breaking them, with how in *ending.
  bool Poll(DWORD limitMs, Ending* ending);
  HANDLE process() const { return process_; }
  DWORD ExitCode() const;
  // Ends everything still running in the job.
  void EndJob();

  // What the record holds, read once and checked; once the process has ended, with the exit code
  // it ended with, which a finished result must have come with.
  struct Report {
    bool running = false;
    bool done = false;
    uint32_t exitCode = 0;
    uint32_t verdict = 0;
    uint64_t peakMemory = 0;
    uint32_t faultKind = 0;        // for a fault's report: FaultKind
    int64_t calls = 0;             // the plug-in's calls begun, its load and unload among them
    uint32_t parameterNumber = 0;  // the parameter of the last call (ParameterMark)
    uint64_t parameterSeed = 0;
    uint32_t callsSinceLoad = 0;  // the check's calls up to that one (ParameterMark)
    std::string message;          // a fault's report, or the child's result
    std::string broken;           // what makes the record no record the host wrote, or ""
    std::string note;
    // As data: the result's finding once done; before, a fault's report's, with the call it
    // happened in (none for a thread of the plug-in's) and that call's parameter.
    Finding finding;
    // The call under way, with its parameter, for a call that validate ends; its rule None.
    // callKnown is false when the record holds no call that a host wrote.
    Finding call;
    bool callKnown = false;
  };
  Report Read() const;
  // The same of any record.
  static Report ReadRecord(const ChildRecord& record);

  static constexpr DWORD kHostLimitMs = 120000;
  static constexpr DWORD kStartLimitMs = 60000;

 private:
  bool HostThreadSuspended() const;

  HANDLE mapping_ = nullptr;
  ChildRecord* record_ = nullptr;
  HANDLE job_ = nullptr;
  HANDLE process_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD started_ = 0;
  DWORD unsettledSince_ = 0;  // the tick of the first reading of the clock that did not settle
  bool unsettled_ = false;
  DWORD wrongSince_ = 0;  // the tick of the first reading of a clock with a time no host wrote
  bool wrong_ = false;
  bool begun_ = false;  // the record has said that the process began its work
};

// Keeps the processes that cvhost starts for a plug-in's code from opening object, a process or
// a thread of cvhost's own, for anything but waiting for it and asking about it: they run as
// the same user, whose processes may otherwise end, suspend or write into one another, and so
// start what no job of cvhost's holds. The object's owner is made the system where the system
// allows it (Wine does; Windows only to a process that may restore files), and otherwise loses
// the rights that an owner has without asking (Windows Vista on). False when the object keeps
// its rights.
bool ShieldFromChildren(HANDLE object, bool thread);

// A name for a child's record that no other process can know: "Local\\cvhost-VERB-" and 128
// random bits in hexadecimal, from the system's generator (or, where it has none, from clocks
// that change faster than a process could guess them).
std::string NewRecordName(const std::string& verb);
// A mapping of size bytes for a record under name, made now: null when something else already
// has that name, which would then see and write the record too.
HANDLE NewRecordMapping(const std::string& name, DWORD size);

// The child's side: the record the parent made under name, and its request; null when there is
// none. From then on the child's fault reports go into the record, its clock and call notes too.
ChildRecord* OpenChildRecord(const std::string& name, std::string* request);
// Ends the child's process with its result: suspends every other thread of the process, those
// of the plug-in's among them, writes the exit code, a check's verdict and message, then done,
// and ends the process at once, with FinishedExitCode, so that no code of the plug-in's (a
// thread, a handler, its DllMain at the process's end) runs once the result is written.
[[noreturn]] void FinishInChild(ChildRecord* record, uint32_t exitCode, uint32_t verdict,
                                const std::string& message, const Finding& finding = Finding());
// The writing alone: the message cut to what the record holds.
void WriteResult(ChildRecord* record, uint32_t exitCode, uint32_t verdict,
                 const std::string& message, const Finding& finding = Finding());
// The exit code of a process that FinishInChild ended with a result of exitCode: in a range of
// its own, which a process ended otherwise (by the plug-in's code, by a fault) does not give
// by chance. A result whose process ended with another came from no finish of the host's.
constexpr DWORD FinishedExitCode(uint32_t exitCode) { return 0x43560000u | (exitCode & 0xFFFFu); }

// A request as bytes, and back: numbers of 64 bits and texts with their length before them.
class Packer {
 public:
  Packer& Number(uint64_t value);
  Packer& Text(const std::string& text);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class Unpacker {
 public:
  explicit Unpacker(const std::string& bytes) : data_(bytes.data()), left_(bytes.size()) {}
  uint64_t Number();
  std::string Text();
  // Whether every value asked for was there.
  bool ok() const { return ok_; }

 private:
  const char* data_;
  size_t left_;
  bool ok_ = true;
};

// What an exit code the child's process ended with says, when it left no result.
std::string UnexpectedEnd(DWORD code);

}  // namespace cvhost
