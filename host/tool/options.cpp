#include "tool/options.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "checks/parameters.h"
#include "checks/registry.h"
#include "file/printable.h"

namespace cvhost {

namespace {

// Timeout multiplies by 1000 in a long, which has 32 bits on Windows; 3600 gives 3,600,000 and
// fits. Its message and the help texts spell the limit out, so they have to change with it.
constexpr long kLongestTimeoutSeconds = 3600;
constexpr size_t kUsageWidth = 75;
// Column at which the help starts, which leaves 75 - 23 = 52 characters of it on a line.
constexpr size_t kHelpColumn = 23;

// One way only: digits, after a minus sign where the range has negative numbers; no blank, no
// plus sign, nothing after.
bool ParseNumber(const char* text, long low, long high, long* value) {
  // An option that ends the command line without its value arrives here as null; the refusal makes
  // the caller answer with what the option takes.
  if (text == nullptr) return false;
  // strtol itself would skip blanks and accept a plus sign, so the first character after a
  // permitted minus has to be a digit. With low = 1, "-5" already fails here; with low = -32768
  // the test looks at the 5.
  const char* digits = text[0] == '-' && low < 0 ? text + 1 : text;
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  // errno was cleared before the call, so a nonzero one means that the number overflowed a long.
  // The test of end refuses trailing text, as in "10s".
  if (*end != '\0' || errno != 0 || number < low || number > high) return false;
  *value = number;
  return true;
}

// Decimal digits, or 0x and hexadecimal digits; nothing else before, between or after them.
bool ParseSeed(const char* text, uint64_t* seed) {
  if (text == nullptr) return false;
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = hex ? text + 2 : text;
  // The digit test also keeps out a minus, which strtoull would accept and wrap: "-1" would become
  // 18446744073709551615. A bare "0x" fails as well, since the terminator follows it. The casts
  // are needed because these functions are undefined for negative char values.
  if (!(hex ? std::isxdigit(static_cast<unsigned char>(*digits))
            : std::isdigit(static_cast<unsigned char>(*digits)))) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  // The prefix alone sets the base, so a leading zero does not mean octal: "010" is 10 and "0x10"
  // is 16.
  const unsigned long long value = std::strtoull(digits, &end, hex ? 16 : 10);
  if (*end != '\0' || errno != 0) return false;
  *seed = value;
  return true;
}

// Keeps empty pieces and blanks: n commas give n + 1 names, so "a,,b" yields "a", an empty name
// and "b".
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> names;
  size_t begin = 0;
  for (size_t end; (end = list.find(',', begin)) != std::string::npos; begin = end + 1) {
    names.push_back(list.substr(begin, end - begin));
  }
  names.push_back(list.substr(begin));
  return names;
}

}  // namespace

bool ParseHexBytes(const std::string& digits, std::string* bytes) {
  if (digits.size() % 2 != 0) return false;
  std::string parsed;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int byte = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = digits[k];
      // ASCII by value: the C runtime's classification follows the thread's locale.
      const int value = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (value < 0) return false;
      byte = byte * 16 + value;
    }
    parsed += static_cast<char>(byte);
  }
  *bytes = parsed;
  return true;
}

std::string ReadParameterFile(const std::string& path, std::string* bytes) {
  if (path != "-") {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return "cannot read " + PrintableWord(path) + ": it is a folder, not a file";
    }
  }
  FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "cannot read " + PrintableWord(path) + ": " + std::strerror(errno);
  if (file == stdin) _setmode(_fileno(stdin), _O_BINARY);
  std::string error;
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes->append(chunk, got);
    if (bytes->size() > EmulatedHost::kMaxHandleSize) {
      error =
          "the parameter in " + PrintableWord(path) + " is larger than the host's blocks (64 MiB)";
      break;
    }
  }
  if (std::ferror(file) != 0) error = "cannot read " + PrintableWord(path);
  if (file != stdin) std::fclose(file);
  return error;
}

