#include "emulation/fault_report.h"

#include <cstdio>
#include <cstring>

#include "emulation/active_host.h"
#include "emulation/block_layout.h"
#include "emulation/exit_codes.h"
#include "emulation/fault_location.h"
#include "emulation/plugin_threads.h"

namespace cvhost {

namespace {

char gCallNote[1024];
char* gNoteMirror = nullptr;
uint32_t gNoteMirrorCapacity = 0;
char* gSink = nullptr;
uint32_t gSinkCapacity = 0;
volatile uint32_t* gSinkLength = nullptr;
volatile LONG* gSinkKind = nullptr;
FaultFacts* gSinkFacts = nullptr;
// The call under way as data, and the copy of it for a process that watches this one.
CallFacts gCallFacts = {};
CallFacts* gCallFactsMirror = nullptr;

// The process has one report: the first of a fault, the host's own failure and a check's
// result to claim it is the one that stands; any other waits for the process to end.
volatile LONG gReportClaimed = 0;

// The ending of a report (SetReportEnding): what runs it, the code of a plug-in's fault, and the
// report it is given, kept in fixed storage, which a stack overflow's report can use too.
ReportEnding gEnding = nullptr;
DWORD gEndingThread = 0;
int gPluginFaultCode = kExitPluginFault;
enum EndingState : LONG { kNoEnding, kEndingWaits, kEndingRuns, kEndingGivenUp };
volatile LONG gEndingState = kNoEnding;
char gEndingLine[16384];
uint32_t gEndingLength = 0;
FaultKind gEndingKind = FaultKind::Crash;
int gEndingCode = kExitPluginFault;
// How long a report from another thread waits for the ending's thread to take it, at its next
// call of the plug-in or once its check is over; then the process ends without the ending.
constexpr DWORD kEndingHandoverMs = 10000;
constexpr SIZE_T kEndingStack = 1u << 20;

HANDLE gReportHandle = nullptr;

// Where a report is said: standard error, or the handle the process was given for it.
void Say(const char* text, DWORD length) {
  DWORD written;
  WriteFile(gReportHandle != nullptr ? gReportHandle : GetStdHandle(STD_ERROR_HANDLE), text, length,
            &written, nullptr);
}

void SayText(const char* text) { Say(text, static_cast<DWORD>(std::strlen(text))); }

void ClaimOrWait() {
  if (InterlockedCompareExchange(&gReportClaimed, 1, 0) == 0) return;
  // A report while the ending runs, on its thread, is one of cvhost's own code, which met what
  // the plug-in left behind: the process ends now, as it would have without the ending.
  if (gEndingState == kEndingRuns && GetCurrentThreadId() == gEndingThread) {
    SayText(
        "cvhost: the run could not be finished after the report above: no summary, no "
        "reports\r\n");
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(gEndingCode));
  }
  for (;;) Sleep(INFINITE);
}

VOID CALLBACK EndingFiber(void*) {
  const int code = gEnding(std::string(gEndingLine, gEndingLength), gEndingKind);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
}

// Runs the ending of the kept report on this thread, on a stack of its own (the report's may be
// all but used up), and ends the process with the code it answers.
[[noreturn]] void RunEnding() {
  if (ConvertThreadToFiber(nullptr) != nullptr || GetLastError() == ERROR_ALREADY_FIBER) {
    if (void* fiber = CreateFiber(kEndingStack, &EndingFiber, nullptr)) SwitchToFiber(fiber);
  }
  SayText("cvhost: no room to finish the run after the report above: no summary, no reports\r\n");
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(gEndingCode));
  for (;;) {
  }
}

