// What a finding is, as data rather than words: the rule a plug-in broke (or how it crashed, or
// why validate ended its call), the phase and the call it happened in, and where in the
// plug-in's code, as far as the host knows them. A check's process writes these into the record
// it shares with validate (tool/child_process.h) beside the finding's message; validate reads
// them as it reads everything there, as written by anyone, and gives them to the reports and to
// the telling of one fault found by several checks (checks/finding.h). The records here are
// plain data of fixed size, so that a fault's handler, with no heap and little stack, can fill
// them.
#pragma once

#include <cstdint>

namespace cvhost {

// The rules and the other ends of a call, each under a name of its own (RuleName) that the
// reports and the manual give. The values are the record's: a new rule goes at the end.
enum class Rule : uint32_t {
  None = 0,
  // A crash: an exception that nobody handled.
  AccessViolation,
  IllegalInstruction,
  PrivilegedInstruction,
  StackOverflow,
  IntegerDivideByZero,
  IntegerOverflow,
  Breakpoint,
  FloatingPointFault,
  OtherException,
  StackBufferOverrun,
  // An access to the host's memory that its rules forbid.
  HandleStart,
  HandleEnd,
  UntouchableHandle,
  ReleasedHandle,
  EarlierHandle,
  MovedData,
  EarlierBlock,
  BlockStart,
  BlockEnd,
  ReturnedBlock,
  GuardOpened,
  // The host's routines, its thread and its process.
  RoutineOutsideCall,
  RoutineOnOtherThread,
  UnknownHandle,
  EndsTheHost,
  EndsTheHostsThread,
  WaitsForever,
  KeepsAddressSpace,
  ThreadOutlivedCall,
  // What a call leaves behind.
  CallingConvention,
  FloatState,
  BlockChanged,
  BeforeBlockChanged,
  ParameterResized,
  ParameterChanged,
  HandlePointerChanged,
  AnswerUnwritten,
  WroteAfterFailedResize,
  AnswerTerminator,
  ThreadsRunOn,
  ProcessState,
  IgnoredCallUsedHost,
  // CallInit.
  InitReply,
  InitRepeat,
  InitBlock,
  // The file.
  FileFormat,
  EntryPoint,
  RegistrationStrings,
  FunctionNames,
  // What validate saw from outside: the call did not end, or the check's process ended so.
  Timeout,
  HostStuck,
  ClockBroken,
  ClockWrong,
  HostSuspended,
  NeverBegan,
  RecordBroken,
  UnexpectedEnd,
  HostFailure,
  InternalError,
  kCount
};

// "handle-end", "access-violation", ...; null for a value past the last rule.
const char* RuleName(Rule rule);

// What a rule is: the plug-in's crash, a rule of the host's it broke, its call that did not
// return, or no fault of the plug-in's (the host's own failure, or cvhost's).
enum class RuleKind { None, Crash, Broken, Hang, Host };
RuleKind KindOfRule(Rule rule);
const char* RuleKindName(RuleKind kind);  // "crash", "rule", "hang", "host"

// When it happened.
enum class Phase : uint32_t {
  None = 0,
  Load,    // while the system loaded the plug-in (its DllMain)
  Init,    // CallInit
  Call,    // a call of one of its functions, or of a kind the host does not define
  Unload,  // while the system unloaded it
  Thread,  // on a thread that the plug-in started
  kCount
};
const char* PhaseName(Phase phase);  // "load", ...; null for a value past the last

enum class Access : uint32_t { None = 0, Read, Write, Execute, kCount };
const char* AccessName(Access access);  // "read", "write", "execute"; null past the last

// The call under way, as the host made it.
struct CallFacts {
  uint32_t phase;       // Phase
  uint32_t callKind;    // the block's call kind, for Phase::Call
  uint32_t function;    // the function's index, for Phase::Call
  char condition[320];  // the host condition in words, printable ASCII, "" for none
};

// What a finding knows of the fault itself. flags says which of the numbers hold one.
struct FaultFacts {
  enum : uint32_t {
    kAddress = 1,      // address: the data address the instruction touched
    kInstruction = 2,  // instruction: the faulting instruction's address
    kInPlugin = 4,     // it lies in the plug-in's image, at offset
    kCaller = 8,       // callerOffset: the plug-in's code that called into module
    kHandle = 16,      // handle: the number of the handle the rule is about
    kException = 32,   // exception: the exception's code
    kThread = 64,      // on a thread that the plug-in started, not in the call under way
    kModule = 128,     // the instruction lies in module, at offset of that module's image
    kAll = 255,
  };
  uint32_t rule;    // Rule
  uint32_t access;  // Access
  uint32_t flags;
  uint32_t address;
  uint32_t instruction;
  uint32_t offset;
  uint32_t callerOffset;
  uint32_t handle;
  uint32_t exception;
  char module[64];  // the file name of the module that holds the instruction, when not the plug-in
  // The rule's particulars that tell one break of it from another, in words that do not depend
  // on the data ("EDI", "byte 30", "ExitProcess"), printable ASCII, "" for none.
  char detail[64];
};

// A finding whole: the fault, the call, and the parameter of the call by its place in the run's
// list and the seed of that list (0 for none, or for a parameter of the check's own).
struct FindingFacts {
  FaultFacts fault;
  CallFacts call;
  uint32_t parameterNumber;
  uint32_t parameterSeedLow;
  uint32_t parameterSeedHigh;
};

// Copies text into a field of capacity bytes, cut to fit, ending in a zero byte, each byte that
// is no printable ASCII character as '?'.
void PutFactText(char* field, uint32_t capacity, const char* text);

}  // namespace cvhost
