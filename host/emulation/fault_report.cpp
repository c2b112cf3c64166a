#include "emulation/fault_report.h"

#include <cstdio>
#include <cstring>

#include "emulation/active_host.h"
#include "emulation/block_layout.h"
#include "emulation/exit_codes.h"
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

// The process has one report: the first of a fault, the host's own failure and a check's
// result to claim it is the one that stands; any other waits for the process to end.
volatile LONG gReportClaimed = 0;

void ClaimOrWait() {
  if (InterlockedCompareExchange(&gReportClaimed, 1, 0) == 0) return;
  for (;;) Sleep(INFINITE);
}

HANDLE gReportHandle = nullptr;

// Where a report is said: standard error, or the handle the process was given for it.
void Say(const char* text, DWORD length) {
  DWORD written;
  WriteFile(gReportHandle != nullptr ? gReportHandle : GetStdHandle(STD_ERROR_HANDLE), text, length,
            &written, nullptr);
}

void ToSink(const char* text, uint32_t length, FaultKind kind) {
  if (gSink == nullptr) return;
  if (gSinkKind != nullptr) *gSinkKind = static_cast<LONG>(kind);
  if (length > gSinkCapacity) length = gSinkCapacity;
  std::memcpy(gSink, text, length);
  *gSinkLength = length;
}

const char* AccessKind(ULONG_PTR code) {
  return code == 1 ? "write" : code == 8 ? "execution" : "read";
}

// Whether an address lies in the plug-in's image, as its headers give the image's size.
bool InImage(uintptr_t address, HMODULE module) {
  if (module == nullptr) return false;
  const auto base = reinterpret_cast<uintptr_t>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return address >= base && address - base < nt->OptionalHeader.SizeOfImage;
}

std::string Hex32(uintptr_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

// What happened, in words, for the faults a plug-in can cause.
std::string DescribeFault(const EXCEPTION_RECORD& record, HMODULE module) {
  const std::string at =
      AddressInWords(reinterpret_cast<uintptr_t>(record.ExceptionAddress), module);
  switch (record.ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
      if (record.NumberParameters >= 2) {
        return std::string("access violation: ") + AccessKind(record.ExceptionInformation[0]) +
               " at " + AddressInWords(record.ExceptionInformation[1], module) +
               ", by the instruction at " + at;
      }
      return "access violation at " + at;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "illegal instruction at " + at;
    case EXCEPTION_PRIV_INSTRUCTION:
      return "privileged instruction at " + at;
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow at " + at;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "integer division by zero at " + at;
    case EXCEPTION_INT_OVERFLOW:
      return "integer overflow at " + at;
    case EXCEPTION_BREAKPOINT:
      return "breakpoint at " + at;
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
      return "floating-point fault " + Hex32(record.ExceptionCode) + " at " + at;
    default:
      return "exception " + Hex32(record.ExceptionCode) + " at " + at;
  }
}

// A line built in fixed storage, for the one report that must not use the stack: after a
// stack overflow only the few kilobytes of the guard page are left to handle it in.
class FixedLine {
 public:
  FixedLine& operator<<(const char* text) {
    while (*text != '\0' && length_ < sizeof text_) text_[length_++] = *text++;
    return *this;
  }
  // At least minDigits hexadecimal digits, as printf's "0x%0*lx" gives them.
  FixedLine& Hex(uintptr_t value, int minDigits) {
    int digits = 1;
    while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
    if (digits < minDigits) digits = minDigits;
    char text[12] = "0x";
    for (int i = 0; i < digits; ++i) {
      text[2 + i] = "0123456789abcdef"[(value >> (4 * (digits - 1 - i))) & 15];
    }
    text[2 + digits] = '\0';
    return *this << text;
  }
  FixedLine& Decimal(uint32_t value) {
    char text[12];
    int at = sizeof text - 1;
    text[at] = '\0';
    do {
      text[--at] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    return *this << text + at;
  }
  void Report() const {
    Say(text_, length_);
    ToSink(text_, length_, FaultKind::Crash);
  }

 private:
  char text_[1536];
  DWORD length_ = 0;
};

FixedLine gStackOverflowLine;

[[noreturn]] void ReportStackOverflow(const EXCEPTION_RECORD& record, const ActiveHost& host) {
  const auto code = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
  const auto base = reinterpret_cast<uintptr_t>(host.module());
  ClaimOrWait();
  FixedLine& line = gStackOverflowLine;
  const char* thread = PluginThreadOrigin();
  line << "cvhost: plug-in fault: stack overflow at ";
  line.Hex(code, 8);
  if (InImage(code, host.module())) {
    line << " (in the plug-in's image at offset ";
    line.Hex(code - base, 1) << ")";
  } else {
    line << " (outside the plug-in's image)";
  }
  if (thread != nullptr) {
    line << ", by a thread that the plug-in started " << thread;
  } else if (host.CallKind() == kCallExternal) {
    line << ", during the call of function ";
    line.Decimal(host.CallIndex());
  } else {
    line << ", during a call";
  }
  if (thread == nullptr && gCallNote[0] != '\0') line << "; " << gCallNote;
  line << "\r\n";
  std::fflush(stdout);
  line.Report();
  TerminateProcess(GetCurrentProcess(), kExitPluginFault);
  for (;;) {
  }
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
  if (record.ExceptionCode == EXCEPTION_STACK_OVERFLOW) ReportStackOverflow(record, *host);
  if (host->Loading() && !pluginThread) {
    // The system's loader handles what DllMain raises and fails the load; the host names it.
    const_cast<ActiveHost*>(host)->NoteLoadFault(DescribeFault(
        record, host->ModuleOf(reinterpret_cast<uintptr_t>(record.ExceptionAddress))));
    return EXCEPTION_CONTINUE_SEARCH;
  }
  if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const uintptr_t address = record.ExceptionInformation[1];
  std::string where;
  if (!host->Classify(address, &where)) return EXCEPTION_CONTINUE_SEARCH;
  PluginFault(std::string(AccessKind(record.ExceptionInformation[0])) + " at " + Hex32(address) +
              " " + where + ", by the instruction at " +
              AddressInWords(reinterpret_cast<uintptr_t>(record.ExceptionAddress), host->module()) +
              (pluginThread ? std::string() : DuringTheCall(", ")));
}

const char* gActivity = "cvhost";

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  const ActiveHost* host = TheActiveHost();
  if (host == nullptr || (PluginThreadOrigin() == nullptr && !PluginRuns(*host))) {
    // A fault of cvhost's own, never to be taken for the plug-in's.
    InternalError(DescribeFault(*info->ExceptionRecord, nullptr));
  }
  const std::string fault = DescribeFault(*info->ExceptionRecord, host->module());
  if (PluginThreadOutlivedItsCall()) {
    // Whatever the thread ran into, its fault is that it still ran: the host may have done
    // anything with that call's memory since, and how far it got depends on how long the
    // system kept it waiting.
    PluginFault(fault + ", after the call that started the thread had returned", FaultKind::Rule);
  }
  PluginFault(PluginThreadOrigin() != nullptr ? fault : fault + DuringTheCall(", "),
              FaultKind::Crash);
}

}  // namespace