namespace {

// Sets the switch and notes the option's name in the order given; an option given twice is noted
// twice. It cannot fail, and the empty answer lets a table function return the call directly.
std::string HostCondition(CallCommandOptions& options, bool* flag, const char* name) {
  *flag = true;
  options.hostConditions.push_back(name);
  return "";
}

std::string Timeout(const char* value, uint32_t* milliseconds) {
  long seconds = 0;
  if (!ParseNumber(value, 1, kLongestTimeoutSeconds, &seconds)) {
    return "--timeout takes a number of seconds from 1 to 3600";
  }
  *milliseconds = static_cast<uint32_t>(seconds * 1000);
  return "";
}

// The bounds are those of int16_t, so the cast below loses nothing.
std::string HostVersion(const char* value, int16_t* version) {
  long number = 0;
  if (!ParseNumber(value, -32768, 32767, &number)) return "--host-version takes a 16-bit number";
  *version = static_cast<int16_t>(number);
  return "";
}

std::string Seed(const char* value, uint64_t* seed) {
  return ParseSeed(value, seed) ? ""
                                : "--seed takes a number from 0 to 18446744073709551615, in "
                                  "decimal or after 0x in hexadecimal";
}

std::string TakeLevel(const char* value, Level* level) {
  return ParseLevel(value, level) ? "" : "--level takes quick, standard or thorough";
}

// The number stays counted from 1. Whether the run has that many parameters is not tested here.
std::string ParameterNumber(const char* value, ValidateOptions* options) {
  long number = 0;
  if (!ParseNumber(value, 1, 1000000, &number)) {
    return "--parameter takes the number of a parameter of the run, from 1";
  }
  options->parameterNumber = static_cast<uint32_t>(number);
  return "";
}

std::string Calls(const char* value, ValidateOptions* options) {
  long number = 0;
  if (!ParseNumber(value, 1, kMostCalls, &number)) {
    return "--calls takes a number from 1 to " + std::to_string(kMostCalls);
  }
  options->callsPerParameter = static_cast<uint32_t>(number);
  return "";
}

std::string CheckPatterns(const char* option, const char* value, std::vector<std::string>* into) {
  if (value == nullptr)
    return std::string(option) + " takes check names or patterns, separated by commas";
  for (const std::string& pattern : SplitList(value)) {
    bool any = false;
    for (const Check& check : Checks()) any = any || MatchesAny({pattern}, check.name);
    if (!any) {
      return "no check is named \"" + Printable(pattern) +
             "\", nor matches it (validate --list names them)";
    }
    into->push_back(pattern);
  }
  return "";
}

// Fills lines greedily, word by word. first is the column where the text begins on a line that the
// caller has already started, indent the column of the lines after it; the caller writes the
// blanks before the first line itself.
std::string Wrapped(const std::string& text, size_t first, size_t indent) {
  std::string out, line;
  size_t column = first;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // The 1 is the blank before the word. From column 23, a line of 45 characters still takes a
    // word of 6 (23 + 45 + 1 + 6 = 75), while one of 7 goes to the next line. A word too long for
    // any line is kept whole, since an empty line never breaks.
    if (!line.empty() && column + line.size() + 1 + word.size() > kUsageWidth) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
      column = indent;
    }
    line += (line.empty() ? "" : " ") + word;
    at = end + 1;
  }
  return out + line + "\n";
}

}  // namespace

bool IsHelp(const std::string& argument) {
  return argument == "-h" || argument == "--help" || argument == "help";
}

uint64_t FreshSeed() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // The process number goes into the upper half, so that processes started at the same counter
  // value still differ. It is widened before the shift, because shifting a 32-bit value by 32 is
  // undefined.
  uint64_t z = static_cast<uint64_t>(now.QuadPart) ^ (uint64_t{GetCurrentProcessId()} << 32);
  // These steps spread each input bit over the whole word, so that counter values close together
  // do not give seeds close together.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  // Keeps the seed below 10^12, at most 12 decimal digits, which ParseSeed takes back unchanged.
  return (z ^ (z >> 31)) % 1000000000000ull;
}

// The table is built on the first call and lives until the process ends, so references to it and
// pointers to its rows stay valid. Its lambdas must capture nothing and return std::string
// exactly, or they would not convert to the plain function pointer in OptionSpec.
const std::vector<OptionSpec<InfoCommandOptions>>& InfoOptions() {
  static const std::vector<OptionSpec<InfoCommandOptions>> table = {
      {"--timeout", nullptr, "S", nullptr,
       "each phase of the plug-in's (its load with DllMain, CallInit, its unload) has S "
       "seconds of its own time to return (1 to 3600, default 10)",
       [](InfoCommandOptions& o, const char* v) { return Timeout(v, &o.timeoutMs); }},
  };
  return table;
}

