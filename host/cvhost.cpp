// cvhost: try a plug-in from the command line the way the database host would use it, or
// validate it against the host's rules.
#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "emulated_host.h"
#include "exit_codes.h"
#include "fault_report.h"
#include "plugin_file.h"
#include "printable.h"
#include "run_plugin.h"
#include "validator.h"

namespace {

using cvhost::kExitCannotLoad;
using cvhost::kExitNoEntry;
using cvhost::kExitOk;
using cvhost::kExitRefused;
using cvhost::kExitUnknownFunction;
using cvhost::kExitUsage;

// In seconds, as a user gives it, while the options hold milliseconds. ValidateCommand and info
// start from it; CallCommand keeps the default of CallOptions unless --timeout is given.
// RepeatStart in checks/repeat_lines.cpp leaves --timeout out of a repeat line at exactly 10000
// ms, so a change here has to be matched there, or a repeat line could drop a limit that matters.
constexpr long kDefaultTimeoutSeconds = 10;
// Times 1000 this is 3,600,000, which fits the 32-bit long of Windows as well as the options'
// milliseconds. The usage text and the messages about --timeout spell the bound out, so they
// change with it.
constexpr long kLongestTimeoutSeconds = 3600;

// Usage and PrintUsage print the same text. Its defaults, ranges and exit codes are written by
// hand, not built from the constants, so they have to be kept in step with the parsing below.
const char kUsage[] =
    "usage: cvhost info [--timeout S] PLUGIN.CVX\n"
    "       cvhost call [options] PLUGIN.CVX NAME [TEXT]\n"
    "       cvhost validate [options] PLUGIN.CVX\n"
    "       cvhost validate --list [--long]\n"
    "       cvhost --help\n"
    "\n"
    "info      shows the plug-in's registration texts, its functions and its reply to the\n"
    "          host's initialisation\n"
    "call      initialises the plug-in, calls the function registered as NAME with TEXT as\n"
    "          its parameter (empty when TEXT is left out), and shows the answer and the\n"
    "          call's wall time\n"
    "validate  runs every check of the host's rules against the plug-in, each in a process\n"
    "          of its own, calling every registered function with generated parameters\n"
    "          under every host condition; --list names the checks, --list --long\n"
    "          says what each checks and how to mend a plug-in that fails it\n"
    "\n"
    "options of call:\n"
    "  --log                show every host routine, GetTickCount and Sleep the plug-in calls\n"
    "  --move               move a handle's data on every resize, also one to the size it has\n"
    "                       (a resize that changes the size always moves it)\n"
    "  --move-on-size       move a handle's data whenever the plug-in asks its size\n"
    "  --underrun-guard     put each handle's data right after an inaccessible page, so that\n"
    "                       a read or write before its start faults (rather than one past\n"
    "                       its end)\n"
    "  --fail-resize CODE   make the answer's resize fail with this nonzero 16-bit code\n"
    "                       (-32768 to 65535, e.g. -108)\n"
    "  --host-version N     announce host interface version N (default 4)\n"
    "  --param-file PATH    take the parameter's bytes from a file (- for standard input)\n"
    "                       instead of TEXT: for long parameters and any bytes at all\n"
    "  --timeout S          end the call as a fault if it has not returned after S seconds\n"
    "                       (1 to 3600, default 10)\n"
    "\n"
    "options of validate:\n"
    "  --seed N             the seed of the random parameters and codes (printed at the\n"
    "                       start of every run; the same seed repeats the same run)\n"
    "  --only LIST          run only these checks (names separated by commas)\n"
    "  --skip LIST          leave these checks out\n"
    "  --functions LIST     call only these functions (by name; validate calls every\n"
    "                       registered function unless told otherwise)\n"
    "  --param TEXT         add TEXT to the generated parameters (may be repeated)\n"
    "  --param-file PATH    add a file's bytes to them (may be repeated)\n"
    "  --timeout S          time limit of each call of the plug-in, in seconds (1 to 3600,\n"
    "                       default 10): its own time, not the host's\n"
    "  --strict             fail the checks that warn\n"
    "  --in-process         run every check in this process, without a time limit, for a\n"
    "                       debugger: the first fault ends the run\n"
    "  --junit FILE         also write the results as JUnit XML\n"
    "  --host-version N     announce host interface version N (default 4)\n"
    "\n"
    "exit codes: 0 done (validate: no check failed), 2 usage, 3 cannot load, 4 no\n"
    "CVExternCallProc, 5 no such function, 6 interface version refused, 7 the plug-in\n"
    "faulted, 8 a check failed, 9 cvhost itself failed (not the plug-in)\n";

// Returns the exit code, so that a caller can print and leave in one statement. An empty problem
// prints the usage alone, as main does when no command is given.
int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "cvhost: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// A decimal number from low to high; false for anything else, trailing characters included.
// One way only: digits, after a minus sign where the range has negative numbers; no blank, no
// plus sign, nothing after.
bool ParseNumber(const char* text, long low, long high, long* value) {
  // strtol by itself would skip leading blanks and take a plus sign, so the first digit is checked
  // by hand. With low at 1, "-5" is refused here already, because its minus sign is not skipped.
  const char* digits = text[0] == '-' && low < 0 ? text + 1 : text;
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  // strtol reports an overflow only through errno and never clears it, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  // *value is written only after this test, so a caller's earlier value survives a refusal. "12x"
  // fails because end stops at the x, and "010" is the decimal 10.
  if (*end != '\0' || errno != 0 || number < low || number > high) return false;
  *value = number;
  return true;
}

// The values of the options that call and validate share; false when there is none or it is
// not a number of the option's range.
bool TakeHostVersion(const char* text, int16_t* version) {
  long number = 0;
  // Null stands for an option that came last, without its value. The range is exactly that of 16
  // signed bits, so the cast below loses nothing.
  if (text == nullptr || !ParseNumber(text, -32768, 32767, &number)) return false;
  *version = static_cast<int16_t>(number);
  return true;
}

bool TakeTimeout(const char* text, long* seconds) {
  // The null test has to come first, since ParseNumber reads text[0] at once.
  return text != nullptr && ParseNumber(text, 1, kLongestTimeoutSeconds, seconds);
}

// Decimal digits, or 0x and hexadecimal digits; nothing else before, between or after them.
bool ParseSeed(const char* text, uint64_t* seed) {
  // The prefix is looked for by hand because a base of 0 would also read a leading zero as octal.
  // Here "010" is ten and "0x1F" is 31.
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = hex ? text + 2 : text;
  // strtoull takes a minus sign and wraps the value round, so "-1" would become
  // 18446744073709551615. Asking for a digit first keeps signs and blanks out, and refuses a bare
  // "0x" as well. The cast matters: isdigit and isxdigit are undefined for negative char values.
  if (!(hex ? std::isxdigit(static_cast<unsigned char>(*digits))
            : std::isdigit(static_cast<unsigned char>(*digits)))) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(digits, &end, hex ? 16 : 10);
  if (*end != '\0' || errno != 0) return false;
  *seed = value;
  return true;
}

// Empty names are kept: "a,,b" gives "a", "" and "b", and an empty list gives one empty name. The
// result therefore has at least one entry, one more than there are commas.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> names;
  size_t begin = 0;
  for (size_t end; (end = list.find(',', begin)) != std::string::npos; begin = end + 1) {
    names.push_back(list.substr(begin, end - begin));
  }
  names.push_back(list.substr(begin));
  return names;
}

