#include "tool/child_process.h"

#include <winternl.h>

#include <cstdio>
#include <cstring>

#include "emulation/exit_codes.h"
#include "emulation/fault_report.h"
#include "file/plugin_file.h"

namespace cvhost {

namespace {

constexpr uint32_t kRecordMagic = 0x4B565643;  // "CVVK"

// A path that does not fit makes GetModuleFileNameA return the full buffer size, and a failure
// makes it return 0; both give an empty string rather than a cut path.
std::string OwnPath() {
  char path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, length < sizeof path ? length : 0);
}

// Suspends every thread of this process but the caller's, until a look at the process's threads
// finds none that runs: a thread started meanwhile is found by the next look. It asks the
// system for the threads into memory of its own and takes no lock of the process's (the heap's,
// the loader's), which a thread it has suspended could hold.
void FreezeEveryOtherThread() {
  using Query = LONG(NTAPI*)(ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return;
  constexpr ULONG kSystemProcessInformation = 5;
  constexpr LONG kLengthMismatch = static_cast<LONG>(0xC0000004);
  constexpr int kLooks = 64;
  constexpr size_t kMostSuspended = 4096;
  static DWORD suspended[kMostSuspended];
  // The list goes here unless it needs more: a plug-in that has taken all the address space
  // leaves none to allocate.
  static char list[1u << 20];
  size_t count = 0;
  ULONG capacity = sizeof list;
  char* buffer = list;
  const DWORD self = GetCurrentThreadId();
  const DWORD process = GetCurrentProcessId();
  for (int look = 0; look < kLooks; ++look) {
    LONG status = kLengthMismatch;
    while (status == kLengthMismatch && capacity <= (64u << 20)) {
      if (buffer == nullptr) {
        buffer = static_cast<char*>(
            VirtualAlloc(nullptr, capacity, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (buffer == nullptr) return;
      }
      ULONG needed = 0;
      status = query(kSystemProcessInformation, buffer, capacity, &needed);
      if (status == kLengthMismatch) {
        if (buffer != list) VirtualFree(buffer, 0, MEM_RELEASE);
        buffer = nullptr;
        capacity *= 2;
      }
    }
    if (status < 0) break;
    bool found = false;
    ULONG at = 0;
    for (;;) {
      if (at > capacity - sizeof(SYSTEM_PROCESS_INFORMATION)) break;
      const auto* entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer + at);
      if (reinterpret_cast<uintptr_t>(entry->UniqueProcessId) == process) {
        const auto* threads = reinterpret_cast<const SYSTEM_THREAD_INFORMATION*>(entry + 1);
        const ULONG room = (capacity - at - sizeof *entry) / sizeof *threads;
        const ULONG listed = entry->NumberOfThreads < room ? entry->NumberOfThreads : room;
        for (ULONG i = 0; i < listed; ++i) {
          const auto id =
              static_cast<DWORD>(reinterpret_cast<uintptr_t>(threads[i].ClientId.UniqueThread));
          bool known = id == self;
          for (size_t k = 0; k < count && !known; ++k) known = suspended[k] == id;
          if (known || count == kMostSuspended) continue;
          suspended[count++] = id;
          found = true;
          HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, id);
          if (thread == nullptr) continue;
          // Suspending takes effect in its own time; asking for the context waits until it has.
          if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
            CONTEXT context = {};
            context.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(thread, &context);
          }
          CloseHandle(thread);
        }
        break;
      }
      if (entry->NextEntryOffset == 0 || entry->NextEntryOffset > capacity - at) break;
      at += entry->NextEntryOffset;
    }
    if (!found) break;
  }
  if (buffer != nullptr && buffer != list) VirtualFree(buffer, 0, MEM_RELEASE);
}

// advapi32's routines that ShieldFromChildren needs, looked up when first called, so that cvhost
// imports nothing beyond what every Windows has.
struct SecurityRoutines {
  using FromText = BOOL(WINAPI*)(LPCSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);
  using Set = BOOL(WINAPI*)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);
  FromText fromText = nullptr;
  Set set = nullptr;
};

const SecurityRoutines& Security() {
  static const SecurityRoutines routines = [] {
    SecurityRoutines found;
    if (HMODULE advapi = LoadLibraryA("advapi32.dll")) {
      found.fromText = reinterpret_cast<SecurityRoutines::FromText>(reinterpret_cast<void*>(
          GetProcAddress(advapi, "ConvertStringSecurityDescriptorToSecurityDescriptorA")));
      found.set = reinterpret_cast<SecurityRoutines::Set>(
          reinterpret_cast<void*>(GetProcAddress(advapi, "SetKernelObjectSecurity")));
    }
    return found;
  }();
  return routines;
}