const std::vector<OptionSpec<CallCommandOptions>>& CallOptionsTable() {
  static const std::vector<OptionSpec<CallCommandOptions>> table = {
      {"--log", nullptr, nullptr, nullptr,
       "show every host routine, GetTickCount and Sleep the plug-in calls",
       [](CallCommandOptions& o, const char*) { return HostCondition(o, &o.call.log, "--log"); }},
      {"--move", nullptr, nullptr, nullptr,
       "move a handle's data on every resize, also one to the size it has (a resize that "
       "changes the size always moves it)",
       [](CallCommandOptions& o, const char*) { return HostCondition(o, &o.call.move, "--move"); }},
      {"--move-on-size", nullptr, nullptr, nullptr,
       "move a handle's data whenever the plug-in asks its size",
       [](CallCommandOptions& o, const char*) {
         return HostCondition(o, &o.call.moveOnSize, "--move-on-size");
       }},
      {"--move-on-memory-error", nullptr, nullptr, nullptr,
       "move the data of the handle last resized whenever the plug-in asks memoryError",
       [](CallCommandOptions& o, const char*) {
         return HostCondition(o, &o.call.moveOnMemoryError, "--move-on-memory-error");
       }},
      {"--underrun-guard", nullptr, nullptr, nullptr,
       "put each handle's data right after an inaccessible page, so that a read or write "
       "before its start faults (rather than one past its end)",
       [](CallCommandOptions& o, const char*) {
         return HostCondition(o, &o.call.underrunGuard, "--underrun-guard");
       }},
      {"--fail-resize", nullptr, "CODE", nullptr,
       "make the answer's resize fail with this nonzero 16-bit code (-32768 to 65535, e.g. "
       "-108)",
       [](CallCommandOptions& o, const char* v) -> std::string {
         long number = 0;
         // Code 0 means the resize worked; 32768 to 65535 are the 16 bits of negative codes.
         if (!ParseNumber(v, -32768, 65535, &number) || number == 0) {
           return "--fail-resize takes a nonzero 16-bit code (0 would mean success)";
         }
         HostCondition(o, &o.call.failResize, "--fail-resize");
         o.call.failCode = static_cast<int16_t>(static_cast<uint16_t>(number));
         return "";
       }},
      {"--host-version", nullptr, "N", nullptr, "announce host interface version N (default 4)",
       [](CallCommandOptions& o, const char* v) {
         const std::string why = HostVersion(v, &o.call.hostVersion);
         o.validate.hostVersion = o.call.hostVersion;
         return why;
       }},
      {"--param-file", nullptr, "PATH", nullptr,
       "take the parameter's bytes from a file (- for standard input) instead of TEXT: for "
       "long parameters and any bytes at all",
       [](CallCommandOptions& o, const char* v) -> std::string {
         if (v == nullptr) return "--param-file takes a file, or - for standard input";
         o.paramFile = v;
         return "";
       }},
      {"--param-hex", nullptr, "HEX", nullptr,
       "take the parameter's bytes from hexadecimal digits, two a byte (00c328), instead of "
       "TEXT: for a few bytes that no command line carries as they are",
       [](CallCommandOptions& o, const char* v) -> std::string {
         if (v == nullptr || !ParseHexBytes(v, &o.paramHex)) {
           return "--param-hex takes hexadecimal digits, two for each byte of the parameter";
         }
         o.paramHexGiven = true;
         return "";
       }},
      {"--timeout", nullptr, "S", nullptr,
       "each phase of the plug-in's (its load with DllMain, CallInit, the call, its unload) "
       "has S seconds of its own time to return (1 to 3600, default 10)",
       [](CallCommandOptions& o, const char* v) {
         const std::string why = Timeout(v, &o.call.timeoutMs);
         o.validate.timeoutMs = o.call.timeoutMs;
         return why;
       }},
      {"--check", nullptr, "CHECK", nullptr,
       "run the check of this name as validate does, under its host condition, calling NAME "
       "only (without it, every function) with TEXT, --param-file's, --param-hex's or "
       "--parameter's parameter only (without one, every parameter of the run), and say what it "
       "finds: "
       "what validate's repeat lines ask for",
       [](CallCommandOptions& o, const char* v) -> std::string {
         if (v == nullptr || FindCheck(v) == nullptr) {
           return "--check takes the name of a check" +
                  (v == nullptr ? std::string() : ", and none is named \"" + Printable(v) + "\"") +
                  " (validate --list names them)";
         }
         o.check = v;
         return "";
       }},
      {"--seed", nullptr, "N", nullptr,
       "with --check: the seed of the run to repeat (the block's noise and the host's codes "
       "come from it, and the parameters)",
       [](CallCommandOptions& o, const char* v) {
         o.checkOnly.push_back("--seed");
         return Seed(v, &o.validate.seed);
       }},
      {"--level", nullptr, "LEVEL", nullptr,
       "with --check: the level of the run to repeat (default standard)",
       [](CallCommandOptions& o, const char* v) {
         o.checkOnly.push_back("--level");
         return TakeLevel(v, &o.validate.level);
       }},
      {"--parameter", nullptr, "K", nullptr,
       "with --check: the parameter numbered K (from 1) of the run of that seed and level, "
       "instead of TEXT",
       [](CallCommandOptions& o, const char* v) {
         o.checkOnly.push_back("--parameter");
         return ParameterNumber(v, &o.validate);
       }},
      {"--calls", nullptr, "N", nullptr,
       "make the call N times in a row in the one loaded plug-in, each in a new block (with "
       "--check: each of its calls; default 1)",
       [](CallCommandOptions& o, const char* v) {
         const std::string why = Calls(v, &o.validate);
         o.call.calls = o.validate.callsPerParameter;
         return why;
       }},
  };
  return table;
}