// The exact bytes of a file, or of standard input for "-".
bool ReadParameter(const std::string& path, std::string* bytes, std::string* error) {
  // Opening a folder with fopen fails on Windows with no more than a permission error, so a folder
  // is told apart beforehand. A path without attributes goes on to fopen, whose errno then gives
  // the reason.
  if (path != "-") {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      *error = "cannot read " + path + ": it is a folder, not a file";
      return false;
    }
  }
  FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // In text mode the C runtime would turn each CR LF into LF and stop at a Ctrl-Z byte. Files are
  // opened with "rb" for the same reason.
  if (file == stdin) _setmode(_fileno(stdin), _O_BINARY);
  char chunk[65536];
  size_t got;
  // The bytes are appended, so the caller passes an empty string. The size is checked after each
  // chunk, so an endless input stops at most 64 KiB past the limit; exactly 64 MiB is still
  // accepted.
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes->append(chunk, got);
    if (bytes->size() > cvhost::EmulatedHost::kMaxHandleSize) {
      *error = "the parameter in " + path + " is larger than the host's blocks (64 MiB)";
      break;
    }
  }
  // fread returns 0 both at the end and on an error, so only ferror tells them apart, and it has
  // to be asked before the file is closed.
  const bool failed = std::ferror(file) != 0;
  if (file != stdin) std::fclose(file);
  if (failed) *error = "cannot read " + path;
  // Success is judged by the error text alone, so the caller must pass it in empty.
  return error->empty();
}

