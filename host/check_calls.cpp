// Every registered function (or those --functions names), called with every parameter under
// one host condition a check: each check looks for one way of breaking the host's rules. A
// fault during any call (an access outside a handle or the block, a pointer into a place the
// host has moved the data from, a crash) fails the check that made the call with the host's
// fault line, which names the call and how to repeat it.
#include <cstdio>
#include <functional>

#include "check_support.h"
#include "checks.h"
#include "fault_report.h"

namespace cvhost {

namespace {

// What the host gives the result handle to start with in the failed-resize check: an earlier
// answer of this many noise bytes, which a plug-in must leave as it is.
constexpr size_t kEarlierAnswerBytes = 64;

struct Condition {
  std::string words;        // "on a plain host", ...
  std::string callOptions;  // the cvhost call options that make the same host
};

// One call and what came of it, kept after the host has freed the handles.
struct CallRecord {
  std::vector<uint8_t> blockBefore;
  std::vector<uint8_t> blockAfter;
  EntryRegisters registers;
  std::string answer;
  std::vector<HostEvent> log;
  std::string where;  // "in the call of function 0 ..., on a plain host; repeat with: ..."
};

// The answer's handle: the parameter's is made first.
constexpr int kResultHandle = 2;

std::string Where(const ValidateOptions& options, const LoadedPlugin& plugin, uint32_t index,
                  const Parameter& parameter, const Condition& condition) {
  return "in the call of function " + std::to_string(index) + " \"" +
         Printable(plugin.names[index]) + "\" with " + parameter.label + ", " + condition.words +
         " (handle #1 is the parameter, #2 the answer); repeat with: " +
         RepeatCommand(options, condition.callOptions, plugin.names[index], parameter);
}

// Calls function index with parameter; the result handle starts as earlierAnswer.
CallRecord MakeCall(const ValidateOptions& options, LoadedPlugin& plugin, uint32_t index,
                    const Parameter& parameter, const Condition& condition,
                    const std::string& earlierAnswer, uint64_t noiseSeed) {
  EmulatedHost& host = *plugin.host;
  CallRecord record;
  record.where = Where(options, plugin, index, parameter, condition);
  host.ReleaseHandles();
  HostHandle parameterHandle = host.NewHandle(parameter.bytes);
  HostHandle result = host.NewHandle(earlierAnswer);
  host.PrepareBlock(kCallExternal, noiseSeed);
  PutField(host.Block(), kOffsetFunctionIndex, index);
  PutField(host.Block(), kOffsetParameter, parameterHandle);
  PutField(host.Block(), kOffsetResult, result);
  record.blockBefore.assign(host.Block(), host.Block() + kBlockSize);
  host.ClearLog();
  SetCallNote(record.where);
  record.registers = host.Call();
  SetCallNote("");
  record.blockAfter.assign(host.Block(), host.Block() + kBlockSize);
  record.answer = host.Contents(result);
  record.log = host.Log();
  return record;
}

using Judge = std::function<std::string(const CallRecord& record, uint32_t index,
                                        const Parameter& parameter)>;

// Calls every selected function with every parameter: prepare readies the host before each
// call, judge says what the call broke ("" for nothing). The first break fails the check.
CheckResult EveryCall(const ValidateOptions& options, const Condition& condition,
                      const std::function<void(EmulatedHost&)>& prepare, const Judge& judge,
                      const std::string& earlierAnswer = std::string(),
                      LoadedPlugin* loaded = nullptr) {
  LoadedPlugin own;
  LoadedPlugin& plugin = loaded != nullptr ? *loaded : own;
  CheckResult failure;
  if (loaded == nullptr && !LoadForCheck(options, true, &plugin, &failure)) return failure;
  const std::vector<Parameter> parameters = ValidationParameters(options);
  uint64_t calls = 0;
  for (uint32_t index : plugin.selected) {
    for (const Parameter& parameter : parameters) {
      if (prepare) prepare(*plugin.host);
      const CallRecord record = MakeCall(options, plugin, index, parameter, condition,
                                         earlierAnswer, options.seed + ++calls);
      const std::string broken = judge ? judge(record, index, parameter) : std::string();
      if (!broken.empty()) return CheckResult::Fail(broken + ", " + record.where);
    }
  }
  return CheckResult::Pass();
}

const Condition kPlainHost = {"on a plain host", ""};

CheckResult MemoryBounds(const ValidateOptions& options) {
  return EveryCall(options, kPlainHost, nullptr, nullptr);
}

// Which bytes of the answer still hold what the host's resize put there.
std::vector<size_t> Unwritten(const EmulatedHost& host, const std::string& answer) {
  std::vector<size_t> left;
  for (size_t i = 0; i < answer.size(); ++i) {
    if (static_cast<uint8_t>(answer[i]) == host.GrownByte(i)) left.push_back(i);
  }
  return left;
}

// Whether the log holds a resize of the answer that worked, with memoryError saying so.
bool ResizedTheAnswer(const std::vector<HostEvent>& log) {
  for (size_t i = 0; i + 1 < log.size(); ++i) {
    if (log[i].routine == Routine::ResizeHandle && log[i].handle == kResultHandle &&
        log[i].answer == 0 && log[i + 1].routine == Routine::MemoryError &&
        log[i + 1].answer == 0) {
      return true;
    }
  }
  return false;
}

CheckResult AnswerWritten(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, true, &plugin, &failure)) return failure;
  EmulatedHost& host = *plugin.host;
  const uint64_t fill = options.seed | 1;
  host.FillGrownBytes(fill);
  const Judge judge = [&](const CallRecord& record, uint32_t index,
                          const Parameter& parameter) -> std::string {
    if (record.answer.empty() || !ResizedTheAnswer(record.log)) return std::string();
    std::vector<size_t> left = Unwritten(host, record.answer);
    if (left.empty()) return std::string();
    // A byte written may equal the host's by chance. Called again with every byte the host
    // puts there another, a byte the plug-in wrote can equal the host's at most once, and one
    // it never wrote equals it both times.
    host.FillGrownBytes(fill, true);
    const CallRecord again = MakeCall(options, plugin, index, parameter, kPlainHost, "", 1);
    const std::vector<size_t> leftAgain = Unwritten(host, again.answer);
    host.FillGrownBytes(fill);
    std::vector<size_t> both;
    for (size_t i : left) {
      for (size_t j : leftAgain) {
        if (i == j && again.answer.size() == record.answer.size()) both.push_back(i);
      }
    }
    if (both.empty()) return std::string();
    const std::string size =
        std::to_string(record.answer.size()) + (record.answer.size() == 1 ? " byte" : " bytes");
    if (both.size() == record.answer.size()) {
      return "resized the answer (handle #2) to " + size +
             ", memoryError answered 0, and the plug-in wrote none of it: memoryError's "
             "code is its answer's low 16 bits only (the host's other 16 are not zero, and here "
             "are 0x5a5a), and a plug-in that reads more takes every resize for a failure";
    }
    return "resized the answer (handle #2) to " + size + ", memoryError answered 0, and " +
           std::to_string(both.size()) + " of them, from byte " + std::to_string(both.front()) +
           " on, were never written: the answer holds whatever the host left there";
  };
  return EveryCall(options, kPlainHost, nullptr, judge, std::string(), &plugin);
}