const std::vector<OptionSpec<ValidateOptions>>& ValidateOptionsTable() {
  static const std::vector<OptionSpec<ValidateOptions>> table = {
      {"--seed", nullptr, "N", "CVHOST_SEED",
       "the seed of the random parameters and codes, in decimal or after 0x in hexadecimal "
       "(printed at the start of every run; the same seed repeats the same run)",
       [](ValidateOptions& o, const char* v) { return Seed(v, &o.seed); }},
      {"--level", nullptr, "LEVEL", "CVHOST_LEVEL",
       "quick (every check, a few parameters of each kind: for an edit-build loop), standard "
       "(the default) or thorough (also the checks of host conditions at once and of calls in "
       "a random order, four times the random parameters, each check run again with two seeds "
       "derived from the first)",
       [](ValidateOptions& o, const char* v) { return TakeLevel(v, &o.level); }},
      {"--jobs", "-j", "N", "CVHOST_JOBS",
       "run up to N checks at once, each in a process of its own (1 to 64; default: as many as "
       "there are processors); the output is the same whatever N, but for the times",
       [](ValidateOptions& o, const char* v) -> std::string {
         long number = 0;
         if (!ParseNumber(v, 1, 64, &number)) return "--jobs takes a number from 1 to 64";
         o.jobs = static_cast<unsigned>(number);
         return "";
       }},
      {"--only", nullptr, "LIST", nullptr,
       "run only these checks: names or patterns with * and ?, in either case, separated by "
       "commas",
       [](ValidateOptions& o, const char* v) { return CheckPatterns("--only", v, &o.only); }},
      {"--skip", nullptr, "LIST", nullptr, "leave these checks out (names or patterns, as --only)",
       [](ValidateOptions& o, const char* v) { return CheckPatterns("--skip", v, &o.skip); }},
      {"--functions", nullptr, "LIST", nullptr,
       "call only these functions (by name, separated by commas; validate calls every "
       "registered function unless told otherwise)",
       [](ValidateOptions& o, const char* v) -> std::string {
         if (v == nullptr) return "--functions takes function names, separated by commas";
         for (const std::string& name : SplitList(v)) o.functions.push_back(name);
         return "";
       }},
      {"--param", nullptr, "TEXT", nullptr,
       "add TEXT to the generated parameters (may be repeated)",
       [](ValidateOptions& o, const char* v) -> std::string {
         if (v == nullptr) return "--param takes a text";
         o.userParameters.push_back(v);
         o.userParameterFiles.push_back("");
         return "";
       }},
      {"--param-file", nullptr, "PATH", nullptr,
       "add a file's bytes to them (- for standard input; may be repeated)",
       [](ValidateOptions& o, const char* v) -> std::string {
         if (v == nullptr) return "--param-file takes a file, or - for standard input";
         std::string bytes;
         const std::string why = ReadParameterFile(v, &bytes);
         if (!why.empty()) return why;
         o.userParameters.push_back(bytes);
         o.userParameterFiles.push_back(v);
         if (std::string(v) != "-") o.inputs.push_back(v);
         return "";
       }},
      {"--calls", nullptr, "N", nullptr, "make each call N times in a row (default 1)",
       [](ValidateOptions& o, const char* v) { return Calls(v, &o); }},
      {"--timeout", nullptr, "S", "CVHOST_TIMEOUT",
       "each call of the plug-in (its load and unload too) has S seconds of its own time to "
       "return (1 to 3600, default 10); the host's own work does not count",
       [](ValidateOptions& o, const char* v) {
         uint32_t ms = 0;
         const std::string why = Timeout(v, &ms);
         o.timeoutMs = ms;
         return why;
       }},
      {"--strict", nullptr, nullptr, nullptr,
       "fail the checks that warn (a refused host interface version still ends the run with "
       "exit code 6)",
       [](ValidateOptions& o, const char*) { return o.strict = true, std::string(); }},
      {"--quiet", nullptr, nullptr, nullptr,
       "show only the failures, the warnings and the summary, which then gives the seed",
       [](ValidateOptions& o, const char*) { return o.quiet = true, std::string(); }},
      {"--in-process", nullptr, nullptr, nullptr,
       "run every check in this process, without a time limit, for a debugger: the first fault "
       "ends the run, the check under way in error and the checks after it skipped",
       [](ValidateOptions& o, const char*) { return o.inProcess = true, std::string(); }},
      {"--junit", nullptr, "FILE", "CVHOST_JUNIT",
       "also write the results as JUnit XML (- for standard output, and the run's lines go to "
       "standard error)",
       [](ValidateOptions& o, const char* v) -> std::string {
         if (v == nullptr || *v == '\0') return "--junit takes a file to write";
         o.junitPath = v;
         return "";
       }},
      {"--json", nullptr, "FILE", "CVHOST_JSON",
       "also write the results as JSON (- for standard output, and the run's lines go to "
       "standard error)",
       [](ValidateOptions& o, const char* v) -> std::string {
         if (v == nullptr || *v == '\0') return "--json takes a file to write";
         o.jsonPath = v;
         return "";
       }},
      {"--save-params", nullptr, "DIR", nullptr,
       "write each failing parameter into a file in DIR, which the repeat line names (by "
       "default beside the JUnit or JSON report, if any)",
       [](ValidateOptions& o, const char* v) -> std::string {
         if (v == nullptr || *v == '\0') return "--save-params takes a folder";
         o.saveParamsDir = v;
         return "";
       }},
      {"--no-shrink", nullptr, nullptr, nullptr,
       "report a failing call with its parameter as it was, without looking for a smaller one "
       "that fails the same way",
       [](ValidateOptions& o, const char*) { return o.shrink = false, std::string(); }},
      {"--shrink-tries", nullptr, "N", nullptr,
       "look for a smaller parameter that fails the same way in at most N tries for each "
       "finding, each a call in a process of its own (1 to 100000, default 128)",
       [](ValidateOptions& o, const char* v) -> std::string {
         long number = 0;
         if (!ParseNumber(v, 1, 100000, &number)) {
           return "--shrink-tries takes a number from 1 to 100000";
         }
         o.shrinkTries = static_cast<uint32_t>(number);
         return "";
       }},
      {"--shrink-time", nullptr, "S", nullptr,
       "and for at most S seconds for each finding (1 to 3600, default 60); a search that this "
       "ends says so, since what it found then depends on the machine's speed",
       [](ValidateOptions& o, const char* v) -> std::string {
         long seconds = 0;
         if (!ParseNumber(v, 1, kLongestTimeoutSeconds, &seconds)) {
           return "--shrink-time takes a number of seconds from 1 to 3600";
         }
         o.shrinkSeconds = static_cast<uint32_t>(seconds);
         return "";
       }},
      {"--host-version", nullptr, "N", nullptr, "announce host interface version N (default 4)",
       [](ValidateOptions& o, const char* v) { return HostVersion(v, &o.hostVersion); }},
      // validate --list's own, which its usage line names; the command looks at them itself.
      {"--list", nullptr, nullptr, nullptr, nullptr,
       [](ValidateOptions&, const char*) { return std::string(); }},
      {"--long", nullptr, nullptr, nullptr, nullptr,
       [](ValidateOptions&, const char*) { return std::string(); }},
  };
  return table;
}

