#include "validator.h"

#include <cstdio>
#include <cstring>

#include "checks.h"
#include "emulated_host.h"
#include "fault_report.h"
#include "junit_report.h"
#include "plugin_file.h"

namespace cvhost {

namespace {

// What parent and child share for one check: the request, and the result the child writes.
// A fault report goes straight into message; note always holds the call under way.
constexpr uint32_t kSharedMagic = 0x4B565643;  // "CVVK"
struct SharedRun {
  uint32_t magic;
  uint32_t requestLength;
  volatile LONG running;  // the child has begun the check: its time limit runs from here
  volatile LONG done;
  uint32_t verdict;
  volatile uint32_t messageLength;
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

// Waits for the check's process to end; false when the check did not end within its limit. The
// limit runs from the moment the check begins, not from the start of the process, which on a
// busy machine can take long by itself (the start gets a minute).
bool WaitForTheCheck(HANDLE process, const SharedRun& shared, DWORD limitMs) {
  constexpr DWORD kStartLimitMs = 60000;
  bool running = false;
  DWORD from = GetTickCount();
  for (;;) {
    if (!running && shared.running != 0) {
      running = true;
      from = GetTickCount();
    }
    const DWORD limit = running ? limitMs : kStartLimitMs;
    const DWORD waited = GetTickCount() - from;
    if (waited >= limit) return false;
    const DWORD step = limit - waited < 50 ? limit - waited : 50;
    if (WaitForSingleObject(process, step) == WAIT_OBJECT_0) return true;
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
    if (!WaitForTheCheck(process.hProcess, *shared, options.timeoutMs)) {
      TerminateJobObject(job, kExitPluginFault);
      TerminateProcess(process.hProcess, kExitPluginFault);
      WaitForSingleObject(process.hProcess, 30000);
      char limit[80];
      if (shared->running != 0) {
        std::snprintf(limit, sizeof limit, "did not return within %lu s",
                      static_cast<unsigned long>(options.timeoutMs / 1000));
      } else {
        std::snprintf(limit, sizeof limit, "its process did not begin the check within a minute");
      }
      const std::string note(shared->note, strnlen(shared->note, sizeof shared->note));
      result = CheckResult::Fail(limit + (note.empty() ? std::string() : ", " + note));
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
    } else {
      DWORD code = 0;
      GetExitCodeProcess(process.hProcess, &code);
      const std::string note(shared->note, strnlen(shared->note, sizeof shared->note));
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
  return verdict == Verdict::Passed ? "pass" : verdict == Verdict::Failed ? "FAIL" : "skip";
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

void ListChecks() {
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
    std::printf("each check in a process of its own with %lu s to run\n",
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
    } else if (options.inProcess) {
      result = check.run(options);
    } else {
      result = RunInChild(check, options);
    }
    const double seconds = Now() - began;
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
  size_t passed = 0, failed = 0, skipped = 0;
  for (const ReportedCheck& check : reported) {
    passed += check.result.verdict == Verdict::Passed;
    failed += check.result.verdict == Verdict::Failed;
    skipped += check.result.verdict == Verdict::Skipped;
  }
  const double seconds = Now() - start;
  std::printf("%zu checks: %zu passed, %zu failed, %zu skipped (%.1f s)\n", reported.size(), passed,
              failed, skipped, seconds);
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
  if (check == nullptr) return 2;
  SetFaultSink(shared->message, sizeof shared->message, &shared->messageLength);
  SetCallNoteMirror(shared->note, sizeof shared->note);
  shared->running = 1;
  const CheckResult result = check->run(options);
  const size_t length = std::min(result.message.size(), sizeof shared->message);
  std::memcpy(shared->message, result.message.data(), length);
  shared->messageLength = static_cast<uint32_t>(length);
  shared->verdict = static_cast<uint32_t>(result.verdict);
  shared->done = 1;
  return 0;
}

}  // namespace cvhost