// Applies the security descriptor that text gives, for what, to object.
bool SetSecurity(HANDLE object, const char* text, SECURITY_INFORMATION what) {
  const SecurityRoutines& security = Security();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (security.fromText == nullptr || security.set == nullptr ||
      !security.fromText(text, 1, &descriptor, nullptr)) {
    return false;
  }
  const bool set = security.set(object, what, descriptor) != FALSE;
  LocalFree(descriptor);
  return set;
}

}  // namespace

bool ShieldFromChildren(HANDLE object, bool thread) {
  // The system: everything. Everyone: waiting for it (SYNCHRONIZE), reading its descriptor
  // (READ_CONTROL) and asking its state (PROCESS_QUERY_LIMITED_INFORMATION, or
  // THREAD_QUERY_LIMITED_INFORMATION). The owner: reading its descriptor, in place of the
  // WRITE_DAC it has otherwise, with which it could give itself the rest.
  const char* dacl = thread ? "D:P(A;;0x1FFFFF;;;SY)(A;;0x120800;;;WD)(A;;0x20000;;;OW)"
                            : "D:P(A;;0x1FFFFF;;;SY)(A;;0x121000;;;WD)(A;;0x20000;;;OW)";
  if (!SetSecurity(object, dacl, DACL_SECURITY_INFORMATION)) return false;
  SetSecurity(object, "O:SY", OWNER_SECURITY_INFORMATION);
  return true;
}

// The bytes go in as the machine holds them; the reader is the same program on the same machine,
// so no byte order is fixed.
Packer& Packer::Number(uint64_t value) {
  bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
  return *this;
}

// The length comes first, so a text may hold zero bytes: "ab" becomes 8 bytes holding 2, then the
// 2 letters, 10 in all.
Packer& Packer::Text(const std::string& text) {
  Number(text.size());
  bytes_ += text;
  return *this;
}

// With fewer than 8 bytes left it answers 0 and clears ok_, which nothing sets again. A caller can
// therefore read all its values first and ask ok() once at the end.
uint64_t Unpacker::Number() {
  uint64_t value = 0;
  if (left_ < sizeof value) return ok_ = false, 0;
  std::memcpy(&value, data_, sizeof value);
  data_ += sizeof value, left_ -= sizeof value;
  return value;
}

std::string Unpacker::Text() {
  const uint64_t size = Number();
  // Compared in 64 bits before the size is narrowed, so a huge length cannot shrink into one that
  // seems to fit. If the length itself was missing, size is 0 and the text is empty, with ok_
  // already cleared.
  if (size > left_) return ok_ = false, std::string();
  std::string text(data_, static_cast<size_t>(size));
  data_ += size, left_ -= static_cast<size_t>(size);
  return text;
}

std::string UnexpectedEnd(DWORD code) {
  char text[160];
  // Windows error status codes start here: 0xC0000005, an access violation, is reported as an
  // exception, while 3 is reported as a plain exit code.
  if (code >= 0xC0000000u) {
    std::snprintf(text, sizeof text,
                  "its process ended with exception code 0x%08lx, which the host's fault "
                  "handlers did not see",
                  static_cast<unsigned long>(code));
  } else {
    std::snprintf(text, sizeof text, "its process ended with exit code %lu before it had a result",
                  static_cast<unsigned long>(code));
  }
  return text;
}

ChildProcess::~ChildProcess() {
  if (job_ != nullptr) CloseHandle(job_);  // ends whatever still runs in it
  if (process_ != nullptr) CloseHandle(process_);
  if (thread_ != nullptr) CloseHandle(thread_);
  if (record_ != nullptr) UnmapViewOfFile(record_);
  if (mapping_ != nullptr) CloseHandle(mapping_);
}

