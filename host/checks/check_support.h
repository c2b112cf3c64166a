// What the validator's checks share: a call of the plug-in made as a check makes it, under a
// host condition, and what came of it; every registered function called with every parameter.
// The plug-in loaded for a check, the parameters and the repeat lines have files of their own.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "checks/check.h"
#include "checks/loaded_plugin.h"
#include "checks/parameters.h"
#include "checks/repeat_lines.h"
#include "emulation/emulated_host.h"
#include "file/printable.h"

namespace cvhost {

// The handles of a call: the parameter's is made first.
constexpr int kParameterHandle = 1;
constexpr int kResultHandle = 2;

// "byte 30 of the call block (0x23 to 0x22)" for the first byte that differs, outside the bytes
// from allowedFrom to allowedTo (excluded) that the call may write; "" when none does.
std::string ChangedByte(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                        size_t allowedFrom = 0, size_t allowedTo = 0);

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
  // What the call left changed of the host's process, when the host looks (process-state).
  std::vector<StateChange> processChanges;
  std::string where;  // "in the call of function 0 ..., on a plain host; repeat with: ..."
  // The call as data: the function, the parameter by its place in the run's list (0 for one of
  // the check's own) and that list's seed, the host condition.
  uint32_t index = 0;
  uint32_t parameterNumber = 0;
  uint64_t parameterSeed = 0;
  std::string condition;
};

// What a call broke: in words ("" for nothing), and as a finding's rule and particulars.
struct Broken {
  std::string words;
  Rule rule = Rule::None;
  std::string detail;
  bool empty() const { return words.empty(); }
};

// The finding of what the call broke, with the call as data.
Finding FindingOf(const CallRecord& record, const Broken& broken);
// The check's failure: what the call broke, where, and how to repeat it.
CheckResult FailedCall(const Broken& broken, const CallRecord& record);

// "in the call of function 0 "Name" with PARAMETER, CONDITION (...); repeat with: ...".
std::string Where(const ValidateOptions& options, const LoadedPlugin& plugin, uint32_t index,
                  const Parameter& parameter, const Condition& condition);

// Calls function index with parameter in a block of this noise; the result handle starts as
// earlierAnswer. A host without memory for the handles fails as the host's failure.
CallRecord MakeCall(const ValidateOptions& options, LoadedPlugin& plugin, uint32_t index,
                    const Parameter& parameter, const Condition& condition,
                    const std::string& earlierAnswer, uint64_t noiseSeed);

// What the call broke of the calling convention, or nothing; a call that kept it is
// remembered in plugin, for the words of a later one that did not.
Broken ConventionBrokenIn(const CallRecord& record, LoadedPlugin& plugin);

// What CallInit broke of the calling convention, as a check's failure with its repeat line;
// a pass when it kept it, or when plugin made no CallInit.
CheckResult InitConventionBroken(const ValidateOptions& options, const LoadedPlugin& plugin);

// Readies the host for the call of function index with the parameter, whose seed is callSeed,
// and answers the condition it makes.
using Prepare = std::function<Condition(EmulatedHost& host, uint64_t callSeed)>;
// The same condition for every call, the host readied by ready (if any) before each.
Prepare Always(const Condition& condition,
               const std::function<void(EmulatedHost&)>& ready = nullptr);
// What a call broke, or nothing.
using Judge =
    std::function<Broken(const CallRecord& record, uint32_t index, const Parameter& parameter)>;

// Calls every selected function with every parameter (each so many times in a row as --calls
// asks): prepare readies the host before each call, judge says what the call broke. The first
// break fails the check; a call that breaks the calling convention fails it whatever the
// judge, since the host relies on the convention on every path (CallInit's is
// calling-convention's). With loaded, the plug-in the caller has loaded and initialised
// already.
CheckResult EveryCall(const ValidateOptions& options, const Prepare& prepare, const Judge& judge,
                      const std::string& earlierAnswer = std::string(),
                      LoadedPlugin* loaded = nullptr);

}  // namespace cvhost
