// cvhost: try a plug-in from the command line the way the database host would use it, or
// validate it against the host's rules.
#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "checks/registry.h"
#include "emulation/emulated_host.h"
#include "emulation/exit_codes.h"
#include "emulation/fault_report.h"
#include "file/plugin_file.h"
#include "kvhush_version.h"
#include "tool/check_process.h"
#include "tool/options.h"
#include "tool/run_plugin.h"
#include "tool/validator.h"

namespace {

using cvhost::kExitOk;
using cvhost::kExitUnknownFunction;
using cvhost::kExitUsage;

int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "cvhost: %s\n", problem.c_str());
  std::fputs(cvhost::UsageText().c_str(), stderr);
  return kExitUsage;
}

int PrintUsage() {
  std::fputs(cvhost::UsageText().c_str(), stdout);
  return kExitOk;
}

// The options of a command from argv[2] on; false with the usage printed when they are wrong.
template <typename Target>
bool Options(const std::vector<cvhost::OptionSpec<Target>>& table, int argc, char** argv, int* next,
             Target& target, int* rc) {
  for (int i = 2; i < argc && argv[i][0] == '-'; ++i) {
    if (cvhost::IsHelp(argv[i])) {
      *rc = PrintUsage();
      return false;
    }
  }
  std::string error;
  *next = 2;
  if (cvhost::TakeOptions(table, argc, argv, next, target, &error)) return true;
  *rc = Usage(error);
  return false;
}

// The plug-in's file, read as data (none of its code runs in this process), before a run of
// checks: 2 when the machine keeps cvhost from reading it (the file is no worse for that), 5
// when a name is no function of the plug-in's, each with what is wrong said; else 0, and the
// checks say what is wrong with the file, if anything: that it cannot be loaded or has no entry
// point comes before its names, as in cvhost call.
int CheckableFile(const std::string& plugin, const std::vector<std::string>& functions) {
  const cvhost::PluginFile file(plugin);
  if (file.machine()) {
    std::fprintf(stderr, "cvhost: %s %s\n", plugin.c_str(), file.problem().c_str());
    return kExitUsage;
  }
  if (!file.problem().empty() || !cvhost::EntryPointProblem(plugin, file).empty()) return 0;
  for (const std::string& name : functions) {
    if (file.FunctionIndex(name) < 0) {
      std::fprintf(stderr, "cvhost: %s\n",
                   cvhost::NoSuchFunctionMessage(plugin, file, name).c_str());
      return kExitUnknownFunction;
    }
  }
  return 0;
}

int InfoCommand(int argc, char** argv) {
  cvhost::InfoCommandOptions options;
  int next = 0, rc = 0;
  if (!Options(cvhost::InfoOptions(), argc, argv, &next, options, &rc)) return rc;
  if (argc - next != 1) return Usage("info takes one plug-in file");
  return cvhost::ShowPluginInfo(argv[next], options.timeoutMs);
}

// call --check: the check's own calls, of one function (or every one) with one parameter (or
// every one), as validate makes them.
int CallCheck(cvhost::CallCommandOptions& options, int left, char** rest) {
  const std::string problem =
      cvhost::CheckRunOf(options, std::vector<std::string>(rest, rest + left));
  if (!problem.empty()) return Usage(problem);
  const cvhost::ValidateOptions& check = options.validate;
  if (const int rc = CheckableFile(check.plugin, check.functions)) return rc;
  return cvhost::Validate(check);
}

int CallCommand(int argc, char** argv) {
  cvhost::CallCommandOptions options;
  options.validate.seed = cvhost::FreshSeed();
  int next = 0, rc = 0;
  if (!Options(cvhost::CallOptionsTable(), argc, argv, &next, options, &rc)) return rc;
  const int left = argc - next;
  if (!options.check.empty()) return CallCheck(options, left, argv + next);
  if (!options.checkOnly.empty()) return Usage(options.checkOnly.front() + " is for call --check");
  if (left < 2 || left > 3) {
    return Usage("call takes a plug-in file, a function name and, if you like, a text");
  }
  std::string text = left == 3 ? argv[next + 2] : "";
  if (!options.paramFile.empty()) {
    if (left == 3) return Usage("give the parameter as TEXT or with --param-file, not both");
    const std::string error = cvhost::ReadParameterFile(options.paramFile, &text);
    if (!error.empty()) return Usage(error);
  }
  return cvhost::CallPlugin(options.call, argv[next], argv[next + 1], text);
}

int ValidateCommand(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[2]) == "--list") {
    bool details = false;
    cvhost::Level level = cvhost::Level::Thorough;
    for (int i = 3; i < argc; ++i) {
      const std::string option = argv[i];
      if (option == "--long") {
        details = true;
      } else if (option == "--level" && i + 1 < argc && cvhost::ParseLevel(argv[i + 1], &level)) {
        ++i;
      } else {
        return Usage("validate --list takes nothing else but --long and --level LEVEL");
      }
    }
    cvhost::ListChecks(details, level);
    return kExitOk;
  }
  cvhost::ValidateOptions options;
  options.seed = cvhost::FreshSeed();
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  options.jobs = std::min<unsigned>(64, std::max<unsigned>(1, system.dwNumberOfProcessors));
  int next = 0, rc = 0;
  if (!Options(cvhost::ValidateOptionsTable(), argc, argv, &next, options, &rc)) return rc;
  if (argc - next != 1) return Usage("validate takes one plug-in file");
  options.plugin = argv[next];
  if (cvhost::SelectedChecks(options).empty()) {
    return Usage("--only and --skip leave no check to run at level " +
                 std::string(cvhost::LevelName(options.level)));
  }
  if (const int rc = CheckableFile(options.plugin, options.functions)) return rc;
  return cvhost::Validate(options);
}

}  // namespace

void OutOfMemory() { cvhost::InternalError("out of memory"); }

int main(int argc, char** argv) {
  if (argc < 2) return Usage("");
  const std::string command = argv[1];
  // cvhost's own faults say so, whatever the command.
  static std::string activity;
  activity = "cvhost " + command;
  cvhost::SetActivity(activity.c_str());
  cvhost::InstallFaultHandlers();
  std::set_new_handler(&OutOfMemory);
  if (cvhost::IsHelp(command)) return PrintUsage();
  if (command == "--version" && argc == 2) {
    std::printf("cvhost %s\n", KVHUSH_VERSION_TEXT);
    return kExitOk;
  }
  if (command == "info") return InfoCommand(argc, argv);
  if (command == "call") return CallCommand(argc, argv);
  if (command == "validate") return ValidateCommand(argc, argv);
  // cvhost starting itself to run a plug-in's code (not for people).
  if (command == "run-check" && argc == 3) return cvhost::RunCheckInChild(argv[2]);
  if (command == "run-call" && argc == 3) return cvhost::RunCallInChild(argv[2]);
  if (command == "run-info" && argc == 3) return cvhost::RunInfoInChild(argv[2]);
  return Usage("unknown command " + command);
}