bool ChildProcess::Start(const std::string& verb, const std::string& request, HANDLE output,
                         const std::vector<HANDLE>& inherited, std::string* error) {
  // Before any process of the plug-in's can exist.
  static const bool shielded = [] {
    ShieldFromChildren(GetCurrentProcess(), false);
    ShieldFromChildren(GetCurrentThread(), true);
    return true;
  }();
  (void)shielded;
  const DWORD size = static_cast<DWORD>(sizeof(ChildRecord) + request.size());
  std::string name;
  for (int tries = 0; mapping_ == nullptr && tries < 8; ++tries) {
    name = NewRecordName(verb);
    mapping_ = NewRecordMapping(name, size);
  }
  if (mapping_ != nullptr) {
    record_ = static_cast<ChildRecord*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, size));
  }
  if (record_ == nullptr) {
    *error = "cannot share memory with a process of its own: " + SystemErrorText(GetLastError());
    return false;
  }
  std::memset(record_, 0, sizeof(ChildRecord));
  record_->magic = kRecordMagic;
  record_->requestLength = static_cast<uint32_t>(request.size());
  std::memcpy(record_ + 1, request.data(), request.size());

  // The child and all it may start run in a job, which ends them all when it is closed; no
  // process in it may leave it.
  job_ = CreateJobObjectA(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job_ == nullptr ||
      !SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    *error = "cannot make a job for a process of its own: " + SystemErrorText(GetLastError());
    return false;
  }
  for (HANDLE handle : inherited) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 1);
  if (output != nullptr) SetHandleInformation(output, HANDLE_FLAG_INHERIT, 1);
  const std::string self = OwnPath();
  std::string commandLine = "\"" + self + "\" " + verb + " " + name;
  // Without a console, as a plug-in runs in the windowed host; and so without a console
  // process of its own beside it, which under Wine costs as much again as the child itself.
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process = {};
  const BOOL inherit = output != nullptr || !inherited.empty();
  if (!CreateProcessA(self.c_str(), commandLine.data(), nullptr, nullptr, inherit,
                      CREATE_SUSPENDED | DETACHED_PROCESS, nullptr, nullptr, &startup, &process)) {
    *error = "cannot start a process of its own: " + SystemErrorText(GetLastError());
    return false;
  }
  for (HANDLE handle : inherited) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  if (output != nullptr) SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
  process_ = process.hProcess;
  if (!AssignProcessToJobObject(job_, process_)) {
    *error = "cannot put a process of its own in a job: " + SystemErrorText(GetLastError());
    TerminateProcess(process_, kExitHostFailure);
    CloseHandle(process.hThread);
    return false;
  }
  ResumeThread(process.hThread);
  // The host's thread, which calls the plug-in: kept to see whether it stands suspended.
  thread_ = process.hThread;
  started_ = GetTickCount();
  return true;
}

std::string ChildProcess::ClockBrokenWords(DWORD limitMs) {
  return "the call's clock, which the host keeps for cvhost in its process, stayed in the middle "
         "of an update for " +
         std::to_string(limitMs / 1000) +
         " s: the host's thread was stopped while it wrote it (a thread of the plug-in's "
         "suspended it?), or the plug-in's code wrote over it";
}

// Looks again at least every 50 ms while the process runs, so a broken limit is noticed up to
// about that much late.
ChildProcess::Ending ChildProcess::Wait(DWORD limitMs) {
  Ending ending = Ending::Ended;
  while (!Poll(limitMs, &ending)) WaitForSingleObject(process_, 50);
  return ending;
}

bool ChildProcess::Poll(DWORD limitMs, Ending* ending) {
  if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
    *ending = Ending::Ended;
    return true;
  }
  const DWORD now = GetTickCount();
  // Once the process has said that it began, that stands: the plug-in's code can write the
  // record, and a start taken back would leave its calls to the start's limit. The clock, which
  // the process starts before it loads the plug-in, says so too.
  if (record_->running != 0 || record_->clock.sequence != 0) begun_ = true;
  if (!begun_) {
    if (now - started_ < kStartLimitMs) return false;
    *ending = Ending::NeverBegan;
  } else {
    const ClockReading clock = ReadCallClock(record_->clock, now);
    if (!clock.settled && !unsettled_) {
      unsettled_ = true;
      unsettledSince_ = now;
    }
    if (clock.settled) unsettled_ = false;
    if (!clock.settled && now - unsettledSince_ < limitMs) return false;
    // The host's ticks come from the clock this process reads too: none of them lies before the
    // process began or after now, but for the tick's own steps.
    constexpr LONG kTickSlackMs = 1000;
    const bool wrong =
        clock.settled && (static_cast<LONG>(clock.since - started_) < -kTickSlackMs ||
                          static_cast<LONG>(clock.since - now) > kTickSlackMs);
    // Held, as an unsettled clock is, for the limit: a process that wrote it on its way to its
    // end has ended by then, and is told as a process that ended.
    if (wrong && !wrong_) wrongSince_ = now;
    wrong_ = wrong;
    if (wrong && now - wrongSince_ < limitMs) return false;
    if (!clock.settled) {
      *ending = Ending::ClockBroken;
    } else if (wrong) {
      *ending = Ending::ClockWrong;
    } else if (clock.pluginRuns && clock.pluginMs >= limitMs) {
      *ending = Ending::CallTooLong;
    } else if (!clock.pluginRuns && clock.hostMs >= limitMs && HostThreadSuspended()) {
      *ending = Ending::HostSuspended;
    } else if (!clock.pluginRuns && clock.hostMs >= kHostLimitMs) {
      *ending = Ending::HostStuck;
    } else {
      return false;
    }
  }
  EndJob();
  TerminateProcess(process_, kExitPluginFault);
  WaitForSingleObject(process_, 30000);
  return true;
}

