/*
 * Turns the numeric rule, kind, phase and access values of a finding into fixed words, and fits
 * text into the fixed-size fields beside them. The name and the kind of a rule come from one
 * constant table through EntryOf, while phases and accesses index small name arrays of their own.
 * The lookups check the value's range before they index, so a number read from a record can be
 * passed in as it is. Nothing here allocates or keeps changing state.
 */
#include "emulation/finding_facts.h"

namespace cvhost {

namespace {

struct RuleEntry {
  // Repeats the entry's own index, which lets EntryOf notice a row that stands in the wrong place.
  Rule rule;
  const char* name;
  RuleKind kind;
};

// In the order of the values: RuleName looks a rule up by its value and checks the entry.
constexpr RuleEntry kRules[] = {
    {Rule::None, "", RuleKind::None},
    {Rule::AccessViolation, "access-violation", RuleKind::Crash},
    {Rule::IllegalInstruction, "illegal-instruction", RuleKind::Crash},
    {Rule::PrivilegedInstruction, "privileged-instruction", RuleKind::Crash},
    {Rule::StackOverflow, "stack-overflow", RuleKind::Crash},
    {Rule::IntegerDivideByZero, "integer-division-by-zero", RuleKind::Crash},
    {Rule::IntegerOverflow, "integer-overflow", RuleKind::Crash},
    {Rule::Breakpoint, "breakpoint", RuleKind::Crash},
    {Rule::FloatingPointFault, "floating-point-fault", RuleKind::Crash},
    {Rule::OtherException, "exception", RuleKind::Crash},
    {Rule::StackBufferOverrun, "stack-buffer-overrun", RuleKind::Crash},
    {Rule::HandleStart, "before-handle-start", RuleKind::Broken},
    {Rule::HandleEnd, "past-handle-end", RuleKind::Broken},
    {Rule::UntouchableHandle, "untouchable-handle", RuleKind::Broken},
    {Rule::ReleasedHandle, "released-handle", RuleKind::Broken},
    {Rule::EarlierHandle, "earlier-call-handle", RuleKind::Broken},
    {Rule::MovedData, "moved-data", RuleKind::Broken},
    {Rule::EarlierBlock, "earlier-call-block", RuleKind::Broken},
    {Rule::BlockStart, "before-block-start", RuleKind::Broken},
    {Rule::BlockEnd, "past-block-end", RuleKind::Broken},
    {Rule::ReturnedBlock, "returned-call-block", RuleKind::Broken},
    {Rule::GuardOpened, "guard-page-opened", RuleKind::Broken},
    {Rule::RoutineOutsideCall, "routine-outside-call", RuleKind::Broken},
    {Rule::RoutineOnOtherThread, "routine-on-other-thread", RuleKind::Broken},
    {Rule::UnknownHandle, "unknown-handle", RuleKind::Broken},
    {Rule::EndsTheHost, "ends-the-host", RuleKind::Broken},
    {Rule::EndsTheHostsThread, "ends-the-hosts-thread", RuleKind::Broken},
    {Rule::WaitsForever, "waits-forever", RuleKind::Hang},
    {Rule::KeepsAddressSpace, "keeps-address-space", RuleKind::Broken},
    {Rule::ThreadOutlivedCall, "thread-outlived-call", RuleKind::Broken},
    {Rule::CallingConvention, "calling-convention", RuleKind::Broken},
    {Rule::FloatState, "float-state", RuleKind::Broken},
    {Rule::BlockChanged, "block-changed", RuleKind::Broken},
    {Rule::BeforeBlockChanged, "before-block-changed", RuleKind::Broken},
    {Rule::ParameterResized, "parameter-resized", RuleKind::Broken},
    {Rule::ParameterChanged, "parameter-changed", RuleKind::Broken},
    {Rule::HandlePointerChanged, "handle-pointer-changed", RuleKind::Broken},
    {Rule::AnswerUnwritten, "answer-unwritten", RuleKind::Broken},
    {Rule::WroteAfterFailedResize, "wrote-after-failed-resize", RuleKind::Broken},
    {Rule::AnswerTerminator, "answer-terminator", RuleKind::Broken},
    {Rule::ThreadsRunOn, "threads-run-on", RuleKind::Broken},
    {Rule::ProcessState, "process-state", RuleKind::Broken},
    {Rule::IgnoredCallUsedHost, "ignored-call-used-host", RuleKind::Broken},
    {Rule::InitReply, "init-reply", RuleKind::Broken},
    {Rule::InitRepeat, "init-repeat", RuleKind::Broken},
    {Rule::InitBlock, "init-block", RuleKind::Broken},
    {Rule::FileFormat, "file-format", RuleKind::Broken},
    {Rule::EntryPoint, "entry-point", RuleKind::Broken},
    {Rule::RegistrationStrings, "registration-strings", RuleKind::Broken},
    {Rule::FunctionNames, "function-names", RuleKind::Broken},
    {Rule::Timeout, "timeout", RuleKind::Hang},
    {Rule::HostStuck, "host-stuck", RuleKind::Host},
    {Rule::ClockBroken, "clock-broken", RuleKind::Broken},
    {Rule::ClockWrong, "clock-wrong", RuleKind::Broken},
    {Rule::HostSuspended, "host-suspended", RuleKind::Broken},
    {Rule::NeverBegan, "never-began", RuleKind::Host},
    {Rule::RecordBroken, "record-broken", RuleKind::Broken},
    {Rule::UnexpectedEnd, "unexpected-end", RuleKind::Crash},
    {Rule::HostFailure, "host-failure", RuleKind::Host},
    {Rule::InternalError, "internal-error", RuleKind::Host},
};
// Compares the counts only: two rows swapped would still compile, and EntryOf would then answer
// null for both rules.
static_assert(sizeof kRules / sizeof kRules[0] == static_cast<size_t>(Rule::kCount),
              "every rule has its entry");

// The entry's address in the constant table, valid for the whole run, or null when the value has
// no matching entry.
const RuleEntry* EntryOf(Rule rule) {
  const auto at = static_cast<uint32_t>(rule);
  // The range test has to come first, since it keeps the index inside the table: kCount itself is
  // already one past the last row.
  if (at >= static_cast<uint32_t>(Rule::kCount) || kRules[at].rule != rule) return nullptr;
  return &kRules[at];
}

}  // namespace

// Rule::None gives the empty string and an unknown value gives null, so a caller must test for
// null before using the result as text.
const char* RuleName(Rule rule) {
  const RuleEntry* entry = EntryOf(rule);
  return entry == nullptr ? nullptr : entry->name;
}

// Answers RuleKind::None for Rule::None and for an unknown value alike; only RuleName tells the
// two apart.
RuleKind KindOfRule(Rule rule) {
  const RuleEntry* entry = EntryOf(rule);
  return entry == nullptr ? RuleKind::None : entry->kind;
}

const char* RuleKindName(RuleKind kind) {
  switch (kind) {
    case RuleKind::None:
      return "";
    case RuleKind::Crash:
      return "crash";
    case RuleKind::Broken:
      return "rule";
    case RuleKind::Hang:
      return "hang";
    case RuleKind::Host:
      return "host";
  }
  // Reached by a value that is none of the enumerators, which a cast from a number can produce.
  return "";
}

const char* PhaseName(Phase phase) {
  static const char* const kNames[] = {"", "load", "init", "call", "unload", "thread"};
  // Guards the length, not the order: the names must follow the enumerators, as Phase::Thread,
  // value 5, takes the sixth string.
  static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(Phase::kCount),
                "every phase has its name");
  const auto at = static_cast<uint32_t>(phase);
  // The unsigned comparison covers both ends of the range: 5 gives "thread", 6 (kCount) gives
  // null.
  return at < static_cast<uint32_t>(Phase::kCount) ? kNames[at] : nullptr;
}

const char* AccessName(Access access) {
  static const char* const kNames[] = {"", "read", "write", "execute"};
  static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(Access::kCount),
                "every access has its name");
  const auto at = static_cast<uint32_t>(access);
  // None gives "" and Execute, value 3, the last name; from 4 on the answer is null.
  return at < static_cast<uint32_t>(Access::kCount) ? kNames[at] : nullptr;
}

void PutFactText(char* field, uint32_t capacity, const char* text) {
  // With no room even for the ending zero byte, nothing may be written.
  if (capacity == 0) return;
  uint32_t at = 0;
  // Stopping while at + 1 is below capacity keeps the last byte for the zero: a field of 64 takes
  // at most 63 characters. A null text copies nothing.
  for (; text != nullptr && text[at] != '\0' && at + 1 < capacity; ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    // Works byte by byte, so a character encoded in two bytes outside ASCII becomes two question
    // marks.
    field[at] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?';
  }
  // Clears the whole rest, not just one byte, so nothing of a longer earlier text stays behind:
  // "read" in a field of 8 is followed by four zeros.
  for (uint32_t rest = at; rest < capacity; ++rest) field[rest] = '\0';
}

}  // namespace cvhost