// Ends the process after a report that has been said (text, its line end among it): with the
// ending, when one is set and the report may have it, else with exitCode.
[[noreturn]] void EndAfterReport(const char* text, uint32_t length, FaultKind kind, int exitCode,
                                 bool mayEnd) {
  if (mayEnd && gEnding != nullptr) {
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    if (length > sizeof gEndingLine) length = sizeof gEndingLine;
    std::memcpy(gEndingLine, text, length);
    gEndingLength = length;
    gEndingKind = kind;
    gEndingCode = exitCode;
    if (GetCurrentThreadId() == gEndingThread &&
        InterlockedCompareExchange(&gEndingState, kEndingRuns, kNoEnding) == kNoEnding) {
      RunEnding();
    }
    // Another thread's report: the ending's thread takes it (TakeWaitingReport).
    if (InterlockedCompareExchange(&gEndingState, kEndingWaits, kNoEnding) == kNoEnding) {
      for (DWORD waited = 0; waited < kEndingHandoverMs; waited += 10) {
        if (gEndingState == kEndingRuns) break;
        Sleep(10);
      }
      if (InterlockedCompareExchange(&gEndingState, kEndingGivenUp, kEndingWaits) == kEndingWaits) {
        SayText(
            "cvhost: the run's thread did not take the report above in time: no summary, "
            "no reports\r\n");
      }
    }
    if (gEndingState == kEndingRuns) {
      for (;;) Sleep(INFINITE);
    }
  }
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
  for (;;) {
  }
}

void ToSink(const char* text, uint32_t length, FaultKind kind, const FaultFacts& facts) {
  if (gSink == nullptr) return;
  if (gSinkFacts != nullptr) *gSinkFacts = facts;
  if (gSinkKind != nullptr) *gSinkKind = static_cast<LONG>(kind);
  if (length > gSinkCapacity) length = gSinkCapacity;
  std::memcpy(gSink, text, length);
  *gSinkLength = length;
}

const char* AccessKind(ULONG_PTR code) {
  return code == 1 ? "write" : code == 8 ? "execution" : "read";
}

