// cvhost: try a plug-in from the command line the way the database host would use it, or
// validate it against the host's rules.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulated_host.h"
#include "exit_codes.h"
#include "fault_report.h"
#include "plugin_file.h"
#include "printable.h"
#include "validator.h"

namespace {

using cvhost::kExitCannotLoad;
using cvhost::kExitNoEntry;
using cvhost::kExitOk;
using cvhost::kExitRefused;
using cvhost::kExitUnknownFunction;
using cvhost::kExitUsage;

constexpr long kDefaultTimeoutSeconds = 10;
constexpr long kLongestTimeoutSeconds = 3600;

const char kUsage[] =
    "usage: cvhost info PLUGIN.CVX\n"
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

int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "cvhost: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// A decimal number from low to high; false for anything else, trailing characters included.
bool ParseNumber(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || number < low || number > high) return false;
  *value = number;
  return true;
}

// The values of the options that call and validate share; false when there is none or it is
// not a number of the option's range.
bool TakeHostVersion(const char* text, int16_t* version) {
  long number = 0;
  if (text == nullptr || !ParseNumber(text, -32768, 32767, &number)) return false;
  *version = static_cast<int16_t>(number);
  return true;
}

bool TakeTimeout(const char* text, long* seconds) {
  return text != nullptr && ParseNumber(text, 1, kLongestTimeoutSeconds, seconds);
}

bool ParseSeed(const char* text, uint64_t* seed) {
  char* end = nullptr;
  errno = 0;
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long value = std::strtoull(text, &end, hex ? 16 : 10);
  if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0) return false;
  *seed = value;
  return true;
}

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
  if (file == stdin) _setmode(_fileno(stdin), _O_BINARY);
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes->append(chunk, got);
    if (bytes->size() > cvhost::EmulatedHost::kMaxHandleSize) {
      *error = "the parameter in " + path + " is larger than the host's blocks (64 MiB)";
      break;
    }
  }
  const bool failed = std::ferror(file) != 0;
  if (file != stdin) std::fclose(file);
  if (failed) *error = "cannot read " + path;
  return error->empty();
}

int Load(cvhost::EmulatedHost& host, const std::string& path) {
  std::string error;
  switch (host.Load(path, &error)) {
    case cvhost::EmulatedHost::LoadResult::Loaded:
      if (!host.LoadChangedFloatState().empty()) {
        cvhost::PluginFault("loading the plug-in " + host.LoadChangedFloatState() +
                            " of the host's thread (in its DllMain or its runtime's start-up)");
      }
      return kExitOk;
    case cvhost::EmulatedHost::LoadResult::CannotLoad:
      std::fprintf(stderr, "cvhost: %s\n", error.c_str());
      return kExitCannotLoad;
    case cvhost::EmulatedHost::LoadResult::NoEntry:
      std::fprintf(stderr, "cvhost: %s\n", error.c_str());
      return kExitNoEntry;
  }
  return kExitCannotLoad;
}

// Makes the host's CallInit; answers whether the plug-in wrote a reply at all (the result
// field holds something else than the host's noise), and the reply. A broken calling
// convention ends cvhost as a fault.
bool Initialise(cvhost::EmulatedHost& host, int16_t version, int32_t* reply) {
  host.PrepareBlock(cvhost::kCallInit);
  std::memcpy(host.Block() + cvhost::kOffsetInterfaceVersion, &version, sizeof version);
  int32_t noise;
  std::memcpy(&noise, host.Block() + cvhost::kOffsetResult, sizeof noise);
  const cvhost::EntryRegisters registers = host.Call();
  std::string broken = cvhost::DescribeBrokenConvention(registers);
  const std::string floats = cvhost::DescribeChangedFloatState(registers);
  broken += (broken.empty() || floats.empty() ? "" : "; ") + floats;
  if (!broken.empty()) cvhost::PluginFault(broken + ", in CallInit");
  std::memcpy(reply, host.Block() + cvhost::kOffsetResult, sizeof *reply);
  return *reply != noise;
}