namespace {

// validate's options that fuzz takes as they are, in the order its usage gives them.
constexpr const char* kFuzzTakesOfValidate[] = {
    "--seed",      "--level",     "--jobs",         "--only",        "--skip",
    "--functions", "--timeout",   "--strict",       "--quiet",       "--junit",
    "--json",      "--no-shrink", "--shrink-tries", "--shrink-time", "--host-version"};

const OptionSpec<ValidateOptions>& ValidateOption(const char* name) {
  for (const OptionSpec<ValidateOptions>& option : ValidateOptionsTable()) {
    if (std::strcmp(option.name, name) == 0) return option;
  }
  // Each name above is one of validate's table: the suite's usage test runs this.
  std::abort();
}

template <size_t Slot>
std::string TakeAsValidate(FuzzOptions& o, const char* v) {
  return ValidateOption(kFuzzTakesOfValidate[Slot]).take(o.validate, v);
}

template <size_t... Slots>
std::vector<OptionSpec<FuzzOptions>> ValidateOptionsForFuzz(std::index_sequence<Slots...>) {
  return {{ValidateOption(kFuzzTakesOfValidate[Slots]).name,
           ValidateOption(kFuzzTakesOfValidate[Slots]).alias,
           ValidateOption(kFuzzTakesOfValidate[Slots]).value,
           ValidateOption(kFuzzTakesOfValidate[Slots]).environment,
           ValidateOption(kFuzzTakesOfValidate[Slots]).help, &TakeAsValidate<Slots>}...};
}

}  // namespace