std::string Hex32(uintptr_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

// An address in words: "0x0040123a (in the plug-in's image at offset 0x123a)", or outside it
// "0x7bc57f93 (outside the plug-in's image, in ntdll.dll)". For the address of an instruction
// (code), the module's nearest export too, and the plug-in's code that called into it as the
// stack from esp shows it (" at strlen+0x13, called from the plug-in at offset 0x100a of its
// image"); with names false, neither the export nor the module (which asks the system's
// loader), for a report that has little stack left. With facts, for an instruction, where it
// lies as data.
void SayAddress(FixedText& out, uintptr_t address, HMODULE module, bool code, uintptr_t esp,
                bool names = true, FaultFacts* facts = nullptr) {
  if (!code) facts = nullptr;
  if (facts != nullptr) {
    facts->flags |= FaultFacts::kInstruction;
    facts->instruction = static_cast<uint32_t>(address);
  }
  out.Hex(address, 8);
  if (InPluginImage(address, module)) {
    out << " (in the plug-in's image at offset ";
    out.Hex(address - reinterpret_cast<uintptr_t>(module), 1) << ")";
    if (facts != nullptr) {
      facts->flags |= FaultFacts::kInPlugin;
      facts->offset = static_cast<uint32_t>(address - reinterpret_cast<uintptr_t>(module));
    }
    return;
  }
  out << " (outside the plug-in's image";
  if (names) SayModuleOf(address, code, out, facts);
  if (code) SayPluginCaller(esp, module, out, facts);
  out << ")";
}

std::string InWords(uintptr_t address, HMODULE module, bool code, uintptr_t esp,
                    FaultFacts* facts = nullptr) {
  char text[512];
  FixedText out(text, sizeof text);
  SayAddress(out, address, module, code, esp, true, facts);
  return std::string(out.data(), out.size());
}

// The data address an access touched, and how.
void SetAccess(FaultFacts* facts, ULONG_PTR code, uintptr_t address) {
  facts->access = static_cast<uint32_t>(code == 1   ? Access::Write
                                        : code == 8 ? Access::Execute
                                                    : Access::Read);
  facts->flags |= FaultFacts::kAddress;
  facts->address = static_cast<uint32_t>(address);
}

void SetRule(FaultFacts* facts, Rule rule) { facts->rule = static_cast<uint32_t>(rule); }

// Whether execution at code is a return into the parameter's bytes: code lies in no module and
// its four bytes, little-endian, are a run of the parameter's (a copy of the parameter into an
// array on the stack ran over the return address). Then says so into out.
bool SayOverrun(uintptr_t code, const ActiveHost& host, FixedText& out, FaultFacts* facts) {
  const char* data = nullptr;
  uint32_t size = 0;
  int number = 0;
  if (!host.CallParameter(&data, &size, &number) || InSomeModule(code)) return false;
  uint32_t runs = 0;
  const int64_t at = OffsetOfBytes(static_cast<uint32_t>(code), data, size, &runs);
  if (at < 0) return false;
  SetRule(facts, Rule::StackBufferOverrun);
  SetAccess(facts, 8, code);
  char detail[32];
  FixedText offset(detail, sizeof detail - 1);
  offset << "offset ";
  offset.Decimal(static_cast<uint32_t>(at));
  detail[offset.size()] = '\0';
  PutFactText(facts->detail, sizeof facts->detail, detail);
  out << "stack buffer overrun: execution at ";
  out.Hex(code, 8) << ", an address in no module made of the parameter's bytes at offset ";
  out.Decimal(static_cast<uint32_t>(at)) << " (bytes ";
  out.Decimal(static_cast<uint32_t>(at)) << " to ";
  out.Decimal(static_cast<uint32_t>(at + 3)) << " of handle #";
  out.Decimal(static_cast<uint32_t>(number)) << ", little-endian";
  if (runs > 1) {
    out << "; the first of ";
    out.Decimal(runs) << " offsets that hold them: a parameter whose every four bytes differ "
                         "shows the one";
  }
  out << "): a return address on the stack was overwritten with the parameter's "
         "bytes, as a copy of the parameter into a local array does when it runs past the "
         "array's end; bound every copy by the size of the array it fills";
  return true;
}

// What happened, in words, for the faults a plug-in can cause; and as data into *facts.
std::string DescribeFault(const EXCEPTION_POINTERS& info, HMODULE module, FaultFacts* facts) {
  const EXCEPTION_RECORD& record = *info.ExceptionRecord;
  facts->flags |= FaultFacts::kException;
  facts->exception = record.ExceptionCode;
  const std::string at = InWords(reinterpret_cast<uintptr_t>(record.ExceptionAddress), module, true,
                                 info.ContextRecord->Esp, facts);
  switch (record.ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
      SetRule(facts, Rule::AccessViolation);
      if (record.NumberParameters >= 2) {
        SetAccess(facts, record.ExceptionInformation[0], record.ExceptionInformation[1]);
        return std::string("access violation: ") + AccessKind(record.ExceptionInformation[0]) +
               " at " + AddressInWords(record.ExceptionInformation[1], module) +
               ", by the instruction at " + at;
      }
      return "access violation at " + at;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      SetRule(facts, Rule::IllegalInstruction);
      return "illegal instruction at " + at;
    case EXCEPTION_PRIV_INSTRUCTION:
      SetRule(facts, Rule::PrivilegedInstruction);
      return "privileged instruction at " + at;
    case EXCEPTION_STACK_OVERFLOW:
      SetRule(facts, Rule::StackOverflow);
      return "stack overflow at " + at;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      SetRule(facts, Rule::IntegerDivideByZero);
      return "integer division by zero at " + at;
    case EXCEPTION_INT_OVERFLOW:
      SetRule(facts, Rule::IntegerOverflow);
      return "integer overflow at " + at;
    case EXCEPTION_BREAKPOINT:
      SetRule(facts, Rule::Breakpoint);
      return "breakpoint at " + at;
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
      SetRule(facts, Rule::FloatingPointFault);
      return "floating-point fault " + Hex32(record.ExceptionCode) + " at " + at;
    default:
      SetRule(facts, Rule::OtherException);
      return "exception " + Hex32(record.ExceptionCode) + " at " + at;
  }
}

// The line of the one report that must not use the stack, in fixed storage: after a stack
// overflow only the few kilobytes of the guard page are left to handle it in.
char gStackOverflowLine[1536];
FaultFacts gStackOverflowFacts;

// The stack this thread has left below here, down to the end of its reservation.
uintptr_t StackLeft() {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t end = ThreadBlockField(0xE0C);  // the TEB's DeallocationStack
  return here > end ? here - end : 0;
}

// Asking the system's loader which module holds an address takes stack of the loader's (about
// 1.5 KiB under Wine, where a stack overflow's handler has some 6 KiB left); with less than
// this left, the report of a stack overflow does without the module and its export.
constexpr uintptr_t kStackForNames = 8u << 10;

[[noreturn]] void ReportStackOverflow(const EXCEPTION_POINTERS& info, const ActiveHost& host) {
  const auto code = reinterpret_cast<uintptr_t>(info.ExceptionRecord->ExceptionAddress);
  ClaimOrWait();
  FixedText line(gStackOverflowLine, sizeof gStackOverflowLine);
  FaultFacts& facts = gStackOverflowFacts;
  SetRule(&facts, Rule::StackOverflow);
  facts.flags = FaultFacts::kException;
  facts.exception = EXCEPTION_STACK_OVERFLOW;
  const char* thread = PluginThreadOrigin();
  if (thread != nullptr) facts.flags |= FaultFacts::kThread;
  line << "cvhost: plug-in fault: stack overflow at ";
  const HMODULE image = host.Image();
  if (image == nullptr && host.Loading()) {
    // The system's loader announced no image of the plug-in's path (one older than Windows
    // Vista announces none), and asking it where it mapped the plug-in takes more stack than
    // there is left.
    line.Hex(code, 8) << " (whether in the plug-in's image the system cannot say while it loads "
                         "the plug-in)";
  } else {
    SayAddress(line, code, image, true, info.ContextRecord->Esp, StackLeft() >= kStackForNames,
               &facts);
  }
  // The phase in the words of DuringTheCall, which needs the heap: the note names it when
  // there is one.
  if (thread != nullptr) {
    line << ", by a thread that the plug-in started " << thread;
  } else if (gCallNote[0] != '\0') {
    line << "; " << gCallNote;
  } else if (host.Loading()) {
    line << ", while the system loaded the plug-in (in its DllMain)";
  } else if (host.Unloading()) {
    line << ", while the system unloaded the plug-in (in its DllMain)";
  } else if (host.CallKind() == kCallInit) {
    line << ", during CallInit";
  } else if (host.CallKind() == kCallExternal) {
    line << ", during the call of function ";
    line.Decimal(host.CallIndex());
  } else {
    line << ", during a call of kind ";
    line.Decimal(host.CallKind());
  }
  line << "\r\n";
  std::fflush(stdout);
  Say(line.data(), line.size());
  ToSink(line.data(), line.size(), FaultKind::Crash, facts);
  EndAfterReport(line.data(), line.size(), FaultKind::Crash, gPluginFaultCode, true);
}

// Whether the host's thread is in the plug-in: in a call, or in its DllMain.
bool PluginRuns(const ActiveHost& host) {
  return host.InCall() || host.Loading() || host.Unloading();
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  const ActiveHost* host = TheActiveHost();
  if (host == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  const bool pluginThread = PluginThreadOrigin() != nullptr;
  if (!pluginThread && !PluginRuns(*host)) return EXCEPTION_CONTINUE_SEARCH;
  if (record.ExceptionCode == EXCEPTION_STACK_OVERFLOW) ReportStackOverflow(*info, *host);
  if (host->Loading() && !pluginThread) {
    // The system's loader handles what DllMain raises and fails the load; the host names it.
    FaultFacts ignored = {};
    const_cast<ActiveHost*>(host)->NoteLoadFault(DescribeFault(
        *info, host->ModuleOf(reinterpret_cast<uintptr_t>(record.ExceptionAddress)), &ignored));
    return EXCEPTION_CONTINUE_SEARCH;
  }
  if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const uintptr_t address = record.ExceptionInformation[1];
  // A return into the parameter's bytes, told here, before any handler of the plug-in's: the
  // copy that overwrote the return address may have overwritten the chain of them on the stack
  // too, and the system, calling a handler made of the parameter's bytes, faults on until it
  // runs out of stack (under Wine, a copy of 1 MiB was once told as a stack overflow).
  if (address == reinterpret_cast<uintptr_t>(record.ExceptionAddress)) {
    char text[512];
    FixedText overrun(text, sizeof text);
    FaultFacts facts = {};
    if (SayOverrun(address, *host, overrun, &facts)) {
      PluginFault(std::string(overrun.data(), overrun.size()) +
                      (pluginThread ? std::string() : DuringTheCall(", ")),
                  FaultKind::Crash, facts);
    }
  }
  std::string where;
  FaultFacts facts = {};
  if (!host->Classify(address, &where, &facts)) return EXCEPTION_CONTINUE_SEARCH;
  SetAccess(&facts, record.ExceptionInformation[0], address);
  PluginFault(std::string(AccessKind(record.ExceptionInformation[0])) + " at " + Hex32(address) +
                  " " + where + ", by the instruction at " +
                  InWords(reinterpret_cast<uintptr_t>(record.ExceptionAddress), host->Image(), true,
                          info->ContextRecord->Esp, &facts) +
                  (pluginThread ? std::string() : DuringTheCall(", ")),
              FaultKind::Rule, facts);
}

const char* gActivity = "cvhost";

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  const ActiveHost* host = TheActiveHost();
  if (host == nullptr || (PluginThreadOrigin() == nullptr && !PluginRuns(*host))) {
    // A fault of cvhost's own, never to be taken for the plug-in's.
    FaultFacts ignored = {};
    InternalError(DescribeFault(*info, nullptr, &ignored));
  }
  FaultFacts facts = {};
  const std::string fault = DescribeFault(*info, host->Image(), &facts);
  if (PluginThreadOutlivedItsCall()) {
    // Whatever the thread ran into, its fault is that it still ran: the host may have done
    // anything with that call's memory since, and how far it got depends on how long the
    // system kept it waiting.
    SetRule(&facts, Rule::ThreadOutlivedCall);
    PluginFault(fault + ", after the call that started the thread had returned", FaultKind::Rule,
                facts);
  }
  PluginFault(PluginThreadOrigin() != nullptr ? fault : fault + DuringTheCall(", "),
              FaultKind::Crash, facts);
}

}  // namespace