CheckResult FailedResize(const ValidateOptions& options) {
  std::string earlier(kEarlierAnswerBytes, '\0');
  for (size_t i = 0; i < earlier.size(); ++i) earlier[i] = static_cast<char>(0xA0 + i % 32);
  for (int16_t code : {kMemFullError, RandomFailureCode(options.seed)}) {
    const std::string codeText = std::to_string(code);
    const Condition condition = {"every resize failing with " + codeText +
                                     " (the result handle holding an earlier answer of " +
                                     std::to_string(kEarlierAnswerBytes) + " bytes)",
                                 "--fail-resize " + codeText};
    const Judge judge = [&](const CallRecord& record, uint32_t, const Parameter&) {
      if (record.answer == earlier) return std::string();
      return "wrote into the answer (handle #2) after its resize failed and memoryError "
             "answered " +
             codeText + ": on any code but 0 the answer must be left as it is";
    };
    const CheckResult result = EveryCall(
        options, condition, [code](EmulatedHost& host) { host.FailEveryResize(code); }, judge,
        earlier);
    if (result.verdict != Verdict::Passed) return result;
  }
  return CheckResult::Pass();
}

CheckResult ResizeMoves(const ValidateOptions& options) {
  return EveryCall(
      options, {"the host moving a handle's data on every resize", "--move"},
      [](EmulatedHost& host) { host.SetMoveOnResize(true); }, nullptr);
}

CheckResult SizeQueryMoves(const ValidateOptions& options) {
  return EveryCall(
      options, {"the host moving a handle's data whenever its size is asked", "--move-on-size"},
      [](EmulatedHost& host) { host.SetMoveOnSizeQuery(true); }, nullptr);
}

CheckResult NewBlock(const ValidateOptions& options) {
  return EveryCall(
      options,
      {"the host passing every call a new block and making the one before "
       "inaccessible (cvhost call makes one call; make two in a row to see it)",
       ""},
      [](EmulatedHost& host) { host.RenewBlock(); }, nullptr);
}

CheckResult BlockUnchanged(const ValidateOptions& options) {
  const Judge judge = [](const CallRecord& record, uint32_t, const Parameter&) {
    const std::string changed = ChangedByte(record.blockBefore, record.blockAfter);
    if (changed.empty()) return changed;
    return "changed " + changed + ": an external call reads the block and writes nothing in it";
  };
  return EveryCall(options, kPlainHost, nullptr, judge);
}

CheckResult CallingConvention(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  const bool loaded = LoadForCheck(options, true, &plugin, &failure);
  if (plugin.initialised) {
    const std::string broken = DescribeBrokenConvention(plugin.initRegisters);
    if (!broken.empty()) {
      return CheckResult::Fail(broken + ", in CallInit, announcing host interface version " +
                               std::to_string(options.hostVersion) + "; repeat with: cvhost call " +
                               QuoteArgument(options.plugin) + " and the name of any function");
    }
  }
  if (!loaded) return failure;
  const Judge judge = [](const CallRecord& record, uint32_t, const Parameter&) {
    return DescribeBrokenConvention(record.registers);
  };
  return EveryCall(options, kPlainHost, nullptr, judge, std::string(), &plugin);
}

}  // namespace

std::vector<Check> CallChecks() {
  return {
      {"memory-bounds",
       "each function reads and writes only within its handles' sizes and the block", MemoryBounds,
       0},
      {"answer-written",
       "an answer resized with success is written, every byte (memoryError is 16 bits)",
       AnswerWritten, 0},
      {"failed-resize", "nothing is written into the answer after its resize failed", FailedResize,
       0},
      {"resize-moves", "no pointer is kept across a resize that moved the data", ResizeMoves, 0},
      {"size-query-moves", "no pointer is kept across a size query that moved the data",
       SizeQueryMoves, 0},
      {"new-block", "no pointer to the block of an earlier call is kept", NewBlock, 0},
      {"block-unchanged", "an external call leaves every byte of the block as it was",
       BlockUnchanged, 0},
      {"calling-convention",
       "each call removes its argument and keeps EBX, ESI, EDI, EBP and the direction flag",
       CallingConvention, 0},
  };
}

}  // namespace cvhost