// The option loops see only arguments that begin with a minus sign, so the bare word "help" counts
// only as the command itself or as the one argument of info.
bool IsHelp(const std::string& argument) {
  return argument == "-h" || argument == "--help" || argument == "help";
}

// Help that was asked for goes to standard output with exit code 0, unlike Usage, which answers a
// mistake on standard error.
int PrintUsage() {
  std::fputs(kUsage, stdout);
  return kExitOk;
}

// Parses the options up to the first argument without a leading minus sign, which is the plug-in;
// what follows is the function name and perhaps the text. Options therefore have to come before
// the plug-in, and TEXT may itself begin with a minus sign: "call a.cvx Fn --log" passes "--log"
// as the parameter.
int CallCommand(int argc, char** argv) {
  cvhost::CallOptions options;
  const char* paramFile = nullptr;
  int i = 2;
  for (; i < argc && std::strncmp(argv[i], "-", 1) == 0; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    long number = 0;
    if (IsHelp(option)) {
      return PrintUsage();
    } else if (option == "--log") {
      options.log = true;
    } else if (option == "--move") {
      options.move = true;
    } else if (option == "--move-on-size") {
      options.moveOnSize = true;
    } else if (option == "--underrun-guard") {
      options.underrunGuard = true;
    } else if (option == "--fail-resize") {
      // Code 0 means the resize worked; 32768 to 65535 are the same 16 bits as negative codes.
      if (!hasValue || !ParseNumber(argv[i + 1], -32768, 65535, &number) || number == 0) {
        return Usage("--fail-resize takes a nonzero 16-bit code (0 would mean success)");
      }
      options.failResize = true;
      // Going through 16 unsigned bits gives both spellings of a code the same value: 65428 and
      // -108 both end up as -108.
      options.failCode = static_cast<int16_t>(static_cast<uint16_t>(number));
      ++i;
    } else if (option == "--host-version") {
      // The index moves on only when there is a value to take; otherwise null goes in and is
      // refused. The loop's own ++i then steps past the value.
      if (!TakeHostVersion(hasValue ? argv[++i] : nullptr, &options.hostVersion)) {
        return Usage("--host-version takes a 16-bit number");
      }
    } else if (option == "--param-file") {
      if (!hasValue) return Usage("--param-file takes a file, or - for standard input");
      paramFile = argv[++i];
    } else if (option == "--timeout") {
      long seconds = 0;
      if (!TakeTimeout(hasValue ? argv[++i] : nullptr, &seconds)) {
        return Usage("--timeout takes a number of seconds from 1 to 3600");
      }
      options.timeoutMs = static_cast<uint32_t>(seconds * 1000);
    } else {
      return Usage("unknown option " + option);
    }
  }
  // For "cvhost call --log a.cvx Fn" argc is 5 and i stops at 3, which leaves 2: the plug-in and
  // the name. A third is TEXT.
  const int left = argc - i;
  if (left < 2 || left > 3) {
    return Usage("call takes a plug-in file, a function name and, if you like, a text");
  }
  std::string text = left == 3 ? argv[i + 2] : "";
  if (paramFile != nullptr) {
    // Refused even when TEXT is empty, since it is the count of arguments that tells whether it
    // was given. An empty parameter needs neither form.
    if (left == 3) return Usage("give the parameter as TEXT or with --param-file, not both");
    std::string error;
    if (!ReadParameter(paramFile, &text, &error)) {
      std::fprintf(stderr, "cvhost: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  return cvhost::CallPlugin(options, argv[i], argv[i + 1], text);
}

// A seed for a run that was given none: another one every run.
uint64_t FreshSeed() {
  // The process number goes into the upper half, so that two processes reading the same counter
  // value still start from different numbers. The multiplications and shifts spread those bits,
  // and the remainder keeps the seed to twelve digits at most, short enough to type again.
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  uint64_t z = static_cast<uint64_t>(now.QuadPart) ^ (uint64_t{GetCurrentProcessId()} << 32);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return (z ^ (z >> 31)) % 1000000000000ull;
}

// Parses the options, then checks what can be checked without running the plug-in, and only then
// hands over to Validate. Mistakes in the names of checks or functions thus end the run before a
// check starts.
int ValidateCommand(int argc, char** argv) {
  cvhost::ValidateOptions options;
  // Set before the options are read, so that --seed simply replaces it; ParseSeed leaves it alone
  // when it fails.
  options.seed = FreshSeed();
  options.timeoutMs = kDefaultTimeoutSeconds * 1000;
  int i = 2;
  for (; i < argc && std::strncmp(argv[i], "-", 1) == 0; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (IsHelp(option)) {
      return PrintUsage();
    } else if (option == "--list") {
      // The test counts all arguments, so --list must come first and be alone but for --long.
      // "validate --strict --list" has four arguments too, but the last is not --long, so it is
      // refused.
      const bool details = argc == 4 && std::string(argv[3]) == "--long";
      if (argc != 3 && !details) return Usage("validate --list takes nothing else but --long");
      cvhost::ListChecks(details);
      return kExitOk;
    } else if (option == "--in-process") {
      options.inProcess = true;
    } else if (option == "--strict") {
      options.strict = true;
    } else if (option == "--seed") {
      if (!hasValue || !ParseSeed(argv[i + 1], &options.seed)) {
        return Usage("--seed takes a number from 0 to 18446744073709551615");
      }
      ++i;
    } else if (option == "--timeout") {
      long seconds = 0;
      if (!TakeTimeout(hasValue ? argv[++i] : nullptr, &seconds)) {
        return Usage("--timeout takes a number of seconds from 1 to 3600");
      }
      options.timeoutMs = static_cast<DWORD>(seconds * 1000);
    } else if (option == "--host-version") {
      if (!TakeHostVersion(hasValue ? argv[++i] : nullptr, &options.hostVersion)) {
        return Usage("--host-version takes a 16-bit number");
      }
    } else if (option == "--only" || option == "--skip") {
      if (!hasValue) return Usage(option + " takes check names, separated by commas");
      // Check names are tested as they are read, while those of --functions wait until the
      // plug-in's path is known. Repeated options add to the lists rather than replace them.
      for (const std::string& name : SplitList(argv[++i])) {
        if (!cvhost::IsCheckName(name)) {
          return Usage("no check is named \"" + name + "\" (validate --list names them)");
        }
        (option == "--only" ? options.only : options.skip).push_back(name);
      }
    } else if (option == "--functions") {
      if (!hasValue) return Usage("--functions takes function names, separated by commas");
      for (const std::string& name : SplitList(argv[++i])) options.functions.push_back(name);
    } else if (option == "--param") {
      if (!hasValue) return Usage("--param takes a text");
      options.userParameters.push_back(argv[++i]);
    } else if (option == "--param-file") {
      if (!hasValue) return Usage("--param-file takes a file, or - for standard input");
      std::string bytes, error;
      if (!ReadParameter(argv[++i], &bytes, &error)) {
        std::fprintf(stderr, "cvhost: %s\n", error.c_str());
        return kExitUsage;
      }
      // Goes into the same list as the texts of --param, in the order of the command line. The
      // path is noted in inputs as well, but not for standard input, which has none.
      options.userParameters.push_back(bytes);
      if (std::string(argv[i]) != "-") options.inputs.push_back(argv[i]);
    } else if (option == "--junit") {
      if (!hasValue) return Usage("--junit takes a file to write");
      options.junitPath = argv[++i];
    } else {
      return Usage("unknown option " + option);
    }
  }
  // Anything after the plug-in is refused, options included: "validate a.cvx --strict" leaves two
  // arguments.
  if (argc - i != 1) return Usage("validate takes one plug-in file");
  options.plugin = argv[i];
  if (cvhost::SelectedChecks(options).empty()) {
    return Usage("--only and --skip leave no check to run");
  }
  // The names are read from the file as data: none of the plug-in's code runs in this process.
  if (!options.functions.empty()) {
    const cvhost::PluginFile file(options.plugin);
    const std::vector<std::string> names = file.FunctionNames();
    for (const std::string& name : options.functions) {
      bool known = false;
      for (const std::string& registered : names) known = known || registered == name;
      // A file that has a problem of its own gives no reliable list of names, so no name is
      // refused then and the run goes on to Validate. Otherwise a name must match exactly, case
      // included, and the first that doesn't ends the run.
      if (known || !file.problem().empty()) continue;
      std::fprintf(stderr,
                   "cvhost: %s has no function named \"%s\"; it has:", options.plugin.c_str(),
                   name.c_str());
      for (const auto& registered : names) std::fprintf(stderr, " \"%s\"", registered.c_str());
      std::fprintf(stderr, "%s\n", names.empty() ? " none" : "");
      return kExitUnknownFunction;
    }
  }
  return cvhost::Validate(options);
}

}  // namespace

// operator new calls its handler again each time the handler returns without having freed memory,
// so this relies on InternalError not returning.
void OutOfMemory() { cvhost::InternalError("out of memory"); }

int main(int argc, char** argv) {
  if (argc < 2) return Usage("");
  const std::string command = argv[1];
  // cvhost's own faults say so, whatever the command.
  static std::string activity;
  // The string is static, so the characters behind the pointer handed over next outlive main's own
  // frame. It is set before the handlers go in, so a fault they catch already has a command to
  // name.
  activity = "cvhost " + command;
  cvhost::SetActivity(activity.c_str());
  cvhost::InstallFaultHandlers();
  std::set_new_handler(&OutOfMemory);
  if (IsHelp(command)) return PrintUsage();
  if (command == "info") {
    if (argc == 3 && IsHelp(argv[2])) return PrintUsage();
    long seconds = kDefaultTimeoutSeconds;
    int at = 2;
    // info takes its option only in this place. With it, at becomes 4, and the count below wants
    // exactly the plug-in after it: "cvhost info --timeout 5 a.cvx" has argc 5.
    if (argc > at && std::string(argv[at]) == "--timeout") {
      if (!TakeTimeout(argc > at + 1 ? argv[at + 1] : nullptr, &seconds)) {
        return Usage("--timeout takes a number of seconds from 1 to 3600");
      }
      at += 2;
    }
    if (argc != at + 1) return Usage("info takes one plug-in file");
    return cvhost::ShowPluginInfo(argv[at], static_cast<uint32_t>(seconds * 1000));
  }
  if (command == "call") return CallCommand(argc, argv);
  if (command == "validate") return ValidateCommand(argc, argv);
  // cvhost starting itself to run a plug-in's code (not for people).
  if (command == "run-check" && argc == 3) return cvhost::RunCheckInChild(argv[2]);
  // With any other number of arguments these internal commands fall through to the unknown-command
  // message, like a mistyped one.
  if (command == "run-call" && argc == 3) return cvhost::RunCallInChild(argv[2]);
  if (command == "run-info" && argc == 3) return cvhost::RunInfoInChild(argv[2]);
  return Usage("unknown command " + command);
}