std::string ChildProcess::ClockWrongWords() {
  return "the call's clock, which the host keeps for cvhost in its process, holds a time before "
         "its process began or one still to come, which no host wrote: the plug-in's code wrote "
         "over it";
}

std::string ChildProcess::HostSuspendedWords(DWORD limitMs) {
  return "the host's thread stood suspended for " + std::to_string(limitMs / 1000) +
         " s while the host worked for the plug-in: a thread of the plug-in's suspended it "
         "(SuspendThread on the thread that calls the plug-in), and the host cannot go on";
}

bool ChildProcess::HostThreadSuspended() const {
  if (thread_ == nullptr) return false;
  // Suspending it once more answers how often it was before; it goes on as it was at once.
  const DWORD before = SuspendThread(thread_);
  if (before == static_cast<DWORD>(-1)) return false;
  ResumeThread(thread_);
  return before > 0;
}

// 0 also stands for a process that was never started or whose code cannot be had, so it does not
// prove success by itself.
DWORD ChildProcess::ExitCode() const {
  DWORD code = 0;
  if (process_ == nullptr || !GetExitCodeProcess(process_, &code)) return 0;
  return code;
}

void ChildProcess::EndJob() {
  if (job_ != nullptr) TerminateJobObject(job_, kExitPluginFault);
}

ChildProcess::Report ChildProcess::Read() const {
  if (record_ == nullptr) return Report();
  Report report = ReadRecord(*record_);
  DWORD code = 0;
  if (report.done && report.broken.empty() && WaitForSingleObject(process_, 0) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(process_, &code) && code != FinishedExitCode(report.exitCode)) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "a result, but its process ended with code 0x%08lx, not as the host ends it "
                  "once it has written its result",
                  static_cast<unsigned long>(code));
    report.broken = text;
  }
  return report;
}

ChildProcess::Report ChildProcess::ReadRecord(const ChildRecord& record) {
  Report report;
  // Each value once: the plug-in's code ran in the child, and may have written anything here.
  report.running = record.running != 0;
  report.done = record.done != 0;
  report.exitCode = record.exitCode;
  report.verdict = record.verdict;
  report.peakMemory = uint64_t{record.peakMemoryKb} * 1024;
  report.faultKind = static_cast<uint32_t>(record.faultKind);
  report.calls = record.clock.calls;
  report.parameterNumber = record.parameter.number;
  report.parameterSeed = record.parameter.seedLow | uint64_t{record.parameter.seedHigh} << 32;
  report.callsSinceLoad = record.parameter.callsSinceLoad;
  uint32_t length = record.messageLength;
  if (length > sizeof record.message) {
    report.broken = "a message of " + std::to_string(length) + " bytes in a record that holds " +
                    std::to_string(sizeof record.message);
    length = sizeof record.message;
  }
  report.message.assign(record.message, length);
  if (report.broken.empty() && report.message.find('\0') != std::string::npos) {
    report.broken = "a message with a zero byte in it";
  }
  report.note.assign(record.note, strnlen(record.note, sizeof record.note));
  // The call under way: a call that validate ends is said without it when it is no host's.
  std::string ignored;
  report.callKnown = CallOfFacts(record.call, &report.call, &ignored);
  if (report.callKnown && report.call.phase == Phase::Call) {
    report.call.parameterNumber = report.parameterNumber;
    report.call.parameterSeed = report.parameterNumber != 0 ? report.parameterSeed : 0;
  }
  std::string broken;
  if (report.done) {
    if (!FindingOfFacts(record.finding, &report.finding, &broken) && report.broken.empty()) {
      report.broken = broken;
    }
  } else if (!report.message.empty()) {
    // A fault's report: its facts, in the call under way, with that call's parameter; on a
    // thread of the plug-in's, in none.
    FindingFacts fault = {};
    fault.fault = record.fault;
    fault.call = record.call;
    if (!FindingOfFacts(fault, &report.finding, &broken)) {
      if (report.broken.empty()) report.broken = broken;
    } else if (report.finding.Has(FaultFacts::kThread)) {
      report.finding.phase = Phase::Thread;
      report.finding.callKind = report.finding.function = 0;
      report.finding.condition.clear();
    } else if (report.finding.phase == Phase::Call) {
      report.finding.parameterNumber = report.call.parameterNumber;
      report.finding.parameterSeed = report.call.parameterSeed;
    }
  }
  return report;
}