const std::vector<OptionSpec<FuzzOptions>>& FuzzOptionsTable() {
  static const std::vector<OptionSpec<FuzzOptions>> table = [] {
    std::vector<OptionSpec<FuzzOptions>> options = ValidateOptionsForFuzz(
        std::make_index_sequence<sizeof kFuzzTakesOfValidate / sizeof kFuzzTakesOfValidate[0]>());
    const std::vector<OptionSpec<FuzzOptions>> own = {
        {"--corpus", nullptr, "DIR", nullptr,
         "start from the files of DIR too (at most 10000 of them, each of at most 64 KiB), and "
         "save each finding's parameter there, with its repeat line (by default the findings "
         "go into the current folder); of the files there, only those named as validate names "
         "the parameters it saves (CHECK-SEED-NUMBER.bin) are ever replaced",
         [](FuzzOptions& o, const char* v) -> std::string {
           if (v == nullptr || *v == '\0') return "--corpus takes a folder";
           o.corpus = v;
           return "";
         }},
        {"--runs", nullptr, "N", nullptr,
         "try N inputs (1 to 1000000000; default 1000 unless --time is given), each with every "
         "function under every call check's host condition; the same seed and N give the same "
         "inputs and the same finding on any machine, whatever --jobs",
         [](FuzzOptions& o, const char* v) -> std::string {
           long long number = 0;
           char* end = nullptr;
           if (v != nullptr && *v >= '1' && *v <= '9') {
             errno = 0;
             number = std::strtoll(v, &end, 10);
           }
           if (end == nullptr || *end != '\0' || errno != 0 || number < 1 || number > 1000000000) {
             return "--runs takes a number from 1 to 1000000000";
           }
           o.runs = static_cast<uint64_t>(number);
           return "";
         }},
        {"--time", nullptr, "S", nullptr,
         "begin no batch of inputs after S seconds (1 to 86400); what a run so bounded finds "
         "depends on the machine's speed, and its summary says how many inputs it tried",
         [](FuzzOptions& o, const char* v) -> std::string {
           long seconds = 0;
           if (!ParseNumber(v, 1, 86400, &seconds)) {
             return "--time takes a number of seconds from 1 to 86400";
           }
           o.seconds = static_cast<uint32_t>(seconds);
           return "";
         }},
        {"--keep-going", nullptr, nullptr, nullptr,
         "go on after a finding with the checks that have found nothing, to the end of --runs "
         "or --time",
         [](FuzzOptions& o, const char*) { return o.keepGoing = true, std::string(); }},
    };
    options.insert(options.end(), own.begin(), own.end());
    return options;
  }();
  return table;
}

template <typename Target>
std::string OptionsHelp(const std::vector<OptionSpec<Target>>& table) {
  std::string help;
  for (const OptionSpec<Target>& option : table) {
    if (option.help == nullptr) continue;
    std::string name = std::string("  ") + option.name;
    if (option.alias != nullptr) name += std::string(", ") + option.alias;
    if (option.value != nullptr) name += std::string(" ") + option.value;
    std::string text = option.help;
    if (option.environment != nullptr) text += std::string("; also ") + option.environment;
    name += name.size() + 1 < kHelpColumn ? std::string(kHelpColumn - name.size(), ' ')
                                          : "\n" + std::string(kHelpColumn, ' ');
    help += name + Wrapped(text, kHelpColumn, kHelpColumn);
  }
  return help;
}

template <typename Target>
bool CommandWords<Target>::Has(const char* name) const {
  for (const Given& given : options) {
    if (std::strcmp(given.option->name, name) == 0) return true;
  }
  return false;
}