void* gVectoredHandler = nullptr;

void InstallFaultHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  gVectoredHandler = AddVectoredExceptionHandler(1, &OnException);
  SetUnhandledExceptionFilter(&OnUnhandledException);
}

void PutFaultHandlersFirst() {
  if (gVectoredHandler != nullptr) RemoveVectoredExceptionHandler(gVectoredHandler);
  gVectoredHandler = AddVectoredExceptionHandler(1, &OnException);
  SetUnhandledExceptionFilter(&OnUnhandledException);
}

namespace {

// Says line on standard error and to the sink, and ends the process with exitCode.
[[noreturn]] void ReportAndEnd(std::string line, int exitCode, FaultKind kind) {
  line += "\r\n";
  std::fflush(stdout);
  std::fflush(stderr);
  Say(line.data(), static_cast<DWORD>(line.size()));
  ToSink(line.data(), static_cast<uint32_t>(line.size()), kind);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
  for (;;) {
  }
}

std::string WithNote(const std::string& line) {
  return gCallNote[0] != '\0' ? line + "; " + gCallNote : line;
}

}  // namespace

[[noreturn]] void PluginFault(const std::string& what, FaultKind kind) {
  ClaimOrWait();
  if (const char* thread = PluginThreadOrigin()) {
    ReportAndEnd(
        "cvhost: plug-in fault: " + what + ", by a thread that the plug-in started " + thread,
        kExitPluginFault, kind);
  }
  ReportAndEnd(WithNote("cvhost: plug-in fault: " + what), kExitPluginFault, kind);
}

[[noreturn]] void InternalError(const std::string& what) {
  ClaimOrWait();
  ReportAndEnd(std::string("cvhost: internal error: ") + what + " (in " + gActivity +
                   "); this is no fault of the plug-in's",
               kExitHostFailure, FaultKind::Host);
}

void SetActivity(const char* activity) { gActivity = activity; }

[[noreturn]] void HostFailure(const std::string& what) {
  ClaimOrWait();
  ReportAndEnd(WithNote("cvhost: the host failed, not the plug-in: " + what), kExitHostFailure,
               FaultKind::Host);
}

const char* CurrentCallNote() { return gCallNote; }

std::string DuringTheCall(const char* separator) {
  const ActiveHost* host = TheActiveHost();
  if (gCallNote[0] != '\0' || host == nullptr) return std::string();
  return separator + host->DescribeCall();
}

void ClaimTheReport() { ClaimOrWait(); }

void SetCallNote(const std::string& note) {
  const size_t length = note.size() < sizeof gCallNote - 1 ? note.size() : sizeof gCallNote - 1;
  std::memcpy(gCallNote, note.data(), length);
  gCallNote[length] = '\0';
  if (gNoteMirror != nullptr && gNoteMirrorCapacity > 0) {
    const uint32_t mirrored = length < gNoteMirrorCapacity ? length : gNoteMirrorCapacity - 1;
    std::memcpy(gNoteMirror, gCallNote, mirrored);
    gNoteMirror[mirrored] = '\0';
  }
}

void SetCallNoteMirror(char* buffer, uint32_t capacity) {
  gNoteMirror = buffer;
  gNoteMirrorCapacity = capacity;
}

void SetReportHandle(HANDLE handle) { gReportHandle = handle; }

void SetFaultSink(char* buffer, uint32_t capacity, volatile uint32_t* length, volatile LONG* kind) {
  gSink = buffer;
  gSinkCapacity = capacity;
  gSinkLength = length;
  gSinkKind = kind;
}

std::string AddressInWords(uintptr_t address, HMODULE module) {
  char text[96];
  if (InImage(address, module)) {
    std::snprintf(text, sizeof text, "0x%08lx (in the plug-in's image at offset 0x%lx)",
                  static_cast<unsigned long>(address),
                  static_cast<unsigned long>(address - reinterpret_cast<uintptr_t>(module)));
  } else {
    std::snprintf(text, sizeof text, "0x%08lx (outside the plug-in's image)",
                  static_cast<unsigned long>(address));
  }
  return text;
}

}  // namespace cvhost