void* gVectoredHandler = nullptr;

void InstallFaultHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  gVectoredHandler = AddVectoredExceptionHandler(1, &OnException);
  SetUnhandledExceptionFilter(&OnUnhandledException);
  ReportFullThreadTable(&HostFailure);
}

void PutFaultHandlersFirst() {
  if (gVectoredHandler != nullptr) RemoveVectoredExceptionHandler(gVectoredHandler);
  gVectoredHandler = AddVectoredExceptionHandler(1, &OnException);
  SetUnhandledExceptionFilter(&OnUnhandledException);
}

namespace {

// Says line on standard error and to the sink, with its facts, and ends the process with
// exitCode, or as the report's ending says when it may have one.
[[noreturn]] void ReportAndEnd(std::string line, int exitCode, FaultKind kind,
                               const FaultFacts& facts, bool mayEnd = true) {
  line += "\r\n";
  std::fflush(stdout);
  std::fflush(stderr);
  Say(line.data(), static_cast<DWORD>(line.size()));
  ToSink(line.data(), static_cast<uint32_t>(line.size()), kind, facts);
  EndAfterReport(line.data(), static_cast<uint32_t>(line.size()), kind, exitCode, mayEnd);
}

std::string WithNote(const std::string& line) {
  return gCallNote[0] != '\0' ? line + "; " + gCallNote : line;
}

}  // namespace

