/*
 * Makes the calls that checks judge and turns what they show into results. EveryCall walks the
 * selected functions, the parameters and the repeats; for each call it asks the check's Prepare
 * for a condition, has MakeCall fill a CallRecord, and judges the record. The first Broken that
 * isn't empty ends the walk as a failure carrying both words and a Finding. The LoadedPlugin is
 * shared by all calls of a walk: it holds the host and the balanced return that later calls are
 * described against.
 */
#include "checks/check_support.h"

#include <algorithm>
#include <cstdio>

#include "emulation/fault_report.h"

namespace cvhost {

// Tells the first changed byte outside the half-open range allowedFrom to allowedTo, or "" for
// none. A range of 8 to 16 excuses bytes 8 to 15, not 16. Only the length both blocks have is
// compared.
std::string ChangedByte(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                        size_t allowedFrom, size_t allowedTo) {
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (before[i] == after[i] || (i >= allowedFrom && i < allowedTo)) continue;
    // Even a ten-digit index makes 48 characters, so the text is never cut.
    char text[64];
    std::snprintf(text, sizeof text, "byte %u of the call block (0x%02x to 0x%02x)",
                  static_cast<unsigned>(i), before[i], after[i]);
    return text;
  }
  return std::string();
}

const Condition kPlainHost = {"on a plain host"};

// ConventionBrokenIn cuts this text at " (handle #1", so a change of that wording must be made
// there too.
std::string Where(const ValidateOptions& options, const LoadedPlugin& plugin, uint32_t index,
                  const Parameter& parameter, const Condition& condition) {
  // A condition may need more calls than the run makes: with 1 in the options and 3 in the
  // condition, the command repeats 3.
  const uint32_t calls = std::max(options.callsPerParameter, condition.repeatCalls);
  std::string where;
  where.reserve(512);
  where.append("in the call of function ")
      .append(std::to_string(index))
      .append(" \"")
      .append(Printable(plugin.names[index]))
      .append("\" with ")
      .append(parameter.label)
      .append(", ")
      .append(condition.words)
      .append(" (handle #1 is the parameter, #2 the answer); repeat with: ")
      .append(RepeatCommand(options, plugin.names[index], parameter, calls));
  return where;
}

// Makes one call and copies all that a judge may ask about into the record, so that judging needs
// nothing of the block or handles, which the next call renews.
CallRecord MakeCall(const ValidateOptions& options, LoadedPlugin& plugin, uint32_t index,
                    const Parameter& parameter, const Condition& condition,
                    const std::string& earlierAnswer, uint64_t noiseSeed) {
  EmulatedHost& host = *plugin.host;
  CallRecord record;
  record.where = Where(options, plugin, index, parameter, condition);
  record.index = index;
  record.parameterNumber = parameter.number;
  record.parameterSeed = options.seed;
  record.condition = condition.words;
  host.ReleaseHandles();
  host.OpenBlock();
  SetCallNote(record.where);
  SetCallFacts(Phase::Call, kCallExternal, index, condition.words);
  // The parameter's handle is made before the answer's, the order in which Where numbers them for
  // the reader.
  HostHandle parameterHandle = host.NewHandle(parameter.bytes);
  HostHandle result = host.NewHandle(earlierAnswer);
  if (parameterHandle == nullptr || result == nullptr) {
    host.NoMemoryLeft("the handles of a call (" + std::to_string(parameter.bytes.size()) +
                      " bytes of parameter and " + std::to_string(earlierAnswer.size()) +
                      " of answer)");
  }
  MarkParameter(parameter, options.seed);
  host.PrepareBlock(kCallExternal, noiseSeed);
  PutField(host.Block(), kOffsetFunctionIndex, index);
  PutField(host.Block(), kOffsetParameter, parameterHandle);
  PutField(host.Block(), kOffsetResult, result);
  // Copied after the three fields are written, so that a difference from blockAfter arose during
  // the call and not while it was set up.
  record.blockBefore.assign(host.Block(), host.Block() + kBlockSize);
  host.ClearLog();
  record.registers = host.Call();
  SetCallNote("");
  record.blockAfter.assign(host.Block(), host.Block() + kBlockSize);
  record.changedBeforeBlock = host.ChangedBeforeBlock();
  record.changedPointer = host.ChangedHandlePointer();
  record.answer = host.Contents(result);
  record.parameterAfter = host.Contents(parameterHandle);
  record.log = host.Log();
  record.processChanges = host.CallChangedProcess();
  // Must stay after the copies above: it releases the handles and closes the block they were read
  // from. Otherwise both last until the next MakeCall.
  if (condition.endMemoryOnReturn) {
    host.SetEndReleasedData(true);
    host.ReleaseHandles();
    host.CloseBlock();
  }
  return record;
}

