/*
 * Carries one check into a process of its own and its outcome back. The parent packs the check's
 * name and options into bytes; the child unpacks them, runs the check and writes its verdict,
 * message and finding into a shared record. The parent then makes a CheckResult from that record
 * and from the way the process ended. Code of the plug-in's can write over the record, so the
 * parent tests its verdict and exit code before it takes them over.
 */
#include "tool/check_process.h"

#include <psapi.h>

#include <cstdio>

#include "checks/parameters.h"
#include "checks/registry.h"
#include "emulation/exit_codes.h"
#include "emulation/fault_report.h"

namespace cvhost {

namespace {

// Reads the fields in the order in which PackRequest writes them. The bytes carry no field names,
// so a field added to one function must be added at the same place in the other. The options count
// only when this returns true, for ok() is asked once, after the last field.
bool UnpackRequest(const std::string& request, std::string* check, ValidateOptions* options) {
  Unpacker in(request);
  *check = in.Text();
  options->plugin = in.Text();
  options->seed = in.Number();
  // The remainder keeps the level within 0 to 2 whatever number arrives: a 5 becomes 2.
  options->level = static_cast<Level>(in.Number() % 3);
  options->hostVersion = static_cast<int16_t>(in.Number());
  options->timeoutMs = static_cast<DWORD>(in.Number());
  options->onlyUserParameters = in.Number() != 0;
  options->parameterNumber = static_cast<uint32_t>(in.Number());
  options->callsPerParameter = static_cast<uint32_t>(in.Number());
  options->saveParamsDir = in.Text();
  // ok() is asked on each turn, so that a damaged count cannot keep the loop going once reading
  // has failed.
  for (uint64_t n = in.Number(); in.ok() && n > 0; --n) options->functions.push_back(in.Text());
  for (uint64_t n = in.Number(); in.ok() && n > 0; --n) {
    options->userParameters.push_back(in.Text());
    options->userParameterFiles.push_back(in.Text());
  }
  return in.ok();
}

// Whether a finished record's exit code is one that RunCheckInChild writes with its verdict:
// none, the refusal of the host's version, or a failed load with a failure.
bool RecordedExitCode(uint32_t code, Verdict verdict) {
  // These two codes go with every verdict. The codes for a failed load need a failure:
  // kExitNoEntry with a check that passed is refused.
  if (code == 0 || code == static_cast<uint32_t>(kExitRefused)) return true;
  return verdict == Verdict::Failed && (code == static_cast<uint32_t>(kExitCannotLoad) ||
                                        code == static_cast<uint32_t>(kExitNoEntry));
}

}  // namespace

CheckResult ResultOfFaultLine(const std::string& line, FaultKind kind) {
  // A broken rule fails the check, and a failure of the host also ends the run. Every other kind,
  // a number the enumeration does not have among them, becomes a plain error.
  if (kind == FaultKind::Rule) return CheckResult::Fail(line);
  const CheckResult error = CheckResult::Error(line);
  return kind == FaultKind::Host ? error.EndingRunWith(kExitHostFailure) : error;
}

std::string PackRequest(const std::string& check, const ValidateOptions& options) {
  Packer out;
  out.Text(check).Text(options.plugin).Number(options.seed).Number(static_cast<int>(options.level));
  // The version may be negative. Through uint16_t, -1 travels as 65535, and the cast to int16_t in
  // UnpackRequest makes it -1 again.
  out.Number(static_cast<uint16_t>(options.hostVersion)).Number(options.timeoutMs);
  out.Number(options.onlyUserParameters).Number(options.parameterNumber);
  out.Number(options.callsPerParameter).Text(options.saveParamsDir);
  out.Number(options.functions.size());
  for (const std::string& name : options.functions) out.Text(name);
  out.Number(options.userParameters.size());
  for (size_t n = 0; n < options.userParameters.size(); ++n) {
    out.Text(options.userParameters[n]);
    // Writes "" for a parameter without a file, because the reader takes texts in pairs and one
    // left out would shift everything after it.
    out.Text(n < options.userParameterFiles.size() ? options.userParameterFiles[n] : "");
  }
  return out.bytes();
}

// Looked up when called, so that cvhost imports nothing beyond what every Windows has.
uint64_t PeakMemory() {
  using Query = BOOL(WINAPI*)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);
  // Looked up once, at the first call, and kept, a null included. Older systems have the routine
  // only in psapi.dll, which stays loaded because the pointer leads into it.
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
  // 0 stands for a peak that could not be measured.
  if (query == nullptr || !query(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
}

CheckResult ResultOfChild(const ChildProcess& child, ChildProcess::Ending ending,
                          const ValidateOptions& options) {
  // Only this step needs the process itself; ResultOfRecord works on plain values.
  return ResultOfRecord(child.Read(), child.ExitCode(), ending, options);
}

CheckResult ResultOfRecord(const ChildProcess::Report& report, DWORD exitCode,
                           ChildProcess::Ending ending, const ValidateOptions& options) {
  const std::string note = report.note.empty() ? std::string() : ", " + report.note;
  // A call that validate ended, in the call under way (when the record says one a host wrote).
  const auto ended = [&report](Rule rule) {
    // Without a known call the finding names the rule alone, so that no half-written call is
    // reported.
    Finding finding = report.callKnown ? report.call : Finding();
    finding.rule = rule;
    return finding;
  };
  CheckResult result;
  // How the parent ended the process stands, whatever its record says.
  if (ending == ChildProcess::Ending::CallTooLong) {
    char limit[80];
    std::snprintf(limit, sizeof limit, "did not return within %lu s",
                  static_cast<unsigned long>(options.timeoutMs / 1000));
    result = CheckResult::Error(limit + note).Found(ended(Rule::Timeout));
  } else if (ending == ChildProcess::Ending::HostStuck) {
    result = CheckResult::Error(
                 "the host failed, not the plug-in: it did no work for the "
                 "plug-in for " +
                 std::to_string(ChildProcess::kHostLimitMs / 1000) + " s" + note)
                 .Found(ended(Rule::HostStuck))
                 .EndingRunWith(kExitHostFailure);
  } else if (ending == ChildProcess::Ending::ClockBroken) {
    result = CheckResult::Error(ChildProcess::ClockBrokenWords(options.timeoutMs) + note)
                 .Found(ended(Rule::ClockBroken));
  } else if (ending == ChildProcess::Ending::ClockWrong) {
    result =
        CheckResult::Error(ChildProcess::ClockWrongWords() + note).Found(ended(Rule::ClockWrong));
  } else if (ending == ChildProcess::Ending::HostSuspended) {
    result = CheckResult::Error(ChildProcess::HostSuspendedWords(options.timeoutMs) + note)
                 .Found(ended(Rule::HostSuspended));
  } else if (ending == ChildProcess::Ending::NeverBegan) {
    // Neither the note nor a call is used here, since the check had not begun.
    result = CheckResult::Error("its process did not begin the check within a minute")
                 .Found(Rule::NeverBegan)
                 .EndingRunWith(kExitHostFailure);
  } else if (!report.broken.empty()) {
    result = CheckResult::Error("the check's process wrote no valid result (" + report.broken +
                                "): code of the plug-in's wrote over the host's record")
                 .Found(Rule::RecordBroken);
  } else if (!report.done && !report.message.empty()) {
    // The fault report, without the tool's name and the line end: a broken rule fails the
    // check, a crash or the host's failure leaves it in error.
    std::string line = report.message;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::string tool = "cvhost: ";
    if (line.compare(0, tool.size(), tool) == 0) line.erase(0, tool.size());
    result = ResultOfFaultLine(line, static_cast<FaultKind>(report.faultKind));
    result.finding = report.finding;
  } else if (!report.done) {
    // With neither a result nor a fault report, the exit code of the process itself is the clue
    // left; the one in the record was not written with a verdict.
    result = CheckResult::Error(UnexpectedEnd(exitCode) + note).Found(ended(Rule::UnexpectedEnd));
  } else if (report.verdict > static_cast<uint32_t>(Verdict::Error) ||
             !RecordedExitCode(report.exitCode, static_cast<Verdict>(report.verdict))) {
    // Names the part that is wrong. A code that would do with a failed check is wrong only beside
    // this verdict, so both are named: "an exit code of N with a verdict of 0". A code that goes
    // with no verdict is named alone.
    const std::string what = report.verdict > static_cast<uint32_t>(Verdict::Error)
                                 ? "a verdict of " + std::to_string(report.verdict)
                                 : "an exit code of " + std::to_string(report.exitCode) +
                                       (RecordedExitCode(report.exitCode, Verdict::Failed)
                                            ? " with a verdict of " + std::to_string(report.verdict)
                                            : std::string());
    result = CheckResult::Error("the check's process wrote no valid result (" + what +
                                "): code of the plug-in's wrote over the host's record")
                 .Found(Rule::RecordBroken);
  } else {
    result.verdict = static_cast<Verdict>(report.verdict);
    result.message = report.message;
    result.peakMemory = report.peakMemory;
    // Undoes the packing in RunCheckInChild, where one number carries either the refusal or the
    // run's exit code. A refusal sets the flag and leaves runExitCode at its default.
    result.versionRefused = report.exitCode == static_cast<uint32_t>(kExitRefused);
    if (!result.versionRefused) result.runExitCode = static_cast<int>(report.exitCode);
    result.finding = report.finding;
  }
  return result;
}

int RunCheckInChild(const std::string& sharedName) {
  std::string request, name;
  ChildRecord* record = OpenChildRecord(sharedName, &request);
  // This return and the one below come before any verdict is written, so the parent sees a record
  // that is not done.
  if (record == nullptr) return kExitUsage;
  ValidateOptions options;
  const Check* check = nullptr;
  if (UnpackRequest(request, &name, &options)) check = FindCheck(name);
  if (check == nullptr || check->run == nullptr) return kExitUsage;
  // The mark lies in the shared record, so it has to be set before the check runs.
  SetParameterMark(&record->parameter);
  const CheckResult result = RunCheck(*check, options);
  // Taken after the check, so that its peak is included, and stored before FinishInChild completes
  // the record. In KiB, 32 bits reach to 4 TiB.
  record->peakMemoryKb = static_cast<uint32_t>(PeakMemory() / 1024);
  // The record's exit code carries the refusal of the host's version, or a load that failed,
  // which the run's ends with.
  FinishInChild(record,
                static_cast<uint32_t>(result.versionRefused ? kExitRefused : result.runExitCode),
                static_cast<uint32_t>(result.verdict), result.message, result.finding);
}

}  // namespace cvhost
