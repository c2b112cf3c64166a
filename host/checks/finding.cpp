#include "checks/finding.h"

#include <cstring>

namespace cvhost {

namespace {

// A text field of a record: up to its first zero byte, which must lie within it, every byte
// before it printable ASCII.
bool TextOfField(const char* field, size_t capacity, const char* what, std::string* text,
                 std::string* broken) {
  const void* end = std::memchr(field, '\0', capacity);
  if (end == nullptr) {
    *broken = std::string("a finding's ") + what + " that does not end within its " +
              std::to_string(capacity) + " bytes";
    return false;
  }
  const size_t length = static_cast<const char*>(end) - field;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c < 0x20 || c > 0x7E) {
      *broken =
          std::string("a finding's ") + what + " with the byte " + std::to_string(c) + " in it";
      return false;
    }
  }
  text->assign(field, length);
  return true;
}

// The rules that only validate's watch of a check's process tells, which nothing places.
bool Unplaced(Rule rule) {
  return rule == Rule::ClockBroken || rule == Rule::ClockWrong || rule == Rule::HostSuspended ||
         rule == Rule::RecordBroken || rule == Rule::UnexpectedEnd;
}

// The same phase, and for a call the same call: an external one of the same function, or one of
// the same other kind.
bool SameCall(const Finding& a, const Finding& b) {
  if (a.phase != b.phase) return false;
  if (a.phase != Phase::Call) return true;
  return a.callKind == b.callKind && (!a.NamesFunction() || a.function == b.function);
}

// Whether the finding places its instruction: in the plug-in's image, or in another module
// called from a place in the plug-in's image.
bool PlacesInstruction(const Finding& f) {
  return f.Has(FaultFacts::kInPlugin) ||
         (f.Has(FaultFacts::kModule) && f.Has(FaultFacts::kCaller) && !f.module.empty());
}

bool SameInstruction(const Finding& a, const Finding& b) {
  if (a.Has(FaultFacts::kInPlugin) != b.Has(FaultFacts::kInPlugin) || a.offset != b.offset) {
    return false;
  }
  if (a.Has(FaultFacts::kInPlugin)) return true;
  return a.module == b.module && a.callerOffset == b.callerOffset;
}

bool SameNumber(const Finding& a, const Finding& b, uint32_t flag, uint32_t Finding::*number) {
  return a.Has(flag) == b.Has(flag) && (!a.Has(flag) || a.*number == b.*number);
}

}  // namespace

bool Finding::NamesFunction() const {
  return phase == Phase::Call && callKind == kExternalCallKind;
}

FindingFacts FactsOf(const Finding& finding) {
  FindingFacts facts = {};
  FaultFacts& fault = facts.fault;
  fault.rule = static_cast<uint32_t>(finding.rule);
  fault.access = static_cast<uint32_t>(finding.access);
  fault.flags = finding.flags & FaultFacts::kAll;
  fault.address = finding.address;
  fault.instruction = finding.instruction;
  fault.offset = finding.offset;
  fault.callerOffset = finding.callerOffset;
  fault.handle = finding.handle;
  fault.exception = finding.exception;
  PutFactText(fault.module, sizeof fault.module, finding.module.c_str());
  PutFactText(fault.detail, sizeof fault.detail, finding.detail.c_str());
  facts.call.phase = static_cast<uint32_t>(finding.phase);
  facts.call.callKind = finding.callKind;
  facts.call.function = finding.function;
  PutFactText(facts.call.condition, sizeof facts.call.condition, finding.condition.c_str());
  facts.parameterNumber = finding.parameterNumber;
  facts.parameterSeedLow = static_cast<uint32_t>(finding.parameterSeed);
  facts.parameterSeedHigh = static_cast<uint32_t>(finding.parameterSeed >> 32);
  return facts;
}

bool CallOfFacts(const CallFacts& facts, Finding* finding, std::string* broken) {
  if (facts.phase >= static_cast<uint32_t>(Phase::kCount)) {
    *broken = "a finding of phase " + std::to_string(facts.phase);
    return false;
  }
  if (facts.callKind > 255) {
    *broken = "a finding of call kind " + std::to_string(facts.callKind);
    return false;
  }
  std::string condition;
  if (!TextOfField(facts.condition, sizeof facts.condition, "host condition", &condition, broken)) {
    return false;
  }
  finding->phase = static_cast<Phase>(facts.phase);
  finding->callKind = facts.callKind;
  finding->function = facts.function;
  finding->condition = condition;
  return true;
}