FaultFacts RuleFacts(Rule rule, const char* detail) {
  FaultFacts facts = {};
  facts.rule = static_cast<uint32_t>(rule);
  PutFactText(facts.detail, sizeof facts.detail, detail);
  return facts;
}

[[noreturn]] void PluginFault(const std::string& what, FaultKind kind, const FaultFacts& facts) {
  ClaimOrWait();
  if (const char* thread = PluginThreadOrigin()) {
    FaultFacts onThread = facts;
    onThread.flags |= FaultFacts::kThread;
    ReportAndEnd(
        "cvhost: plug-in fault: " + what + ", by a thread that the plug-in started " + thread,
        gPluginFaultCode, kind, onThread);
  }
  ReportAndEnd(WithNote("cvhost: plug-in fault: " + what), gPluginFaultCode, kind, facts);
}

[[noreturn]] void PluginFault(const std::string& what, Rule rule, const char* detail) {
  PluginFault(what, FaultKind::Rule, RuleFacts(rule, detail));
}

[[noreturn]] void PluginFault(const std::string& what) {
  PluginFault(what, FaultKind::Rule, RuleFacts(Rule::None, ""));
}

[[noreturn]] void InternalError(const std::string& what) {
  ClaimOrWait();
  // cvhost's own state is not to be trusted after its own fault: no ending.
  ReportAndEnd(std::string("cvhost: internal error: ") + what + " (in " + gActivity +
                   "); this is no fault of the plug-in's",
               kExitHostFailure, FaultKind::Host, RuleFacts(Rule::InternalError, ""), false);
}

