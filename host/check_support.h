// What the validator's checks share: the plug-in loaded into a host of the check's own, the
// parameters every function is called with (generated from the seed, and the author's own),
// and the words that tell how to repeat a call with cvhost call.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "emulated_host.h"
#include "plugin_threads.h"
#include "printable.h"
#include "validator.h"

namespace cvhost {

struct Parameter {
  std::string bytes;
  std::string label;    // how a message names it: "\"250\" (3 bytes)", "every byte 0x00 to 0xFF"
  uint32_t number = 0;  // its place in the run's list, from 1
  bool own = false;     // the user's (--param, --param-file), not generated
  std::string file;     // for one of --param-file: the file
  uint64_t hash = 0;    // of the bytes, for the seeds of its calls (CallSeed)
};

// Empty; digits; numbers (every whole number from -1 to 100, the edges of 8, 16, 32 and 64
// bits with and without a sign, and the forms a number takes in text: leading zeros, signs,
// blanks, a decimal point, an exponent); text; each byte value alone; every byte value in one;
// long ones up to 64 KiB; random ones from the seed; then the author's own. The quick level
// takes a few of each kind, the thorough one many more random ones. The same seed and level
// give the same list; --parameter takes one of it.
std::vector<Parameter> ValidationParameters(const ValidateOptions& options);

// How many parameters the run of these options has before --parameter takes one.
size_t ParameterCount(ValidateOptions options);

// A nonzero 16-bit code other than -108, from the seed.
int16_t RandomFailureCode(uint64_t seed);

// The seed of everything random about one call (the block's noise, a code the host fails with):
// from the run's seed, the function and the parameter's bytes alone, so that a repeat of that
// one call is the same call.
uint64_t CallSeed(uint64_t seed, uint32_t index, const Parameter& parameter);

// The seeds of the thorough level's rounds: the run's own first, then ones derived from it.
constexpr unsigned kThoroughRounds = 3;
uint64_t RoundSeed(uint64_t seed, unsigned round);

// Where a failing parameter is saved for the repeat line: DIR\CHECK-SEED-NUMBER.bin.
std::string SavedParameterPath(const ValidateOptions& options, const std::string& check,
                               uint32_t number);

// Where MakeCall marks the parameter of each call before it makes it, for a check's parent to
// save the one that failed (ParameterMark is the child record's).
void SetParameterMark(ParameterMark* mark);

// The handles of a call: the parameter's is made first.
constexpr int kParameterHandle = 1;
constexpr int kResultHandle = 2;

// How long a check waits, after its last call, for the threads its calls started to end: what
// such a thread does in that time counts, whichever the check.
constexpr DWORD kThreadGraceMs = 2000;

// The plug-in in a host of the check's own, initialised as a host does it.
struct LoadedPlugin {
  LoadedPlugin() = default;
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;
  // Waits for the threads first, unless WaitForThreads did.
  ~LoadedPlugin();
  // The threads the calls started that still run after up to kThreadGraceMs.
  std::vector<PluginThread> WaitForThreads();