bool FindingOfFacts(const FindingFacts& facts, Finding* finding, std::string* broken) {
  const FaultFacts& fault = facts.fault;
  Finding read;
  if (fault.rule >= static_cast<uint32_t>(Rule::kCount)) {
    *broken = "a finding of rule " + std::to_string(fault.rule);
    return false;
  }
  if (fault.access >= static_cast<uint32_t>(Access::kCount)) {
    *broken = "a finding of access " + std::to_string(fault.access);
    return false;
  }
  if ((fault.flags & ~static_cast<uint32_t>(FaultFacts::kAll)) != 0) {
    *broken = "a finding with the flags " + std::to_string(fault.flags);
    return false;
  }
  if (!CallOfFacts(facts.call, &read, broken) ||
      !TextOfField(fault.module, sizeof fault.module, "module", &read.module, broken) ||
      !TextOfField(fault.detail, sizeof fault.detail, "detail", &read.detail, broken)) {
    return false;
  }
  read.rule = static_cast<Rule>(fault.rule);
  if (read.rule == Rule::None &&
      (fault.access != 0 || fault.flags != 0 || !read.module.empty() || !read.detail.empty())) {
    *broken = "a finding's particulars without its rule";
    return false;
  }
  read.access = static_cast<Access>(fault.access);
  read.flags = fault.flags;
  read.address = fault.address;
  read.instruction = fault.instruction;
  read.offset = fault.offset;
  read.callerOffset = fault.callerOffset;
  read.handle = fault.handle;
  read.exception = fault.exception;
  read.parameterNumber = facts.parameterNumber;
  read.parameterSeed = facts.parameterSeedLow | uint64_t{facts.parameterSeedHigh} << 32;
  *finding = read;
  return true;
}

bool SameFault(const Finding& a, const Finding& b) {
  for (const Finding* f : {&a, &b}) {
    if (f->rule == Rule::None || KindOfRule(f->rule) == RuleKind::Host || Unplaced(f->rule)) {
      return false;
    }
  }
  // A thread of the plug-in's that runs on after its call faults wherever its access lands, which
  // depends on how far the host had got with that call's memory meanwhile (a handle it had
  // released, memory it had given back): its instruction and its access are the fault.
  if (a.phase == Phase::Thread || b.phase == Phase::Thread) {
    return a.phase == b.phase && PlacesInstruction(a) && PlacesInstruction(b) &&
           SameInstruction(a, b) && a.access == b.access;
  }
  if (a.rule != b.rule || !SameCall(a, b) || a.detail != b.detail) return false;
  if (PlacesInstruction(a) || PlacesInstruction(b)) {
    return PlacesInstruction(a) && PlacesInstruction(b) && SameInstruction(a, b) &&
           a.access == b.access && SameNumber(a, b, FaultFacts::kHandle, &Finding::handle) &&
           SameNumber(a, b, FaultFacts::kException, &Finding::exception);
  }
  // A crash that nothing places: no instruction in the plug-in's image, none called from it. A
  // return into the parameter's bytes is placed by the function and the bytes' offset (its
  // detail).
  if (KindOfRule(a.rule) == RuleKind::Crash && a.rule != Rule::StackBufferOverrun) return false;
  if (a.access != b.access || !SameNumber(a, b, FaultFacts::kHandle, &Finding::handle)) {
    return false;
  }
  // A call that did not return: nothing but the call itself places it, the same call with the
  // same parameter of the run's list (a function's) under the same host condition.
  if (KindOfRule(a.rule) == RuleKind::Hang) {
    const bool parameters = a.phase != Phase::Call ||
                            (a.parameterNumber != 0 && a.parameterNumber == b.parameterNumber &&
                             a.parameterSeed == b.parameterSeed);
    return parameters && a.condition == b.condition;
  }
  return true;
}

}  // namespace cvhost
