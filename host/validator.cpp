#include "validator.h"

#include <psapi.h>

#include <cstdio>
#include <cstring>

#include "call_clock.h"
#include "checks.h"
#include "child_process.h"
#include "emulated_host.h"
#include "fault_report.h"
#include "junit_report.h"
#include "plugin_file.h"
#include "report_file.h"

namespace cvhost {

namespace {

std::string PackRequest(const std::string& check, const ValidateOptions& options) {
  Packer out;
  out.Text(check).Text(options.plugin).Number(options.seed);
  out.Number(static_cast<uint16_t>(options.hostVersion)).Number(options.timeoutMs);
  out.Number(options.functions.size());
  for (const std::string& name : options.functions) out.Text(name);
  out.Number(options.userParameters.size());
  for (const std::string& bytes : options.userParameters) out.Text(bytes);
  return out.bytes();
}

bool UnpackRequest(const std::string& request, std::string* check, ValidateOptions* options) {
  Unpacker in(request);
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

// Runs one check in a process of its own, cvhost started again, and waits for its result.
CheckResult RunInChild(const Check& check, const ValidateOptions& options) {
  ChildProcess child;
  std::string error;
  // No handles inherited: what the plug-in prints goes nowhere, and the check's result comes
  // through the record.
  if (!child.Start("run-check", PackRequest(check.name, options), nullptr, {}, &error)) {
    return CheckResult::Fail("cvhost could not run the check: " + error);
  }
  const ChildProcess::Ending ending = child.Wait(options.timeoutMs);
  const ChildProcess::Report report = child.Read();
  const std::string note = report.note.empty() ? std::string() : ", " + report.note;
  if (ending == ChildProcess::Ending::CallTooLong && !report.done) {
    char limit[80];
    std::snprintf(limit, sizeof limit, "did not return within %lu s",
                  static_cast<unsigned long>(options.timeoutMs / 1000));
    return CheckResult::Fail(limit + note);
  }
  if (ending == ChildProcess::Ending::HostStuck && !report.done) {
    return CheckResult::Fail(
        "the host failed, not the plug-in: it did no work for the plug-in "
        "for " +
        std::to_string(ChildProcess::kHostLimitMs / 1000) + " s" + note);
  }
  if (ending == ChildProcess::Ending::NeverBegan) {
    return CheckResult::Fail("its process did not begin the check within a minute");
  }
  if (!report.done && !report.message.empty()) {
    // The fault report, without the tool's name and the line end.
    std::string line = report.message;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::string tool = "cvhost: ";
    if (line.compare(0, tool.size(), tool) == 0) line.erase(0, tool.size());
    return CheckResult::Fail(line);
  }
  if (!report.done) return CheckResult::Fail(UnexpectedEnd(child.ExitCode()) + note);
  if (report.verdict > static_cast<uint32_t>(Verdict::Warned)) {
    return CheckResult::Fail("the check's process wrote no valid result (a verdict of " +
                             std::to_string(report.verdict) +
                             "): code of the plug-in's wrote over the host's record");
  }
  CheckResult result;
  result.verdict = static_cast<Verdict>(report.verdict);
  result.message = report.message;
  result.peakMemory = report.peakMemory;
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

std::vector<const Check*> SelectedChecks(const ValidateOptions& options) {
  std::vector<const Check*> selected;
  for (const Check& check : Checks()) {
    if (!options.only.empty() && !Listed(options.only, check.name)) continue;
    if (Listed(options.skip, check.name)) continue;
    selected.push_back(&check);
  }
  return selected;
}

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
  // Before any check runs: the report's file is no input, and can be written.
  ReportFile junit;
  if (!options.junitPath.empty()) {
    std::vector<std::string> inputs = options.inputs;
    inputs.push_back(options.plugin);
    std::string error;
    if (!junit.Open(options.junitPath, inputs, &error)) {
      std::fprintf(stderr, "cvhost: %s\n", error.c_str());
      return kExitUsage;
    }
  }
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
  for (const Check* selected : SelectedChecks(options)) {
    const Check& check = *selected;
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
    std::string error;
    if (!junit.Write(JUnitXml(options.plugin, options.seed, reported, seconds), &error)) {
      std::fprintf(stderr, "cvhost: %s\n", error.c_str());
      return kExitHostFailure;
    }
  }
  return exitCode;
}

int RunCheckInChild(const std::string& sharedName) {
  std::string request, name;
  ChildRecord* record = OpenChildRecord(sharedName, &request);
  if (record == nullptr) return kExitUsage;
  ValidateOptions options;
  const Check* check = nullptr;
  if (UnpackRequest(request, &name, &options)) check = FindCheck(name);
  if (check == nullptr || check->run == nullptr) return kExitUsage;
  const CheckResult result = check->run(options);
  record->peakMemoryKb = static_cast<uint32_t>(PeakMemory() / 1024);
  FinishInChild(record, 0, static_cast<uint32_t>(result.verdict), result.message);
  return 0;
}

}  // namespace cvhost