void SetActivity(const char* activity) { gActivity = activity; }

[[noreturn]] void HostFailure(const std::string& what) {
  ClaimOrWait();
  ReportAndEnd(WithNote("cvhost: the host failed, not the plug-in: " + what), kExitHostFailure,
               FaultKind::Host, RuleFacts(Rule::HostFailure, ""));
}

const char* CurrentCallNote() { return gCallNote; }

std::string DuringTheCall(const char* separator) {
  const ActiveHost* host = TheActiveHost();
  if (gCallNote[0] != '\0' || host == nullptr) return std::string();
  return separator + host->DescribeCall();
}

void ClaimTheReport() { ClaimOrWait(); }

void SetReportEnding(ReportEnding ending, int pluginFaultCode) {
  gEndingThread = GetCurrentThreadId();
  gPluginFaultCode = pluginFaultCode;
  gEnding = ending;
}

void TakeWaitingReport() {
  if (gEnding == nullptr || GetCurrentThreadId() != gEndingThread) return;
  if (InterlockedCompareExchange(&gEndingState, kEndingRuns, kEndingWaits) == kEndingWaits) {
    RunEnding();
  }
}

void SetCallNote(const std::string& note) {
  const size_t length = note.size() < sizeof gCallNote - 1 ? note.size() : sizeof gCallNote - 1;
  std::memcpy(gCallNote, note.data(), length);
  gCallNote[length] = '\0';
  if (gNoteMirror != nullptr && gNoteMirrorCapacity > 0) {
    const uint32_t mirrored = length < gNoteMirrorCapacity ? length : gNoteMirrorCapacity - 1;
    std::memcpy(gNoteMirror, gCallNote, mirrored);
    gNoteMirror[mirrored] = '\0';
  }
  if (length == 0) SetCallFacts(Phase::None);
}

void SetCallNoteMirror(char* buffer, uint32_t capacity) {
  gNoteMirror = buffer;
  gNoteMirrorCapacity = capacity;
}

void SetCallFacts(Phase phase, uint32_t callKind, uint32_t function, const std::string& condition) {
  gCallFacts.phase = static_cast<uint32_t>(phase);
  gCallFacts.callKind = callKind;
  gCallFacts.function = function;
  PutFactText(gCallFacts.condition, sizeof gCallFacts.condition, condition.c_str());
  if (gCallFactsMirror != nullptr) *gCallFactsMirror = gCallFacts;
}

void SetCallFactsMirror(CallFacts* mirror) { gCallFactsMirror = mirror; }

void SetReportHandle(HANDLE handle) { gReportHandle = handle; }

void SetFaultSink(char* buffer, uint32_t capacity, volatile uint32_t* length, volatile LONG* kind,
                  FaultFacts* facts) {
  gSink = buffer;
  gSinkCapacity = capacity;
  gSinkLength = length;
  gSinkKind = kind;
  gSinkFacts = facts;
}

std::string DescribeException(const EXCEPTION_POINTERS& info, HMODULE module) {
  FaultFacts ignored = {};
  return DescribeFault(info, module, &ignored);
}

std::string AddressInWords(uintptr_t address, HMODULE module) {
  return InWords(address, module, false, 0);
}

}  // namespace cvhost