int Info(const std::string& path) {
  cvhost::EmulatedHost host;
  if (int rc = Load(host, path)) return rc;
  const cvhost::PluginFile& file = host.file();
  std::printf("module name:  %s\n", file.ModuleName().c_str());
  std::printf("name:         %s\n", file.String(128).c_str());
  std::printf("description:  %s\n", file.String(129).c_str());
  std::printf("features:     %s\n", file.String(131).c_str());
  std::printf("functions:\n");
  const auto names = file.FunctionNames();
  for (size_t i = 0; i < names.size(); ++i) std::printf("  %zu  %s\n", i, names[i].c_str());
  std::printf("file version: %s\n", file.FileVersion().c_str());
  std::fflush(stdout);
  int32_t reply = 0;
  if (Initialise(host, cvhost::kHostInterfaceVersion, &reply)) {
    std::printf("init reply:   %d (host interface version %d)\n", reply,
                cvhost::kHostInterfaceVersion);
  } else {
    std::printf(
        "init reply:   none: the plug-in wrote no reply to CallInit (host interface "
        "version %d)\n",
        cvhost::kHostInterfaceVersion);
  }
  return kExitOk;
}

struct CallOptions {
  bool log = false;
  bool move = false;
  bool moveOnSize = false;
  bool underrunGuard = false;
  bool failResize = false;
  int16_t failCode = cvhost::kMemFullError;
  int16_t hostVersion = cvhost::kHostInterfaceVersion;
  const char* paramFile = nullptr;
  long timeoutSeconds = kDefaultTimeoutSeconds;
};

int Call(const CallOptions& options, const std::string& path, const std::string& name,
         const std::string& text) {
  cvhost::EmulatedHost host;
  if (int rc = Load(host, path)) return rc;
  const auto names = host.file().FunctionNames();
  size_t index = 0;
  while (index < names.size() && names[index] != name) ++index;
  if (index == names.size()) {
    std::fprintf(stderr, "cvhost: %s has no function named \"%s\"; it has:", path.c_str(),
                 name.c_str());
    for (const auto& known : names) std::fprintf(stderr, " \"%s\"", known.c_str());
    std::fprintf(stderr, "%s\n", names.empty() ? " none" : "");
    return kExitUnknownFunction;
  }
  const DWORD limit = static_cast<DWORD>(options.timeoutSeconds * 1000);
  int32_t reply = 0;
  cvhost::StartTimeLimit(limit);
  const bool replied = Initialise(host, options.hostVersion, &reply);
  cvhost::StopTimeLimit();
  if (!replied) {
    std::fprintf(stderr,
                 "cvhost: warning: the plug-in wrote no reply to CallInit; a host would read "
                 "whatever its block held there\n");
  } else if (reply == -1) {
    std::fprintf(stderr, "cvhost: the plug-in refused host interface version %d\n",
                 options.hostVersion);
    return kExitRefused;
  }
  if (options.log) host.SetClock(cvhost::ClockMode::Watched);
  host.SetMoveOnResize(options.move);
  host.SetMoveOnSizeQuery(options.moveOnSize);
  host.SetDataAfterGuard(options.underrunGuard);
  if (options.failResize) host.FailNextResize(options.failCode);

  cvhost::HostHandle parameter = host.NewHandle(text);
  if (parameter == nullptr) {
    std::fprintf(stderr, "cvhost: the host has no block for a parameter of %zu bytes\n",
                 text.size());
    return kExitUsage;
  }
  cvhost::HostHandle result = host.NewHandle("");
  host.PrepareBlock(cvhost::kCallExternal);
  const auto functionIndex = static_cast<uint32_t>(index);
  std::memcpy(host.Block() + cvhost::kOffsetFunctionIndex, &functionIndex, 4);
  std::memcpy(host.Block() + cvhost::kOffsetParameter, &parameter, 4);
  std::memcpy(host.Block() + cvhost::kOffsetResult, &result, 4);
  host.ClearLog();
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  cvhost::StartTimeLimit(limit);
  QueryPerformanceCounter(&start);
  const cvhost::EntryRegisters registers = host.Call();
  QueryPerformanceCounter(&end);
  cvhost::StopTimeLimit();
  std::string broken = cvhost::DescribeBrokenConvention(registers);
  const std::string floats = cvhost::DescribeChangedFloatState(registers);
  broken += (broken.empty() || floats.empty() ? "" : "; ") + floats;
  if (!broken.empty()) {
    cvhost::PluginFault(broken + ", in the call of function " + std::to_string(index) + " \"" +
                        name + "\"");
  }

  if (options.log) {
    for (const auto& event : host.Log()) {
      std::printf("host: %s\n", cvhost::EmulatedHost::Describe(event).c_str());
    }
  }
  // As C would write it: every byte shows, a zero byte included, and the answer ends at its
  // size.
  std::printf("answer:    \"%s\"\n", cvhost::Printable(host.Contents(result)).c_str());
  std::printf("wall time: %.1f ms\n", 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
                                          static_cast<double>(frequency.QuadPart));
  return kExitOk;
}