Finding FindingOf(const CallRecord& record, const Broken& broken) {
  Finding finding;
  finding.rule = broken.rule;
  finding.detail = broken.detail;
  finding.phase = Phase::Call;
  finding.callKind = kCallExternal;
  finding.function = record.index;
  finding.condition = record.condition;
  finding.parameterNumber = record.parameterNumber;
  // The seed is kept only for a parameter with a number other than 0.
  finding.parameterSeed = record.parameterNumber != 0 ? record.parameterSeed : 0;
  return finding;
}

CheckResult FailedCall(const Broken& broken, const CallRecord& record) {
  return CheckResult::Fail(broken.words + ", " + record.where).Found(FindingOf(record, broken));
}

// The description is built before this call can become the balanced return, so a call is never
// compared with itself.
Broken ConventionBrokenIn(const CallRecord& record, LoadedPlugin& plugin) {
  const Broken broken = {DescribeBrokenConvention(record.registers, plugin.balancedReturn),
                         Rule::CallingConvention,
                         ConventionDetail(record.registers, plugin.balancedReturn)};
  // Keeps the place of the first call that left the stack level, without its handle note and
  // repeat command.
  if (record.registers.stackDelta == 0 && plugin.balancedReturn.empty()) {
    plugin.balancedReturn = record.where.substr(0, record.where.find(" (handle #1"));
  }
  return broken;
}

// Passes when CallInit did not complete, as there are then no registers of it to judge.
CheckResult InitConventionBroken(const ValidateOptions& options, const LoadedPlugin& plugin) {
  if (!plugin.initialised) return CheckResult::Pass();
  const std::string broken = DescribeBrokenConvention(plugin.initRegisters);
  if (broken.empty()) return CheckResult::Pass();
  Finding finding;
  finding.rule = Rule::CallingConvention;
  finding.phase = Phase::Init;
  finding.detail = ConventionDetail(plugin.initRegisters);
  return CheckResult::Fail(broken + ", in CallInit, announcing host interface version " +
                           std::to_string(options.hostVersion) +
                           "; repeat with: " + RepeatCheckCommand(options, options.checkName))
      .Found(finding);
}

// Both arguments are captured by copy, so the Prepare may outlive them. An empty ready is allowed;
// otherwise it runs before each call.
Prepare Always(const Condition& condition, const std::function<void(EmulatedHost&)>& ready) {
  return [condition, ready](EmulatedHost& host, uint64_t) {
    if (ready) ready(host);
    return condition;
  };
}

// With loaded null, the plug-in is loaded here and dropped on return. A caller that passes its own
// must have loaded it already, and can go on using it afterwards, as ProcessStateCheck does for
// the unload.
CheckResult EveryCall(const ValidateOptions& options, const Prepare& prepare, const Judge& judge,
                      const std::string& earlierAnswer, LoadedPlugin* loaded) {
  LoadedPlugin own;
  LoadedPlugin& plugin = loaded != nullptr ? *loaded : own;
  CheckResult failure;
  if (loaded == nullptr && !LoadForCheck(options, true, &plugin, &failure)) return failure;
  const std::vector<Parameter> parameters = ValidationParameters(options);
  for (uint32_t index : plugin.selected) {
    for (const Parameter& parameter : parameters) {
      // Prepare sees the same seed for every repeat, while the block's noise moves on: seed 100
      // with three calls gives noise 100, 101 and 102.
      const uint64_t seed = CallSeed(options.seed, index, parameter);
      for (uint32_t call = 0; call < options.callsPerParameter; ++call) {
        const Condition condition = prepare(*plugin.host, seed);
        const CallRecord record =
            MakeCall(options, plugin, index, parameter, condition, earlierAnswer, seed + call);
        Broken broken = ConventionBrokenIn(record, plugin);
        // The check's own judge, which may be empty, is asked only about a call that kept the
        // calling convention.
        if (broken.empty() && judge) broken = judge(record, index, parameter);
        if (!broken.empty()) return FailedCall(broken, record);
      }
    }
  }
  return CheckResult::Pass();
}

}  // namespace cvhost
