#include "validator.h"

#include <psapi.h>

#include <cstdio>
#include <cstring>

#include "call_clock.h"
#include "checks.h"
#include "emulated_host.h"
#include "fault_report.h"
#include "junit_report.h"
#include "plugin_file.h"

namespace cvhost {

namespace {

// What parent and child share for one check: the request, and the result the child writes.
// A fault report goes straight into message; note always holds the call under way; the clock
// says how long the plug-in has had the call under way.
constexpr uint32_t kSharedMagic = 0x4B565643;  // "CVVK"
struct SharedRun {
  uint32_t magic;
  uint32_t requestLength;
  volatile LONG running;  // the child has begun the check
  volatile LONG done;
  CallClock clock;
  uint32_t verdict;
  volatile uint32_t messageLength;
  uint32_t peakMemoryKb;  // the check's process's peak working set
  char message[16384];
  char note[1024];
  char request[1];  // requestLength bytes
};

void PutNumber(std::string& out, uint64_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void PutText(std::string& out, const std::string& text) {
  PutNumber(out, text.size());
  out += text;
}

class Reader {
 public:
  Reader(const char* data, size_t size) : data_(data), left_(size) {}
  uint64_t Number() {
    uint64_t value = 0;
    if (left_ < sizeof value) return ok_ = false, 0;
    std::memcpy(&value, data_, sizeof value);
    data_ += sizeof value, left_ -= sizeof value;
    return value;
  }
  std::string Text() {
    const uint64_t size = Number();
    if (size > left_) return ok_ = false, std::string();
    std::string text(data_, static_cast<size_t>(size));
    data_ += size, left_ -= static_cast<size_t>(size);
    return text;
  }
  bool ok() const { return ok_; }

 private:
  const char* data_;
  size_t left_;
  bool ok_ = true;
};

std::string PackRequest(const std::string& check, const ValidateOptions& options) {
  std::string out;
  PutText(out, check);
  PutText(out, options.plugin);
  PutNumber(out, options.seed);
  PutNumber(out, static_cast<uint16_t>(options.hostVersion));
  PutNumber(out, options.timeoutMs);
  PutNumber(out, options.functions.size());
  for (const std::string& name : options.functions) PutText(out, name);
  PutNumber(out, options.userParameters.size());
  for (const std::string& bytes : options.userParameters) PutText(out, bytes);
  return out;
}

bool UnpackRequest(const char* data, size_t size, std::string* check, ValidateOptions* options) {
  Reader in(data, size);
  *check = in.Text();
  options->plugin = in.Text();
  options->seed = in.Number();
  options->hostVersion = static_cast<int16_t>(in.Number());
  options->timeoutMs = static_cast<DWORD>(in.Number());
  for (uint64_t n = in.Number(); in.ok() && n > 0; --n) options->functions.push_back(in.Text());
  for (uint64_t n = in.Number(); in.ok() && n > 0; --n) {
    options->userParameters.push_back(in.Text());
  }
  return in.ok();
}

const Check* FindCheck(const std::string& name) {
  for (const Check& check : Checks()) {
    if (name == check.name) return &check;
  }
  return nullptr;
}

// This process's peak working set, in bytes; 0 where the system does not say. Looked up when
// called, so that cvhost imports nothing beyond what every Windows has.
uint64_t PeakMemory() {
  using Query = BOOL(WINAPI*)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);
  static const Query query = [] {
    auto found = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo")));
    if (found == nullptr) {
      if (HMODULE psapi = LoadLibraryA("psapi.dll")) {
        found = reinterpret_cast<Query>(
            reinterpret_cast<void*>(GetProcAddress(psapi, "GetProcessMemoryInfo")));
      }
    }
    return found;
  }();
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (query == nullptr || !query(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
}

double Now() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::string OwnPath() {
  char path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, length);
}

// What an exit code the check's process ended with says, when it left no result.
std::string UnexpectedEnd(DWORD code) {
  char text[160];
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

// How long the host may work without handing the plug-in the thread before the check counts
// as stuck in the host (its own fault, not the plug-in's), and how long a check's process may
// take to begin the check at all on a busy machine.
constexpr DWORD kHostLimitMs = 120000;
constexpr DWORD kStartLimitMs = 60000;

enum class Ending { Ended, CallTooLong, HostStuck, NeverBegan };

// Waits for the check's process to end. Each call of the plug-in (its load and unload too) is
// held to limitMs of the plug-in's own time, as the clock in shared says; the host's own work,
// in its routines and between calls, does not count.
Ending WaitForTheCheck(HANDLE process, const SharedRun& shared, DWORD limitMs) {
  const DWORD started = GetTickCount();
  for (;;) {
    if (WaitForSingleObject(process, 50) == WAIT_OBJECT_0) return Ending::Ended;
    const DWORD now = GetTickCount();
    if (shared.running == 0) {
      if (now - started >= kStartLimitMs) return Ending::NeverBegan;
      continue;
    }
    const ClockReading clock = ReadCallClock(shared.clock, now);
    if (clock.pluginRuns && clock.pluginMs >= limitMs) return Ending::CallTooLong;
    if (!clock.pluginRuns && clock.hostMs >= kHostLimitMs) return Ending::HostStuck;
  }
}

// Runs one check in a process of its own, cvhost started again, and waits for its result.
CheckResult RunInChild(const Check& check, const ValidateOptions& options) {
  static unsigned runs = 0;
  const std::string request = PackRequest(check.name, options);
  const std::string name = "Local\\cvhost-validate-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount()) + "-" + std::to_string(++runs);
  const DWORD size = static_cast<DWORD>(offsetof(SharedRun, request) + request.size());
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
  if (mapping == nullptr) {
    return CheckResult::Fail("cannot share memory with the check's process: " +
                             SystemErrorText(GetLastError()));
  }
  auto* shared = static_cast<SharedRun*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size));
  if (shared == nullptr) {
    CloseHandle(mapping);
    return CheckResult::Fail("cannot share memory with the check's process: " +
                             SystemErrorText(GetLastError()));
  }
  std::memset(shared, 0, offsetof(SharedRun, request));
  shared->magic = kSharedMagic;
  shared->requestLength = static_cast<uint32_t>(request.size());
  std::memcpy(shared->request, request.data(), request.size());

  // The child and all it may start run in a job, which ends them all when it is closed.
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  const std::string self = OwnPath();
  std::string commandLine = "\"" + self + "\" run-check " + name;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  CheckResult result;
  // No handles inherited: what the plug-in prints goes nowhere, and its report comes through
  // the shared memory.
  if (!CreateProcessA(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    result =
        CheckResult::Fail("cannot start the check's process: " + SystemErrorText(GetLastError()));
  } else {
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    const Ending ending = WaitForTheCheck(process.hProcess, *shared, options.timeoutMs);
    if (ending != Ending::Ended) {
      TerminateJobObject(job, kExitPluginFault);
      TerminateProcess(process.hProcess, kExitPluginFault);
      WaitForSingleObject(process.hProcess, 30000);
    }
    const std::string note(shared->note, strnlen(shared->note, sizeof shared->note));
    if (ending == Ending::CallTooLong && shared->done == 0) {
      char limit[80];
      std::snprintf(limit, sizeof limit, "did not return within %lu s",
                    static_cast<unsigned long>(options.timeoutMs / 1000));
      result = CheckResult::Fail(limit + (note.empty() ? std::string() : ", " + note));
    } else if (ending == Ending::HostStuck && shared->done == 0) {
      result = CheckResult::Fail(
          "the host failed, not the plug-in: it did no work for the plug-in for " +
          std::to_string(kHostLimitMs / 1000) + " s" + (note.empty() ? "" : ", " + note));
    } else if (ending == Ending::NeverBegan) {
      result = CheckResult::Fail("its process did not begin the check within a minute");
    } else if (shared->messageLength > 0 && shared->done == 0) {
      // The fault report, without the tool's name and the line end.
      std::string line(shared->message, shared->messageLength);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      const std::string tool = "cvhost: ";
      if (line.compare(0, tool.size(), tool) == 0) line.erase(0, tool.size());
      result = CheckResult::Fail(line);
    } else if (shared->done != 0) {
      result.verdict = static_cast<Verdict>(shared->verdict);
      result.message.assign(shared->message, shared->messageLength);
      result.peakMemory = uint64_t{shared->peakMemoryKb} * 1024;
    } else {
      DWORD code = 0;
      GetExitCodeProcess(process.hProcess, &code);
      result = CheckResult::Fail(UnexpectedEnd(code) + (note.empty() ? "" : ", " + note));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(job);
  UnmapViewOfFile(shared);
  CloseHandle(mapping);
  return result;
}

const char* VerdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::Passed:
      return "pass";
    case Verdict::Failed:
      return "FAIL";
    case Verdict::Skipped:
      return "skip";
    case Verdict::Warned:
      return "warn";
  }
  return "?";
}

bool Listed(const std::vector<std::string>& names, const char* name) {
  for (const std::string& listed : names) {
    if (listed == name) return true;
  }
  return false;
}

}  // namespace

const std::vector<Check>& Checks() {
  static const std::vector<Check> all = [] {
    std::vector<Check> checks;
    for (const auto& group :
         {FileChecks(), RegistrationChecks(), InitChecks(), CallChecks(), UnknownCallChecks()}) {
      checks.insert(checks.end(), group.begin(), group.end());
    }
    return checks;
  }();
  return all;
}

bool IsCheckName(const std::string& name) { return FindCheck(name) != nullptr; }

// The text in lines of at most width characters, each after indent.
std::string Wrapped(const std::string& text, const std::string& indent, size_t width) {
  std::string out, line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
      out += indent + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    at = end + 1;
  }
  if (!line.empty()) out += indent + line + "\n";
  return out;
}

void ListChecks(bool details) {
  if (details) {
    for (const Check& check : Checks()) {
      std::printf("%s%s\n%s", &check == &Checks().front() ? "" : "\n", check.name,
                  Wrapped(check.details, "  ", 75).c_str());
    }
    return;
  }
  size_t width = 0;
  for (const Check& check : Checks()) width = std::max(width, std::strlen(check.name));
  for (const Check& check : Checks()) {
    std::printf("%-*s  %s\n", static_cast<int>(width), check.name, check.description);
  }
}

int Validate(const ValidateOptions& options) {
  std::printf(
      "cvhost validate %s: seed %llu (--seed %llu repeats this run), host interface "
      "version %d, ",
      options.plugin.c_str(), static_cast<unsigned long long>(options.seed),
      static_cast<unsigned long long>(options.seed), options.hostVersion);
  if (options.inProcess) {
    std::printf("every check in this process\n");
  } else {
    std::printf("each check in a process of its own, each call with %lu s to return\n",
                static_cast<unsigned long>(options.timeoutMs / 1000));
  }
  std::fflush(stdout);
  const double start = Now();
  std::vector<ReportedCheck> reported;
  int exitCode = 0;
  std::string cannotRun;  // why the checks after a fatal failure cannot run
  for (const Check& check : Checks()) {
    if (!options.only.empty() && !Listed(options.only, check.name)) continue;
    if (Listed(options.skip, check.name)) continue;
    const double began = Now();
    CheckResult result;
    if (!cannotRun.empty()) {
      result = CheckResult::Skip(cannotRun);
    } else if (check.inParent != nullptr &&
               ((result = check.inParent(options)).verdict != Verdict::Passed ||
                check.run == nullptr)) {
      // Read from the file in this process: that result stands.
    } else if (options.inProcess) {
      result = check.run(options);
      result.peakMemory = PeakMemory();
    } else {
      result = RunInChild(check, options);
    }
    const double seconds = Now() - began;
    if (options.strict && result.verdict == Verdict::Warned) {
      result = CheckResult::Fail("a warning, which --strict fails: " + result.message);
    }
    std::printf("%s  %s%s%s\n", VerdictWord(result.verdict), check.name,
                result.message.empty() ? "" : ": ", result.message.c_str());
    std::fflush(stdout);
    if (result.verdict == Verdict::Failed) {
      if (check.fatalExitCode != 0 && exitCode == 0) {
        exitCode = check.fatalExitCode;
        cannotRun = std::string("the plug-in cannot be called (see ") + check.name + ")";
      } else if (exitCode == 0) {
        exitCode = kExitChecksFailed;
      }
    }
    reported.push_back({check.name, result, seconds});
  }
  size_t passed = 0, failed = 0, skipped = 0, warned = 0;
  for (const ReportedCheck& check : reported) {
    passed += check.result.verdict == Verdict::Passed;
    failed += check.result.verdict == Verdict::Failed;
    skipped += check.result.verdict == Verdict::Skipped;
    warned += check.result.verdict == Verdict::Warned;
  }
  const double seconds = Now() - start;
  std::printf("%zu checks: %zu passed, %zu failed, %zu warned, %zu skipped (%.1f s)\n",
              reported.size(), passed, failed, warned, skipped, seconds);
  if (!options.junitPath.empty()) {
    const std::string xml = JUnitXml(options.plugin, options.seed, reported, seconds);
    FILE* file = std::fopen(options.junitPath.c_str(), "wb");
    if (file == nullptr || std::fwrite(xml.data(), 1, xml.size(), file) != xml.size()) {
      std::fprintf(stderr, "cvhost: cannot write %s\n", options.junitPath.c_str());
      if (file != nullptr) std::fclose(file);
      return 2;
    }
    std::fclose(file);
  }
  return exitCode;
}

int RunCheckInChild(const std::string& sharedName) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, sharedName.c_str());
  if (mapping == nullptr) return 2;
  auto* shared = static_cast<SharedRun*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (shared == nullptr || shared->magic != kSharedMagic) return 2;
  std::string name;
  ValidateOptions options;
  const Check* check = nullptr;
  if (UnpackRequest(shared->request, shared->requestLength, &name, &options)) {
    check = FindCheck(name);
  }
  if (check == nullptr || check->run == nullptr) return 2;
  SetFaultSink(shared->message, sizeof shared->message, &shared->messageLength);
  SetCallNoteMirror(shared->note, sizeof shared->note);
  UseCallClock(&shared->clock);
  HostGetsThread(true);
  shared->running = 1;
  const CheckResult result = check->run(options);
  // A thread of the plug-in's may have faulted meanwhile: its report stands.
  ClaimTheReport();
  const size_t length = std::min(result.message.size(), sizeof shared->message);
  std::memcpy(shared->message, result.message.data(), length);
  shared->messageLength = static_cast<uint32_t>(length);
  shared->peakMemoryKb = static_cast<uint32_t>(PeakMemory() / 1024);
  shared->verdict = static_cast<uint32_t>(result.verdict);
  shared->done = 1;
  return 0;
}

}  // namespace cvhost