std::string NewRecordName(const std::string& verb) {
  uint8_t random[16] = {};
  using Generate = BOOLEAN(WINAPI*)(void*, ULONG);
  // RtlGenRandom, looked up when called, so that cvhost imports nothing beyond what every
  // Windows has.
  static const Generate generate = [] {
    HMODULE advapi = LoadLibraryA("advapi32.dll");
    return advapi == nullptr ? nullptr
                             : reinterpret_cast<Generate>(reinterpret_cast<void*>(
                                   GetProcAddress(advapi, "SystemFunction036")));
  }();
  if (generate == nullptr || !generate(random, sizeof random)) {
    static LONG starts = 0;
    LARGE_INTEGER counter = {};
    QueryPerformanceCounter(&counter);
    FILETIME time = {};
    GetSystemTimeAsFileTime(&time);
    const uint64_t parts[2] = {static_cast<uint64_t>(counter.QuadPart) ^
                                   (uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime),
                               uint64_t{GetCurrentProcessId()} << 32 ^
                                   static_cast<uint64_t>(InterlockedIncrement(&starts)) ^
                                   reinterpret_cast<uintptr_t>(&counter)};
    std::memcpy(random, parts, sizeof random);
  }
  std::string name = "Local\\cvhost-" + verb + "-";
  for (const uint8_t byte : random) {
    name += "0123456789abcdef"[byte >> 4];
    name += "0123456789abcdef"[byte & 15];
  }
  return name;
}

HANDLE NewRecordMapping(const std::string& name, DWORD size) {
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
  if (mapping != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mapping);
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  return mapping;
}

ChildRecord* OpenChildRecord(const std::string& name, std::string* request) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str());
  if (mapping == nullptr) return nullptr;
  auto* record = static_cast<ChildRecord*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (record == nullptr || record->magic != kRecordMagic) return nullptr;
  MEMORY_BASIC_INFORMATION view = {};
  VirtualQuery(record, &view, sizeof view);
  if (view.RegionSize < sizeof(ChildRecord) ||
      record->requestLength > view.RegionSize - sizeof(ChildRecord)) {
    return nullptr;
  }
  request->assign(reinterpret_cast<const char*>(record + 1), record->requestLength);
  SetFaultSink(record->message, sizeof record->message, &record->messageLength, &record->faultKind,
               &record->fault);
  SetCallNoteMirror(record->note, sizeof record->note);
  SetCallFactsMirror(&record->call);
  UseCallClock(&record->clock);
  HostGetsThread(true);
  record->running = 1;
  return record;
}

void FinishInChild(ChildRecord* record, uint32_t exitCode, uint32_t verdict,
                   const std::string& message, const Finding& finding) {
  // A thread of the plug-in's may have faulted meanwhile: its report stands.
  ClaimTheReport();
  std::fflush(nullptr);
  FreezeEveryOtherThread();
  WriteResult(record, exitCode, verdict, message, finding);
  TerminateProcess(GetCurrentProcess(), FinishedExitCode(exitCode));
  for (;;) Sleep(INFINITE);
}

void WriteResult(ChildRecord* record, uint32_t exitCode, uint32_t verdict,
                 const std::string& message, const Finding& finding) {
  record->finding = FactsOf(finding);
  const size_t length =
      message.size() < sizeof record->message ? message.size() : sizeof record->message;
  std::memcpy(record->message, message.data(), length);
  record->messageLength = static_cast<uint32_t>(length);
  record->exitCode = exitCode;
  record->verdict = verdict;
  record->done = 1;
}

}  // namespace cvhost