  std::unique_ptr<EmulatedHost> host;
  uint32_t threadMark = 0;  // the threads seen from here on are the calls'
  bool waitedForThreads = false;
  std::vector<std::string> names;  // every registered function, in index order
  std::vector<uint32_t> selected;  // the indices the options ask to call
  int32_t initReply = 0;
  bool initialised = false;      // CallInit was made
  EntryRegisters initRegisters;  // what it left in the registers
};

// Loads the plug-in for a check; on failure answers false with the check's result. With
// initialise, also makes the host's CallInit, and fails the check (skipped) when the plug-in
// refuses the host's version, since no host would call it then. With guardCheck, every call
// from CallInit on ends with a look at the host's inaccessible pages (EmulatedHost's
// SetGuardCheck); memory-bounds asks for it.
bool LoadForCheck(const ValidateOptions& options, bool initialise, LoadedPlugin* plugin,
                  CheckResult* failure, bool guardCheck = false);

// The command line that makes the check's calls of one function with one parameter again:
// "cvhost call --check NAME --seed S PLUGIN FUNCTION TEXT", the parameter as a text where a
// command line carries it, else as the file it was read from or saved to, else by its number
// in the run's list. With calls, the call made so many times in a row.
std::string RepeatCommand(const ValidateOptions& options, const std::string& function,
                          const Parameter& parameter, uint32_t calls = 0);
// The command line that runs the whole check again, for a failure of no one call.
std::string RepeatCheckCommand(const ValidateOptions& options, const std::string& check);

// An argument as cmd.exe, PowerShell and a POSIX shell all carry it to a C program's argv, as
// it is or in double quotes; "" when no one form does that (a quote, $, `, %, !, a byte that is
// no printable ASCII character, two backslashes in a row or one at the end, more than 200
// characters, the empty text).
std::string ShellWord(const std::string& argument);

// An argument as a Windows command line carries it to a C program's argv: for cmd.exe.
std::string QuoteArgument(const std::string& argument);

// "byte 30 of the call block (0x23 to 0x22)" for the first byte that differs, outside the bytes
// from allowedFrom to allowedTo (excluded) that the call may write; "" when none does.
std::string ChangedByte(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                        size_t allowedFrom = 0, size_t allowedTo = 0);

template <typename T>
void PutField(uint8_t* block, size_t offset, T value) {
  std::memcpy(block + offset, &value, sizeof value);
}

// What the host does around the calls of a check.
struct Condition {
  std::string words;  // "on a plain host", ...
  // The call's handles and block become inaccessible as soon as it returns, so that whatever
  // touches them afterwards faults.
  bool endMemoryOnReturn = false;
  // The calls in a row that a repeat of one call makes: 2 for a fault that the call after the
  // failing one shows.
  uint32_t repeatCalls = 1;
};
extern const Condition kPlainHost;

// One call and what came of it, kept after the host has released the handles.
struct CallRecord {
  std::vector<uint8_t> blockBefore;
  std::vector<uint8_t> blockAfter;
  std::string changedBeforeBlock;  // the host's memory in front of the block
  EntryRegisters registers;
  std::string answer;
  std::string parameterAfter;
  std::string changedPointer;  // a handle's pointer the plug-in changed
  std::vector<HostEvent> log;
  std::string where;  // "in the call of function 0 ..., on a plain host; repeat with: ..."
};

// "in the call of function 0 "Name" with PARAMETER, CONDITION (...); repeat with: ...".
std::string Where(const ValidateOptions& options, const LoadedPlugin& plugin, uint32_t index,
                  const Parameter& parameter, const Condition& condition);

// Calls function index with parameter in a block of this noise; the result handle starts as
// earlierAnswer. A host without memory for the handles fails as the host's failure.
CallRecord MakeCall(const ValidateOptions& options, LoadedPlugin& plugin, uint32_t index,
                    const Parameter& parameter, const Condition& condition,
                    const std::string& earlierAnswer, uint64_t noiseSeed);

// Readies the host for the call of function index with the parameter, whose seed is callSeed,
// and answers the condition it makes.
using Prepare = std::function<Condition(EmulatedHost& host, uint64_t callSeed)>;
// The same condition for every call, the host readied by ready (if any) before each.
Prepare Always(const Condition& condition,
               const std::function<void(EmulatedHost&)>& ready = nullptr);
// What a call broke, in words, or "" for nothing.
using Judge = std::function<std::string(const CallRecord& record, uint32_t index,
                                        const Parameter& parameter)>;

// Calls every selected function with every parameter (each so many times in a row as --calls
// asks): prepare readies the host before each call, judge says what the call broke. The first
// break fails the check. With loaded, the plug-in the caller has loaded and initialised
// already.
CheckResult EveryCall(const ValidateOptions& options, const Prepare& prepare, const Judge& judge,
                      const std::string& earlierAnswer = std::string(),
                      LoadedPlugin* loaded = nullptr);

}  // namespace cvhost