template <typename Target>
std::string SplitWords(const std::vector<OptionSpec<Target>>& table, int argc, char** argv,
                       int first, CommandWords<Target>* words) {
  std::string error;
  const auto refuse = [&error](const std::string& why) {
    if (error.empty()) error = why;
  };
  for (int i = first; i < argc; ++i) {
    const char* word = argv[i];
    if (std::strcmp(word, "--") == 0) {
      for (++i; i < argc; ++i) words->operands.push_back(argv[i]);
      break;
    }
    if (word[0] != '-' || word[1] == '\0') {
      words->operands.push_back(word);
      continue;
    }
    if (std::strcmp(word, "-h") == 0 || std::strcmp(word, "--help") == 0) {
      words->help = true;
      continue;
    }
    // The option's name, and a value after "=" (--seed=5) or after a one-letter alias (-j4).
    const char* equals = word[1] == '-' ? std::strchr(word, '=') : nullptr;
    const std::string name = equals != nullptr ? std::string(word, equals) : std::string(word);
    const OptionSpec<Target>* found = nullptr;
    const char* attached = equals != nullptr ? equals + 1 : nullptr;
    for (const OptionSpec<Target>& option : table) {
      if (name == option.name || (option.alias != nullptr && name == option.alias)) {
        found = &option;
      } else if (option.alias != nullptr && option.value != nullptr && word[1] != '-' &&
                 name.compare(0, std::strlen(option.alias), option.alias) == 0) {
        found = &option;
        attached = word + std::strlen(option.alias);
      }
    }
    if (found == nullptr) {
      refuse("unknown option " + PrintableWord(name) +
             " (a file, name or text that starts with - goes after --)");
      continue;
    }
    const char* value = attached;
    if (found->value == nullptr && attached != nullptr) {
      refuse(std::string(found->name) + " takes no value");
      continue;
    }
    if (found->value != nullptr && attached == nullptr) value = i + 1 < argc ? argv[++i] : nullptr;
    words->options.push_back({found, value});
  }
  return error;
}

template <typename Target>
bool TakeOptions(const std::vector<OptionSpec<Target>>& table, const CommandWords<Target>& words,
                 Target& target, std::string* error) {
  for (const OptionSpec<Target>& option : table) {
    if (option.environment == nullptr) continue;
    const char* value = std::getenv(option.environment);
    if (value == nullptr) continue;
    const std::string why = option.take(target, value);
    if (!why.empty()) {
      *error = "the environment's " + std::string(option.environment) + " (\"" + Printable(value) +
               "\"): " + why;
      return false;
    }
  }
  for (const typename CommandWords<Target>::Given& given : words.options) {
    const std::string why = given.option->take(target, given.value);
    if (!why.empty()) {
      *error = why;
      return false;
    }
  }
  return true;
}

template std::string OptionsHelp(const std::vector<OptionSpec<InfoCommandOptions>>&);
template std::string OptionsHelp(const std::vector<OptionSpec<CallCommandOptions>>&);
template std::string OptionsHelp(const std::vector<OptionSpec<ValidateOptions>>&);
template std::string OptionsHelp(const std::vector<OptionSpec<FuzzOptions>>&);
template struct CommandWords<InfoCommandOptions>;
template struct CommandWords<CallCommandOptions>;
template struct CommandWords<ValidateOptions>;
template struct CommandWords<FuzzOptions>;
template std::string SplitWords(const std::vector<OptionSpec<InfoCommandOptions>>&, int, char**,
                                int, CommandWords<InfoCommandOptions>*);
template std::string SplitWords(const std::vector<OptionSpec<CallCommandOptions>>&, int, char**,
                                int, CommandWords<CallCommandOptions>*);
template std::string SplitWords(const std::vector<OptionSpec<ValidateOptions>>&, int, char**, int,
                                CommandWords<ValidateOptions>*);
template std::string SplitWords(const std::vector<OptionSpec<FuzzOptions>>&, int, char**, int,
                                CommandWords<FuzzOptions>*);
template bool TakeOptions(const std::vector<OptionSpec<InfoCommandOptions>>&,
                          const CommandWords<InfoCommandOptions>&, InfoCommandOptions&,
                          std::string*);
template bool TakeOptions(const std::vector<OptionSpec<CallCommandOptions>>&,
                          const CommandWords<CallCommandOptions>&, CallCommandOptions&,
                          std::string*);
template bool TakeOptions(const std::vector<OptionSpec<ValidateOptions>>&,
                          const CommandWords<ValidateOptions>&, ValidateOptions&, std::string*);
template bool TakeOptions(const std::vector<OptionSpec<FuzzOptions>>&,
                          const CommandWords<FuzzOptions>&, FuzzOptions&, std::string*);