bool IsHelp(const std::string& argument) {
  return argument == "-h" || argument == "--help" || argument == "help";
}

int PrintUsage() {
  std::fputs(kUsage, stdout);
  return kExitOk;
}

int CallCommand(int argc, char** argv) {
  CallOptions options;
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
      options.failCode = static_cast<int16_t>(static_cast<uint16_t>(number));
      ++i;
    } else if (option == "--host-version") {
      if (!TakeHostVersion(hasValue ? argv[++i] : nullptr, &options.hostVersion)) {
        return Usage("--host-version takes a 16-bit number");
      }
    } else if (option == "--param-file") {
      if (!hasValue) return Usage("--param-file takes a file, or - for standard input");
      options.paramFile = argv[++i];
    } else if (option == "--timeout") {
      if (!TakeTimeout(hasValue ? argv[++i] : nullptr, &options.timeoutSeconds)) {
        return Usage("--timeout takes a number of seconds from 1 to 3600");
      }
    } else {
      return Usage("unknown option " + option);
    }
  }
  const int left = argc - i;
  if (left < 2 || left > 3) {
    return Usage("call takes a plug-in file, a function name and, if you like, a text");
  }
  std::string text = left == 3 ? argv[i + 2] : "";
  if (options.paramFile != nullptr) {
    if (left == 3) return Usage("give the parameter as TEXT or with --param-file, not both");
    std::string error;
    if (!ReadParameter(options.paramFile, &text, &error)) {
      std::fprintf(stderr, "cvhost: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  return Call(options, argv[i], argv[i + 1], text);
}

// A seed for a run that was given none: another one every run.
uint64_t FreshSeed() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  uint64_t z = static_cast<uint64_t>(now.QuadPart) ^ (uint64_t{GetCurrentProcessId()} << 32);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return (z ^ (z >> 31)) % 1000000000000ull;
}

int ValidateCommand(int argc, char** argv) {
  cvhost::ValidateOptions options;
  options.seed = FreshSeed();
  options.timeoutMs = kDefaultTimeoutSeconds * 1000;
  int i = 2;
  for (; i < argc && std::strncmp(argv[i], "-", 1) == 0; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (IsHelp(option)) {
      return PrintUsage();
    } else if (option == "--list") {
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
      options.userParameters.push_back(bytes);
    } else if (option == "--junit") {
      if (!hasValue) return Usage("--junit takes a file to write");
      options.junitPath = argv[++i];
    } else {
      return Usage("unknown option " + option);
    }
  }
  if (argc - i != 1) return Usage("validate takes one plug-in file");
  options.plugin = argv[i];
  // The names are read from the file as data: none of the plug-in's code runs in this process.
  if (!options.functions.empty()) {
    const cvhost::PluginFile file(options.plugin);
    const std::vector<std::string> names = file.FunctionNames();
    for (const std::string& name : options.functions) {
      bool known = false;
      for (const std::string& registered : names) known = known || registered == name;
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

int main(int argc, char** argv) {
  if (argc < 2) return Usage("");
  const std::string command = argv[1];
  if (IsHelp(command)) return PrintUsage();
  if (command == "info") {
    if (argc == 3 && IsHelp(argv[2])) return PrintUsage();
    if (argc != 3) return Usage("info takes one plug-in file");
    return Info(argv[2]);
  }
  if (command == "call") return CallCommand(argc, argv);
  if (command == "validate") return ValidateCommand(argc, argv);
  // The validator starting itself for one check (not for people).
  if (command == "run-check" && argc == 3) return cvhost::RunCheckInChild(argv[2]);
  return Usage("unknown command " + command);
}
