#include "tool/validator.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "checks/parameters.h"
#include "checks/registry.h"
#include "emulation/exit_codes.h"
#include "emulation/fault_report.h"
#include "file/plugin_file.h"
#include "file/printable.h"
#include "kvhush_version.h"
#include "tool/check_process.h"
#include "tool/check_scheduler.h"
#include "tool/progress.h"
#include "tool/report_file.h"
#include "tool/reports.h"
#include "tool/run_results.h"

namespace cvhost {

namespace {

std::string NowIso8601() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  return Iso8601(now);
}

std::string Hostname() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  // On success size has become the name's length without its null, which is the length the string
  // needs.
  return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

// The folder of a file's path ("" for the current one).
std::string FolderOf(const std::string& path) {
  // Either kind of slash counts and stays in the result: "out/run.xml" gives "out/", and "run.xml"
  // gives "".
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// "cvhost validate PLUGIN: seed S (--seed S repeats this run), level L, ...": what the run is.
void PrintFirstLine(const ValidateOptions& options) {
  std::printf(
      "%s %s: seed %llu (--seed %llu repeats this run), level %s, host "
      "interface version %d, ",
      options.command.c_str(), PrintableWord(options.plugin).c_str(),
      static_cast<unsigned long long>(options.seed), static_cast<unsigned long long>(options.seed),
      LevelName(options.level), options.hostVersion);
  if (options.level == Level::Thorough && options.parameterNumber == 0 &&
      !options.onlyUserParameters) {
    std::printf("each check also with the seeds %llu and %llu, ",
                static_cast<unsigned long long>(RoundSeed(options.seed, 1)),
                static_cast<unsigned long long>(RoundSeed(options.seed, 2)));
  }
  if (options.inProcess) {
    std::printf("every check in this process\n");
  } else {
    std::printf(
        "each check in a process of its own (%u at once), each call with %lu s to "
        "return\n",
        options.jobs, static_cast<unsigned long>(options.timeoutMs / 1000));
  }
  std::fflush(stdout);
}

// What the reports say of the run, but for its time.
RunFacts FactsOf(const ValidateOptions& options) {
  RunFacts facts;
  facts.plugin = options.plugin;
  facts.seed = options.seed;
  facts.roundSeeds.push_back(options.seed);
  if (options.level == Level::Thorough && options.parameterNumber == 0 &&
      !options.onlyUserParameters) {
    for (unsigned round = 1; round < kThoroughRounds; ++round) {
      facts.roundSeeds.push_back(RoundSeed(options.seed, round));
    }
  }
  facts.level = LevelName(options.level);
  facts.hostVersion = options.hostVersion;
  facts.timeoutSeconds = options.timeoutMs / 1000;
  facts.jobs = options.inProcess ? 1 : options.jobs;
  facts.strict = options.strict;
  facts.started = NowIso8601();
  facts.hostname = Hostname();
  facts.version = KVHUSH_VERSION_TEXT;
  return facts;
}

// What a run has to finish with once its checks are over: the summary, the reports, the exit
// code.
struct RunEnd {
  const ValidateOptions* options = nullptr;
  const std::vector<std::string>* inputs = nullptr;
  RunResults* results = nullptr;
  RunFacts* facts = nullptr;
  RunReports* reports = nullptr;
  double start = 0;
};

int Finish(const RunEnd& run) {
  RunResults& results = *run.results;
  RunFacts& facts = *run.facts;
  EraseProgress();
  const std::vector<ReportedCheck> reported = results.Reported();
  for (const ReportedCheck& check : reported) {
    if (check.result.finding.NamesFunction()) {
      facts.functionNames = PluginFile(run.options->plugin).FunctionNames();
      break;
    }
  }
  facts.seconds = Now() - run.start;
  facts.exitCode = results.ExitCode();
  facts.exitReason = results.ExitReason();
  results.PrintSummary(facts.seconds);
  if (!run.reports->Write(JUnitXml(facts, reported), JsonReport(facts, reported))) {
    return kExitUsage;
  }
  return facts.exitCode;
}

// The --in-process run under way, which a report of the plug-in's fault or of the host's
// failure ends (SetReportEnding): it then finishes as any run does.
RunEnd gInProcessRun;

int EndInProcessRun(const std::string& line, FaultKind kind) {
  const RunEnd& run = gInProcessRun;
  const std::string tool = "cvhost: ";
  const std::string text =
      line.compare(0, tool.size(), tool) == 0 ? line.substr(tool.size()) : line;
  EndInProcessChecks(*run.options, *run.inputs, *run.results, ResultOfFaultLine(text, kind));
  return Finish(run);
}

}  // namespace

int Validate(const ValidateOptions& given) {
  ValidateOptions options = given;
  const bool junitOut = options.junitPath == kStandardOutput;
  const bool jsonOut = options.jsonPath == kStandardOutput;
  // Beside a report that is a file; a report on standard output has no folder.
  const std::string& besideJunit = junitOut ? std::string() : options.junitPath;
  const std::string& besideJson = jsonOut ? std::string() : options.jsonPath;
  if (options.saveParamsDir.empty() && options.command == "cvhost validate") {
    if (!besideJunit.empty())
      options.saveParamsDir = FolderOf(besideJunit);
    else if (!besideJson.empty())
      options.saveParamsDir = FolderOf(besideJson);
    if (options.saveParamsDir.empty() && (!besideJunit.empty() || !besideJson.empty())) {
      options.saveParamsDir = ".";
    }
  }
  // The folder as the current one leads to it when the run begins: a plug-in may move the current
  // folder before a parameter is saved (it shares the process with --in-process), and the repeat
  // lines name the files by this path, wherever they are pasted.
  if (!options.saveParamsDir.empty()) options.saveParamsDir = FullPath(options.saveParamsDir);
  // Before any check runs: the reports' files are no inputs, and can be written.
  std::vector<std::string> inputs = options.inputs;
  inputs.push_back(options.plugin);
  RunReports reports;
  if (!reports.Open(options.junitPath, options.jsonPath, inputs)) return kExitUsage;
  if (!options.quiet) PrintFirstLine(options);
  RunFacts facts = FactsOf(options);
  RunResults results(options, SelectedChecks(options));
  const RunEnd run = {&options, &inputs, &results, &facts, &reports, Now()};
  // The first fault ends an --in-process run, which then finishes with the check under way in
  // error, the summary and the reports, and the exit code of validate's own.
  if (options.inProcess) {
    gInProcessRun = run;
    SetReportEnding(&EndInProcessRun, kExitChecksFailed);
  }
  BeginProgress(results.size());
  ShowProgress(0);
  RunChecks(options, inputs, results);
  return Finish(run);
}

}  // namespace cvhost
