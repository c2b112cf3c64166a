// What the plug-in must take without a fault though it serves none of it: function indices
// beyond the ones it registers, and call kinds the host does not define (6 to 255; the host's
// own kinds 1, 2, 4 and 5 mean things this host does not know, and are left alone). Each such
// call keeps the calling convention and leaves the block, the memory before it and the
// parameter as they were; a call of an unknown kind calls none of the host's routines either.
#include "checks/check_support.h"
#include "checks/registry.h"
#include "emulation/fault_report.h"

namespace cvhost {

namespace {

constexpr uint8_t kFirstUndefinedCallKind = 6;
constexpr char kUnknownParameter[] = "250";

// Makes one call that the plug-in must ignore, of kind, with the fields of an external call of
// function index (its parameter "250") or, without withFields, noise in them; answers what the
// call broke, in words, or "" for nothing. A call of a kind the plug-in does not serve calls no
// host routine either (routinesForbidden). balancedIn names a call that returned with its
// argument removed, if one did.
Broken IgnoredCall(EmulatedHost& host, uint8_t kind, bool withFields, uint32_t index,
                   uint64_t noiseSeed, bool routinesForbidden, const std::string& balancedIn) {
  host.ReleaseHandles();
  host.PrepareBlock(kind, noiseSeed);
  HostHandle parameter = nullptr;
  if (withFields) {
    parameter = host.NewHandle(kUnknownParameter);
    HostHandle result = host.NewHandle("");
    if (parameter == nullptr || result == nullptr) host.NoMemoryLeft("two small handles");
    PutField(host.Block(), kOffsetFunctionIndex, index);
    PutField(host.Block(), kOffsetParameter, parameter);
    PutField(host.Block(), kOffsetResult, result);
  }
  const std::vector<uint8_t> before(host.Block(), host.Block() + kBlockSize);
  host.ClearLog();
  const EntryRegisters registers = host.Call();
  SetCallNote("");
  const std::string convention = DescribeBrokenConvention(registers, balancedIn);
  if (!convention.empty()) {
    return {convention, Rule::CallingConvention, ConventionDetail(registers, balancedIn)};
  }
  const std::vector<uint8_t> after(host.Block(), host.Block() + kBlockSize);
  const std::string changed = ChangedByte(before, after);
  if (!changed.empty()) {
    return {"changed " + changed + ": a call it ignores writes nothing", Rule::BlockChanged,
            changed.substr(0, changed.find(" of the call block"))};
  }
  const std::string front = host.ChangedBeforeBlock();
  if (!front.empty()) {
    return {"changed " + front + ", which is the host's memory", Rule::BeforeBlockChanged, ""};
  }
  if (parameter != nullptr && host.Contents(parameter) != kUnknownParameter) {
    return {"changed the parameter (handle #1): a call it ignores writes nothing",
            Rule::ParameterChanged, ""};
  }
  if (routinesForbidden && !host.Log().empty()) {
    return {"called " + EmulatedHost::Describe(host.Log().front()) +
                ": a call of a kind it does not serve is ignored, without calling the host",
            Rule::IgnoredCallUsedHost, ""};
  }
  return Broken();
}

// The finding of an ignored call of kind (of function index, for an external call).
Finding IgnoredCallFinding(const Broken& broken, uint32_t kind, uint32_t index) {
  Finding finding;
  finding.rule = broken.rule;
  finding.detail = broken.detail;
  finding.phase = Phase::Call;
  finding.callKind = kind;
  finding.function = kind == kCallExternal ? index : 0;
  return finding;
}

CheckResult UnknownIndex(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, true, &plugin, &failure)) return failure;
  const auto count = static_cast<uint32_t>(plugin.names.size());
  for (uint32_t index : {count, count + 1, count + 2, count + 0x100, count + 0x10000, 0x7FFFFFFFu,
                         0x80000000u, 0x80000000u + count, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    const std::string where = "in a call of function " + std::to_string(index) + ", beyond the " +
                              std::to_string(count) +
                              " the plug-in registers, with the parameter \"250\"";
    SetCallNote(where);
    SetCallFacts(Phase::Call, kCallExternal, index);
    const Broken broke = IgnoredCall(*plugin.host, kCallExternal, true, index, options.seed + index,
                                     false, plugin.balancedReturn);
    if (!broke.empty()) {
      return CheckResult::Fail(broke.words + ", " + where)
          .Found(IgnoredCallFinding(broke, kCallExternal, index));
    }
  }
  return CheckResult::Pass();
}

CheckResult UnknownCallKinds(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, true, &plugin, &failure)) return failure;
  const auto count = static_cast<uint32_t>(plugin.names.size());
  // Each kind twice: every field but the kind and the host's routines holding noise; then with
  // the fields of an external call of a registered function, so that a plug-in that takes
  // the kind for an external call does what that call does.
  for (int asCall = 0; asCall < 2; ++asCall) {
    for (unsigned kind = kFirstUndefinedCallKind; kind <= 255; ++kind) {
      const uint32_t index = count > 0 ? kind % count : 0;
      const std::string where =
          "in a call of kind " + std::to_string(kind) + ", which the host does not define, " +
          (asCall ? "with the other fields of an external call of function " +
                        std::to_string(index) + " with the parameter \"250\""
                  : std::string("every field but the kind and the host's routines holding noise"));
      SetCallNote(where);
      SetCallFacts(Phase::Call, kind, 0,
                   asCall ? "with the other fields of an external call"
                          : "every field but the kind and the host's routines holding noise");
      const Broken broke =
          IgnoredCall(*plugin.host, static_cast<uint8_t>(kind), asCall != 0, index,
                      options.seed + kind + 256 * asCall, true, plugin.balancedReturn);
      if (!broke.empty()) {
        Finding finding = IgnoredCallFinding(broke, kind, index);
        finding.condition = asCall ? "with the other fields of an external call"
                                   : "every field but the kind and the host's routines holding "
                                     "noise";
        return CheckResult::Fail(broke.words + ", " + where).Found(finding);
      }
    }
  }
  return CheckResult::Pass();
}

}  // namespace

std::vector<Check> UnknownCallChecks() {
  return {
      {"unknown-index",
       "a function index beyond the registered ones is ignored, keeping the convention and the "
       "block",
       "A call of a function number beyond the registered ones (up to 4294967295, numbers with the "
       "top bit set too) is ignored: it keeps the calling convention and writes nothing in the "
       "block or the parameter.",
       "external calls of ten unregistered indices, from the first after the registered ones to "
       "4294967295, each with the parameter \"250\"",
       UnknownIndex, 0},
      {"unknown-call-kinds",
       "call kinds 6 to 255, which the host does not define, are ignored: no routine, no write",
       "Calls of kinds 6 to 255, which the host does not define, are ignored. Each kind is sent "
       "once with noise in every other field, and once with the fields of an external call of a "
       "registered function, so that a plug-in that takes the kind for an external call does what "
       "that call does. Such a call calls no host routine, writes nothing in the block or a handle "
       "and keeps the calling convention: serve kinds 0 and 3, and look at no other field for the "
       "others.",
       "each of the kinds 6 to 255 twice, 500 calls: with noise in the other fields, then with "
       "an external call's fields and the parameter \"250\"",
       UnknownCallKinds, 0},
  };
}

}  // namespace cvhost
