// cvhost: try a plug-in from the command line the way the database host would use it, or
// validate it against the host's rules.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "checks/registry.h"
#include "emulation/emulated_host.h"
#include "emulation/exit_codes.h"
#include "emulation/fault_report.h"
#include "file/plugin_file.h"
#include "file/printable.h"
#include "kvhush_version.h"
#include "tool/check_process.h"
#include "tool/fuzzer.h"
#include "tool/options.h"
#include "tool/run_plugin.h"
#include "tool/validator.h"

namespace {

using cvhost::kExitOk;
using cvhost::kExitUnknownFunction;
using cvhost::kExitUsage;
using cvhost::UsageOf;

// A usage error: what is wrong, and the command's usage line, which names cvhost --help for the
// rest.
int Usage(const std::string& problem, UsageOf command) {
  std::fprintf(stderr, "cvhost: %s\n%s\n", problem.c_str(), cvhost::UsageLine(command).c_str());
  return kExitUsage;
}

// Help that was asked for is a result, so it goes to standard output with a good exit code, unlike
// the text that follows a mistake.
int PrintUsage() {
  std::fputs(cvhost::UsageText().c_str(), stdout);
  return kExitOk;
}

// A command's words from argv[2] on, its options taken: false, with the usage printed (all of it
// for --help), when they are wrong.
template <typename Target>
bool Options(const std::vector<cvhost::OptionSpec<Target>>& table, int argc, char** argv,
             UsageOf command, cvhost::CommandWords<Target>* words, Target& target, int* rc) {
  const std::string error = cvhost::SplitWords(table, argc, argv, 2, words);
  if (words->help) {
    *rc = PrintUsage();
    return false;
  }
  std::string refused;
  if (error.empty() && cvhost::TakeOptions(table, *words, target, &refused)) return true;
  *rc = Usage(error.empty() ? refused : error, command);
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
    std::fprintf(stderr, "cvhost: %s %s\n", cvhost::PrintableWord(plugin).c_str(),
                 file.problem().c_str());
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
  cvhost::CommandWords<cvhost::InfoCommandOptions> words;
  int rc = 0;
  if (!Options(cvhost::InfoOptions(), argc, argv, UsageOf::Info, &words, options, &rc)) return rc;
  if (words.operands.size() != 1) return Usage("info takes one plug-in file", UsageOf::Info);
  return cvhost::ShowPluginInfo(words.operands[0], options.timeoutMs);
}

// call --check: the check's own calls, of one function (or every one) with one parameter (or
// every one), as validate makes them.
int CallCheck(cvhost::CallCommandOptions& options, const std::vector<std::string>& operands) {
  const std::string problem = cvhost::CheckRunOf(options, operands);
  if (!problem.empty()) return Usage(problem, UsageOf::CallCheck);
  const cvhost::ValidateOptions& check = options.validate;
  if (const int rc = CheckableFile(check.plugin, check.functions)) return rc;
  return cvhost::Validate(check);
}

int CallCommand(int argc, char** argv) {
  cvhost::CallCommandOptions options;
  options.validate.seed = cvhost::FreshSeed();
  cvhost::CommandWords<cvhost::CallCommandOptions> words;
  const std::string error = cvhost::SplitWords(cvhost::CallOptionsTable(), argc, argv, 2, &words);
  if (words.help) return PrintUsage();
  // A usage error of call --check is told with its own usage line.
  const UsageOf usage = words.Has("--check") ? UsageOf::CallCheck : UsageOf::Call;
  std::string refused;
  if (!error.empty() ||
      !cvhost::TakeOptions(cvhost::CallOptionsTable(), words, options, &refused)) {
    return Usage(error.empty() ? refused : error, usage);
  }
  const std::vector<std::string>& operands = words.operands;
  if (!options.check.empty()) return CallCheck(options, operands);
  if (!options.checkOnly.empty()) {
    return Usage(options.checkOnly.front() + " is for call --check", UsageOf::Call);
  }
  if (operands.size() < 2 || operands.size() > 3) {
    return Usage("call takes a plug-in file, a function name and, if you like, a text",
                 UsageOf::Call);
  }
  std::string text = operands.size() == 3 ? operands[2] : "";
  if ((operands.size() == 3) + !options.paramFile.empty() + options.paramHexGiven > 1) {
    return Usage("give the parameter as TEXT, with --param-file or with --param-hex: one of them",
                 UsageOf::Call);
  }
  if (options.paramHexGiven) text = options.paramHex;
  if (!options.paramFile.empty()) {
    const std::string unread = cvhost::ReadParameterFile(options.paramFile, &text);
    if (!unread.empty()) return Usage(unread, UsageOf::Call);
  }
  return cvhost::CallPlugin(options.call, operands[0], operands[1], text);
}

// validate --list [--level LEVEL] [--long]: nothing else, and no variable of the environment.
int ListCommand(const cvhost::CommandWords<cvhost::ValidateOptions>& words) {
  bool details = false;
  cvhost::Level level = cvhost::Level::Thorough;
  bool others = !words.operands.empty();
  for (const auto& given : words.options) {
    const std::string name = given.option->name;
    if (name == "--long") {
      details = true;
    } else if (name != "--list" &&
               (name != "--level" || !cvhost::ParseLevel(given.value, &level))) {
      others = true;
    }
  }
  if (others) {
    return Usage("validate --list takes nothing else but --long and --level LEVEL",
                 UsageOf::ValidateList);
  }
  cvhost::ListChecks(details, level);
  return kExitOk;
}

int ValidateCommand(int argc, char** argv) {
  const std::vector<cvhost::OptionSpec<cvhost::ValidateOptions>>& table =
      cvhost::ValidateOptionsTable();
  cvhost::CommandWords<cvhost::ValidateOptions> words;
  const std::string error = cvhost::SplitWords(table, argc, argv, 2, &words);
  if (words.help) return PrintUsage();
  if (words.Has("--list")) {
    return error.empty() ? ListCommand(words) : Usage(error, UsageOf::ValidateList);
  }
  if (error.empty() && words.Has("--long")) {
    return Usage("--long is for validate --list", UsageOf::ValidateList);
  }
  cvhost::ValidateOptions options;
  options.seed = cvhost::FreshSeed();
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  options.jobs = std::min<unsigned>(64, std::max<unsigned>(1, system.dwNumberOfProcessors));
  std::string refused;
  if (!error.empty() || !cvhost::TakeOptions(table, words, options, &refused)) {
    return Usage(error.empty() ? refused : error, UsageOf::Validate);
  }
  if (words.operands.size() != 1)
    return Usage("validate takes one plug-in file", UsageOf::Validate);
  options.plugin = words.operands[0];
  if (cvhost::SelectedChecks(options).empty()) {
    return Usage("--only and --skip leave no check to run at level " +
                     std::string(cvhost::LevelName(options.level)),
                 UsageOf::Validate);
  }
  if (const int rc = CheckableFile(options.plugin, options.functions)) return rc;
  return cvhost::Validate(options);
}

int FuzzCommand(int argc, char** argv) {
  cvhost::FuzzOptions options;
  options.validate.seed = cvhost::FreshSeed();
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  options.validate.jobs =
      std::min<unsigned>(64, std::max<unsigned>(1, system.dwNumberOfProcessors));
  cvhost::CommandWords<cvhost::FuzzOptions> words;
  int rc = 0;
  if (!Options(cvhost::FuzzOptionsTable(), argc, argv, UsageOf::Fuzz, &words, options, &rc)) {
    return rc;
  }
  if (words.operands.size() != 1) return Usage("fuzz takes one plug-in file", UsageOf::Fuzz);
  options.validate.plugin = words.operands[0];
  bool callCheck = false;
  for (const cvhost::Check* check : cvhost::SelectedChecks(options.validate)) {
    for (const cvhost::Check& call : cvhost::CallChecks()) {
      callCheck = callCheck || std::strcmp(call.name, check->name) == 0;
    }
  }
  if (!callCheck) {
    return Usage("--only and --skip leave no call check to run at level " +
                     std::string(cvhost::LevelName(options.validate.level)),
                 UsageOf::Fuzz);
  }
  if (const int rc = CheckableFile(options.validate.plugin, options.validate.functions)) return rc;
  return cvhost::Fuzz(options);
}

// An argument that ends in one carriage return is taken without it, and one that is a carriage
// return alone is left out: a line copied out of a log that cvhost wrote (its lines end in CR
// LF) into a shell that splits words at blanks only brings the CR along at its end. Said on
// standard error for each, so that it is never done unseen. A carriage return elsewhere, or two
// at the end, are the argument's own.
void TakeCopiedLineEnds(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const size_t length = std::strlen(argv[i]);
    const bool one =
        length >= 1 && argv[i][length - 1] == '\r' && (length == 1 || argv[i][length - 2] != '\r');
    if (one && length == 1) {
      std::fprintf(stderr,
                   "cvhost: warning: argument %d, a carriage return alone (from a copied line "
                   "end), is left out\n",
                   i);
      continue;
    }
    if (one) {
      const std::string given = argv[i];
      argv[i][length - 1] = '\0';
      std::fprintf(stderr,
                   "cvhost: warning: argument %d, \"%s\", ends in a carriage return (from a "
                   "copied line end), and is taken as \"%s\"\n",
                   i, cvhost::Printable(given).c_str(), cvhost::Printable(argv[i]).c_str());
    }
    argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  *argc = kept;
}

}  // namespace

// operator new calls this when it finds no memory, and would try the allocation again if it
// returned.
void OutOfMemory() { cvhost::InternalError("out of memory"); }

int main(int argc, char** argv) {
  TakeCopiedLineEnds(&argc, argv);
  if (argc < 2) return Usage("give a command: info, call, validate or fuzz", UsageOf::Any);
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
  if (command == "fuzz") return FuzzCommand(argc, argv);
  // cvhost starting itself to run a plug-in's code (not for people).
  if (command == "run-check" && argc == 3) return cvhost::RunCheckInChild(argv[2]);
  if (command == "run-call" && argc == 3) return cvhost::RunCallInChild(argv[2]);
  if (command == "run-info" && argc == 3) return cvhost::RunInfoInChild(argv[2]);
  return Usage("unknown command " + cvhost::PrintableWord(command), UsageOf::Any);
}