std::string CheckRunOf(CallCommandOptions& options, const std::vector<std::string>& rest) {
  if (!options.hostConditions.empty()) {
    return options.hostConditions.front() +
           " has no use with --check, which makes the check's own host condition";
  }
  ValidateOptions& check = options.validate;
  check.command = "cvhost call --check " + options.check;
  // A repeat runs the parameter it is given.
  check.shrink = false;
  check.only = {options.check};
  if (rest.empty() || rest.size() > 3) {
    return "call --check takes a plug-in file and, if you like, a function name and a text";
  }
  check.plugin = rest[0];
  if (rest.size() >= 2) check.functions = {rest[1]};
  const bool text = rest.size() == 3;
  if (text + !options.paramFile.empty() + options.paramHexGiven + (check.parameterNumber != 0) >
      1) {
    return "give the parameter as TEXT, with --param-file, --param-hex or with --parameter: one "
           "of them";
  }
  if (text || !options.paramFile.empty() || options.paramHexGiven) {
    std::string bytes = text ? rest[2] : options.paramHex;
    if (!options.paramFile.empty()) {
      const std::string error = ReadParameterFile(options.paramFile, &bytes);
      if (!error.empty()) return error;
      if (options.paramFile != "-") check.inputs.push_back(options.paramFile);
    }
    check.userParameters = {bytes};
    check.userParameterFiles = {options.paramFile};
    check.onlyUserParameters = true;
  }
  if (check.parameterNumber != 0) {
    const size_t count = ParameterCount(check);
    if (check.parameterNumber > count) {
      return "the run of seed " + std::to_string(check.seed) + " at level " +
             LevelName(check.level) + " has " + std::to_string(count) + " parameters, not " +
             std::to_string(check.parameterNumber);
    }
  }
  return "";
}

namespace {

// Each command's usage line, in the order the usage gives them.
constexpr const char* kUsageLines[] = {
    "cvhost info [options] PLUGIN.CVX",
    "cvhost call [options] PLUGIN.CVX NAME [TEXT]",
    "cvhost call --check CHECK [options] PLUGIN.CVX [NAME [TEXT]]",
    "cvhost validate [options] PLUGIN.CVX",
    "cvhost validate --list [--level LEVEL] [--long]",
    "cvhost fuzz [options] PLUGIN.CVX",
    "cvhost --help | --version",
};

}  // namespace

std::string UsageLine(UsageOf command) {
  const char* line = command == UsageOf::Info           ? kUsageLines[0]
                     : command == UsageOf::Call         ? kUsageLines[1]
                     : command == UsageOf::CallCheck    ? kUsageLines[2]
                     : command == UsageOf::Validate     ? kUsageLines[3]
                     : command == UsageOf::ValidateList ? kUsageLines[4]
                     : command == UsageOf::Fuzz         ? kUsageLines[5]
                                                : "cvhost info|call|validate|fuzz [options] ...";
  return std::string("usage: ") + line + "; cvhost --help says more";
}

std::string UsageText() {
  std::string lines;
  for (const char* line : kUsageLines)
    lines += (lines.empty() ? "usage: " : "       ") + std::string(line) + "\n";
  return lines +
         "\n"
         "Options and the other words come in any order; -- ends the options, and every\n"
         "word after it is a file, a name or a text, also one that starts with -. An\n"
         "option's value is the word after it (--seed 5), or follows = (--seed=5).\n"
         "\n"
         "info      shows the plug-in's registration texts, its functions and its reply to\n"
         "          the host's initialisation\n"
         "call      initialises the plug-in, calls the function registered as NAME with\n"
         "          TEXT as its parameter (empty when TEXT is left out), and shows the\n"
         "          answer and the call's wall time\n"
         "validate  runs every check of the host's rules against the plug-in, each in a\n"
         "          process of its own; --list names the checks (those of a level with\n"
         "          --level), --list --long says what each checks, what it calls and how\n"
         "          to mend a plug-in that fails it\n"
         "fuzz      calls every function under each call check's host condition with\n"
         "          inputs changed from the generated parameters and the corpus's files,\n"
         "          in batches, each batch through the checks as validate runs them, and\n"
         "          reports the first finding shrunk, as validate reports it\n"
         "\n"
         "options of info:\n" +
         OptionsHelp(InfoOptions()) + "\noptions of call:\n" + OptionsHelp(CallOptionsTable()) +
         "\noptions of validate:\n" + OptionsHelp(ValidateOptionsTable()) + "\noptions of fuzz:\n" +
         OptionsHelp(FuzzOptionsTable()) +
         "\n"
         "exit codes: 0 done (validate: no check failed or ended in error, and the\n"
         "plug-in took the host's interface version), 2 usage, 3 the file cannot be\n"
         "loaded, 4 no CVExternCallProc (3 and 4 from every command), 5 no such function,\n"
         "6 interface version refused (call; validate and call --check when no check\n"
         "failed), 7 the plug-in faulted (info, call), 8 a check failed or ended in error\n"
         "(validate, also --in-process, and call --check), 9 cvhost itself failed, not\n"
         "the plug-in (validate and call --check: when no check failed for the plug-in);\n"
         "fuzz exits as validate does, 8 for a finding\n";
}

}  // namespace cvhost
