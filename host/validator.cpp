/*
 * Holds the registry of checks, the choice among them, and a run from its first line to its
 * reports. Validate makes one Slot for each selected check and settles it at once, in this
 * process, or through a child process that gets its request from PackRequest. On the child's side
 * RunCheckInChild unpacks that request, runs the check and leaves the result in a shared record,
 * which ResultOfChild turns back into a CheckResult. Both ways end in the settle step, which sets
 * the exit code and prints the lines in order. The checks that can stop the run must come first in
 * the registry, since the others start after them.
 */
#include "validator.h"

#include <psapi.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include "kvhush_version.h"

#include "call_clock.h"
#include "check_support.h"
#include "checks.h"
#include "child_process.h"
#include "emulated_host.h"
#include "fault_report.h"
#include "plugin_file.h"
#include "report_file.h"
#include "reports.h"

namespace cvhost {

namespace {

// Writes the request as a bare sequence of values without names, so UnpackRequest must read the
// same fields in the same order; a field added here has to be added there at the same place.
// Options that are not packed keep their defaults in the child.
std::string PackRequest(const std::string& check, const ValidateOptions& options) {
  Packer out;
  out.Text(check).Text(options.plugin).Number(options.seed).Number(static_cast<int>(options.level));
  // The version goes through uint16_t so that a negative one is not widened with its sign: -1
  // travels as 65535, and the int16_t cast in UnpackRequest makes it -1 again.
  out.Number(static_cast<uint16_t>(options.hostVersion)).Number(options.timeoutMs);
  out.Number(options.onlyUserParameters).Number(options.parameterNumber);
  out.Number(options.callsPerParameter).Text(options.saveParamsDir);
  // Each list is preceded by its count, which tells the reader where the next field begins.
  out.Number(options.functions.size());
  for (const std::string& name : options.functions) out.Text(name);
  out.Number(options.userParameters.size());
  for (size_t n = 0; n < options.userParameters.size(); ++n) {
    out.Text(options.userParameters[n]);
    // A parameter without a file still sends an empty text, so that the reader can take the texts
    // in pairs and both lists come out equally long.
    out.Text(n < options.userParameterFiles.size() ? options.userParameterFiles[n] : "");
  }
  return out.bytes();
}

// Fills check and options as it reads, so after an answer of false they may be half filled and
// must not be used.
bool UnpackRequest(const std::string& request, std::string* check, ValidateOptions* options) {
  Unpacker in(request);
  *check = in.Text();
  options->plugin = in.Text();
  options->seed = in.Number();
  // The remainder keeps the cast within the three levels, 0 to 2: a 5 would become 2. A fourth
  // level needs a new divisor here.
  options->level = static_cast<Level>(in.Number() % 3);
  options->hostVersion = static_cast<int16_t>(in.Number());
  options->timeoutMs = static_cast<DWORD>(in.Number());
  options->onlyUserParameters = in.Number() != 0;
  options->parameterNumber = static_cast<uint32_t>(in.Number());
  options->callsPerParameter = static_cast<uint32_t>(in.Number());
  options->saveParamsDir = in.Text();
  // Testing in.ok() before each item ends the loop once a read has failed, so a wrong count cannot
  // keep it adding empty names.
  for (uint64_t n = in.Number(); in.ok() && n > 0; --n) options->functions.push_back(in.Text());
  for (uint64_t n = in.Number(); in.ok() && n > 0; --n) {
    options->userParameters.push_back(in.Text());
    options->userParameterFiles.push_back(in.Text());
  }
  return in.ok();
}

// Runs the check in this process: at the thorough level, unless the parameters are narrowed to
// one, once for each of the rounds' seeds, until one fails.
CheckResult RunCheck(const Check& check, ValidateOptions options) {
  options.checkName = check.name;
  const bool rounds = options.level == Level::Thorough && options.parameterNumber == 0 &&
                      !options.onlyUserParameters;
  // What is answered when no round fails: the first round's result, unless a later round warns.
  // Passed, Warned, Passed thus gives the warning, and of two warnings the later one stays.
  CheckResult kept;
  const uint64_t first = options.seed;
  for (unsigned round = 0; round < (rounds ? kThoroughRounds : 1); ++round) {
    // Derived from the first seed, not from options.seed, which the round before has overwritten;
    // otherwise the third round would not use the seed that the run's first line announces.
    options.seed = RoundSeed(first, round);
    CheckResult result = check.run(options);
    // A failure ends the rounds at once, so the parameter marked last is still the one that
    // belongs to this result.
    if (result.verdict == Verdict::Failed || result.verdict == Verdict::Error) return result;
    if (round == 0 || result.verdict == Verdict::Warned) kept = result;
  }
  return kept;
}

// This process's peak working set, in bytes; 0 where the system does not say. Looked up when
// called, so that cvhost imports nothing beyond what every Windows has.
uint64_t PeakMemory() {
  using Query = BOOL(WINAPI*)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);
  // The lookup runs on the first call and its answer is kept, a null one too. Newer systems have
  // the routine in kernel32.dll, older ones in psapi.dll, which stays loaded because the kept
  // pointer leads into it.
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

// Seconds from a starting point that means nothing by itself; use the difference of two calls. The
// counter does not follow changes of the system's clock.
double Now() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Runs one check in a process of its own, cvhost started again, and waits for its result.
// What the check's process said, once it has ended, or was ended for how it ended.
CheckResult ResultOfChild(const ChildProcess& child, ChildProcess::Ending ending,
                          const ValidateOptions& options) {
  // The branches below go from the surest cause to the vaguest, and their order matters. A limit
  // that was exceeded counts if the child had not finished its record; with a finished record, the
  // result in it is used even though the process was ended late.
  const ChildProcess::Report report = child.Read();
  const std::string note = report.note.empty() ? std::string() : ", " + report.note;
  CheckResult result;
  if (ending == ChildProcess::Ending::CallTooLong && !report.done) {
    char limit[80];
    std::snprintf(limit, sizeof limit, "did not return within %lu s",
                  static_cast<unsigned long>(options.timeoutMs / 1000));
    result = CheckResult::Error(limit + note);
  } else if (ending == ChildProcess::Ending::HostStuck && !report.done) {
    result = CheckResult::Error(
        "the host failed, not the plug-in: it did no work for the "
        "plug-in for " +
        std::to_string(ChildProcess::kHostLimitMs / 1000) + " s" + note);
  } else if (ending == ChildProcess::Ending::NeverBegan) {
    result = CheckResult::Error("its process did not begin the check within a minute");
  } else if (!report.done && !report.message.empty()) {
    // The fault report, without the tool's name and the line end: a broken rule fails the
    // check, a crash or the host's failure leaves it in error.
    std::string line = report.message;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::string tool = "cvhost: ";
    if (line.compare(0, tool.size(), tool) == 0) line.erase(0, tool.size());
    result = report.faultKind == static_cast<uint32_t>(FaultKind::Rule) ? CheckResult::Fail(line)
                                                                        : CheckResult::Error(line);
  } else if (!report.done) {
    // Neither a result nor a fault report was left, so the exit code is all there is to explain
    // the end.
    result = CheckResult::Error(UnexpectedEnd(child.ExitCode()) + note);
  } else if (report.verdict > static_cast<uint32_t>(Verdict::Error) || !report.broken.empty()) {
    const std::string what =
        !report.broken.empty() ? report.broken : "a verdict of " + std::to_string(report.verdict);
    result = CheckResult::Error("the check's process wrote no valid result (" + what +
                                "): code of the plug-in's wrote over the host's record");
  } else {
    result.verdict = static_cast<Verdict>(report.verdict);
    result.message = report.message;
    result.peakMemory = report.peakMemory;
  }
  return result;
}

// A warning is no failure here. Under --strict, settle has already turned it into one before it
// asks.
bool Fails(Verdict verdict) { return verdict == Verdict::Failed || verdict == Verdict::Error; }

// How a run's line begins: the reports' name of the verdict, in capitals for a failure ("pass",
// "FAIL", "ERROR", "warn", "skip").
std::string VerdictWord(Verdict verdict) {
  std::string word = VerdictName(verdict);
  if (Fails(verdict)) {
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return word;
}

// The command in a message after "repeat with: ", if any.
std::string RepeatOf(const std::string& message) {
  // Everything after the first mark is taken as the command, so a message must end with it: "too
  // slow; repeat with: X" gives "X".
  const std::string mark = "repeat with: ";
  const size_t at = message.find(mark);
  return at == std::string::npos ? std::string() : message.substr(at + mark.size());
}

std::string NowIso8601() {
  // GetSystemTime answers UTC, as the closing Z says; GetLocalTime would make that letter wrong.
  SYSTEMTIME now;
  GetSystemTime(&now);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);
  return text;
}

std::string Hostname() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  // In: the buffer's size with room for the null. Out: the name's length without it. A failed call
  // gives an empty name, and the run goes on.
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

// One check of a run: what it came to, and the process it runs in while it does.
struct Slot {
  const Check* check = nullptr;
  bool done = false;
  // Set by settleAtOnce and subtracted in settle, so a slot has to pass through the first before
  // it may be settled.
  double began = 0;
  ReportedCheck reported;
  std::unique_ptr<ChildProcess> child;
};

// A pattern's match of name from their starts: * any characters, ? one, letters of either case
// (ASCII only, whatever the locale). On a mismatch only the last * takes one more character,
// which is enough and keeps the work to the product of the two lengths, whatever the pattern.
bool Matches(const char* pattern, const char* name) {
  // Adding 32 turns an ASCII capital into its small letter: 'A' is 65 and 'a' is 97.
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      // Remembers the star and where its match starts, at first matching no characters at all.
      // With "*ab" and "aab", the first a fits, b meets the second a, and the search returns to
      // just after the star with the name moved on by one; "ab" then fits to the end.
      star = pattern++;
      resume = name;
    } else if (*pattern != '\0' && (*pattern == '?' || fold(*pattern) == fold(*name))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      // No star came before, so nothing can absorb the character that differs.
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // The name is used up, and whatever pattern remains after closing stars would need more
  // characters: "ab?" does not match "ab".
  return *pattern == '\0';
}

}  // namespace

const std::vector<Check>& Checks() {
  // Built on first use and not changed afterwards. FindCheck and SelectedChecks hand out pointers
  // into this vector, which a later insertion could leave dangling.
  static const std::vector<Check> all = [] {
    std::vector<Check> checks;
    // The order of the groups is the order in which checks are listed, started and printed.
    // Validate's first loop stops at the first check without a fatalExitCode, so checks that have
    // one belong in front.
    for (const auto& group :
         {FileChecks(), RegistrationChecks(), InitChecks(), CallChecks(), UnknownCallChecks()}) {
      checks.insert(checks.end(), group.begin(), group.end());
    }
    return checks;
  }();
  return all;
}

// Takes the exact name, with no patterns and with letter case counting, unlike --only and --skip;
// nullptr for a name that is not in the registry.
const Check* FindCheck(const std::string& name) {
  for (const Check& check : Checks()) {
    if (name == check.name) return &check;
  }
  return nullptr;
}

// An empty list matches nothing, which suits --skip; for --only the caller must test for the empty
// list itself.
bool MatchesAny(const std::vector<std::string>& patterns, const char* name) {
  for (const std::string& pattern : patterns) {
    if (Matches(pattern.c_str(), name)) return true;
  }
  return false;
}

std::vector<const Check*> SelectedChecks(const ValidateOptions& options) {
  std::vector<const Check*> selected;
  for (const Check& check : Checks()) {
    // A check of a higher level runs when --only names it, without a pattern.
    bool named = false;
    // A pattern does not count as naming a check. At the quick level, "--only *" leaves a thorough
    // check out, while its full name brings it in.
    for (const std::string& only : options.only) {
      named = named ||
              (only.find_first_of("*?") == std::string::npos && Matches(only.c_str(), check.name));
    }
    if (!options.only.empty() && !MatchesAny(options.only, check.name)) continue;
    // Comes before the level test and ignores named, so --skip wins over --only.
    if (MatchesAny(options.skip, check.name)) continue;
    if (check.level > options.level && !named) continue;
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
    // The 1 is the space before the word. With an indent of 2 and a width of 75, a line takes up
    // to 73 characters of text. A single word longer than that is not cut but gets a line of its
    // own, longer than width.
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

void ListChecks(bool details, Level level) {
  std::vector<const Check*> listed;
  for (const Check& check : Checks()) {
    if (check.level <= level) listed.push_back(&check);
  }
  if (details) {
    for (const Check* check : listed) {
      // The blank line goes before each check except the first, so the list neither begins nor
      // ends with one. front() is reached inside the loop alone, where listed cannot be empty.
      std::printf("%s%s\n%s%s", check == listed.front() ? "" : "\n", check->name,
                  Wrapped(check->details, "  ", 75).c_str(),
                  Wrapped(std::string("Calls: ") + check->calls + ".", "  ", 75).c_str());
    }
    return;
  }
  // The longest name sets the column at which the descriptions start.
  size_t width = 0;
  for (const Check* check : listed) width = std::max(width, std::strlen(check->name));
  for (const Check* check : listed) {
    std::printf("%-*s  %s\n", static_cast<int>(width), check->name, check->description);
  }
}

// Compares with LevelName's own words, so that reading and printing a level cannot drift apart.
// Letter case counts, and on false, null text included, *level is left as it was.
bool ParseLevel(const char* text, Level* level) {
  for (Level each : {Level::Quick, Level::Standard, Level::Thorough}) {
    if (text != nullptr && std::strcmp(text, LevelName(each)) == 0) {
      *level = each;
      return true;
    }
  }
  return false;
}

const char* LevelName(Level level) {
  // A new level needs a case here, a place in ParseLevel's list and a larger divisor in
  // UnpackRequest.
  switch (level) {
    case Level::Quick:
      return "quick";
    case Level::Standard:
      return "standard";
    case Level::Thorough:
      return "thorough";
  }
  return "?";
}

// The folder of a file's path ("" for the current one).
std::string FolderOf(const std::string& path) {
  // The slash is kept, so a file name can be appended directly: "a\b.xml" gives "a\".
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Saves the parameter that a failing check's last call had, where its repeat line names it;
// says on standard error when it cannot.
void SaveFailingParameter(const ValidateOptions& options, const Check& check,
                          const ChildProcess::Report& report, const CheckResult& result,
                          const std::vector<std::string>& inputs) {
  // A number of 0 means that no parameter was marked, so there is nothing to save.
  if (options.saveParamsDir.empty() || report.parameterNumber == 0) return;
  // Narrows a copy of the options to the one parameter, by the seed of the round that failed
  // rather than the run's first seed, so that ValidationParameters makes it again.
  ValidateOptions round = options;
  round.seed = report.parameterSeed;
  round.parameterNumber = report.parameterNumber;
  const std::string path = SavedParameterPath(round, check.name, report.parameterNumber);
  // The file is worth writing if the message's repeat command refers to it; otherwise nobody would
  // be told of it.
  if (result.message.find(path) == std::string::npos) return;
  const std::vector<Parameter> parameter = ValidationParameters(round);
  std::string error;
  ReportFile file;
  // The tests stop at the first that holds. When the list does not have exactly one parameter,
  // Open is not called and error stays empty, which is how the message below tells that case
  // apart.
  if (parameter.size() != 1 || !file.Open(path, inputs, &error) ||
      !file.Write(parameter.front().bytes, &error)) {
    std::fprintf(stderr, "cvhost: cannot save the parameter of %s's repeat line: %s\n", check.name,
                 error.empty() ? "it is not in the run's list" : error.c_str());
  }
}

int Validate(const ValidateOptions& given) {
  ValidateOptions options = given;
  // Looks for a folder for failing parameters beside the reports, the JUnit one first. With
  // "out/run.xml" it is "out/"; with "run.xml" it must be ".", since SaveFailingParameter takes an
  // empty folder as a wish to save nothing.
  if (options.saveParamsDir.empty() && options.command == "cvhost validate") {
    if (!options.junitPath.empty())
      options.saveParamsDir = FolderOf(options.junitPath);
    else if (!options.jsonPath.empty())
      options.saveParamsDir = FolderOf(options.jsonPath);
    if (options.saveParamsDir.empty() &&
        (!options.junitPath.empty() || !options.jsonPath.empty())) {
      options.saveParamsDir = ".";
    }
  }
  // Before any check runs: the reports' files are no inputs, and can be written.
  ReportFile junit, json;
  std::vector<std::string> inputs = options.inputs;
  // The plug-in counts as an input too, so that neither a report nor a saved parameter is written
  // over it.
  inputs.push_back(options.plugin);
  for (const auto& [path, report] :
       {std::make_pair(&options.junitPath, &junit), std::make_pair(&options.jsonPath, &json)}) {
    std::string error;
    if (!path->empty() && !report->Open(*path, inputs, &error)) {
      std::fprintf(stderr, "cvhost: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  if (!options.quiet) {
    std::printf(
        "%s %s: seed %llu (--seed %llu repeats this run), level %s, host "
        "interface version %d, ",
        options.command.c_str(), options.plugin.c_str(),
        static_cast<unsigned long long>(options.seed),
        static_cast<unsigned long long>(options.seed), LevelName(options.level),
        options.hostVersion);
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
  RunFacts facts;
  facts.plugin = options.plugin;
  facts.seed = options.seed;
  facts.level = LevelName(options.level);
  facts.hostVersion = options.hostVersion;
  facts.timeoutSeconds = options.timeoutMs / 1000;
  // In this process the checks run one after another, whatever number of jobs was asked for.
  facts.jobs = options.inProcess ? 1 : options.jobs;
  facts.strict = options.strict;
  facts.started = NowIso8601();
  facts.hostname = Hostname();
  facts.version = KVHUSH_VERSION_TEXT;
  const double start = Now();

  // Filled completely before any check starts and not resized later: running holds pointers to
  // these elements, and growth would move them.
  std::vector<Slot> slots;
  for (const Check* check : SelectedChecks(options)) {
    Slot slot;
    slot.check = check;
    slot.reported.name = check->name;
    slots.push_back(std::move(slot));
  }
  int exitCode = 0;
  std::string cannotRun;  // why the checks after a fatal failure cannot run
  size_t printed = 0;
  // Each result as it comes, in the registry's order whatever finished first.
  auto settle = [&](Slot& slot, CheckResult result) {
    // Every finding says how to repeat it: where the check names no one call, by the whole
    // check's command.
    const bool finding = result.verdict == Verdict::Failed || result.verdict == Verdict::Error ||
                         result.verdict == Verdict::Warned;
    // Done before the --strict step, so that the failure made from a warning carries the repeat
    // command along in its message.
    if (finding && RepeatOf(result.message).empty()) {
      result.message += "; repeat with: " + RepeatCheckCommand(options, slot.check->name);
    }
    if (options.strict && result.verdict == Verdict::Warned) {
      result = CheckResult::Fail("a warning, which --strict fails: " + result.message);
    }
    slot.reported.result = result;
    slot.reported.seconds = Now() - slot.began;
    slot.reported.repeat = RepeatOf(result.message);
    slot.done = true;
    if (Fails(result.verdict)) {
      // The first failure fixes the exit code. If it is a fatal one, cannotRun is set as well, and
      // settleAtOnce skips the checks that follow; those skips do not change the code.
      if (slot.check->fatalExitCode != 0 && exitCode == 0) {
        exitCode = slot.check->fatalExitCode;
        cannotRun = std::string("the plug-in cannot be called (see ") + slot.check->name + ")";
      } else if (exitCode == 0) {
        exitCode = kExitChecksFailed;
      }
    }
    // Prints up to the first slot that is not done. If the second check ends before the first,
    // nothing appears yet; once the first is settled, both lines come out together. Lines left out
    // by quiet still advance printed, or they would hold up the rest.
    for (; printed < slots.size() && slots[printed].done; ++printed) {
      const ReportedCheck& line = slots[printed].reported;
      const Verdict verdict = line.result.verdict;
      if (options.quiet && (verdict == Verdict::Passed || verdict == Verdict::Skipped)) continue;
      std::printf("%s  %s%s%s\n", VerdictWord(verdict).c_str(), line.name.c_str(),
                  line.result.message.empty() ? "" : ": ", line.result.message.c_str());
    }
    std::fflush(stdout);
  };
  // What needs no process of its own: a skip, or a check that only reads the file; answers
  // whether the slot is done so.
  auto settleAtOnce = [&](Slot& slot) {
    slot.began = Now();
    if (!cannotRun.empty()) {
      settle(slot, CheckResult::Skip(cannotRun));
      return true;
    }
    // A result other than a pass settles the check without a process. A pass does so when there is
    // no run routine; otherwise the check goes on to run.
    if (slot.check->inParent != nullptr) {
      const CheckResult result = slot.check->inParent(options);
      if (result.verdict != Verdict::Passed || slot.check->run == nullptr) {
        settle(slot, result);
        return true;
      }
    }
    if (options.inProcess) {
      ParameterMark mark = {};
      // The mark is a local variable, so it must be taken away again before this block ends; a
      // later check would otherwise write to a dead address.
      SetParameterMark(&mark);
      CheckResult result = RunCheck(*slot.check, options);
      SetParameterMark(nullptr);
      // The peak belongs to the whole process and never falls, so a check run here shows at least
      // the peak of those before it.
      result.peakMemory = PeakMemory();
      ChildProcess::Report report;
      report.parameterNumber = mark.number;
      // The high half is widened before the shift, as 32 bits could not hold the result: high 1
      // and low 2 give 4294967298.
      report.parameterSeed = mark.seedLow | uint64_t{mark.seedHigh} << 32;
      SaveFailingParameter(options, *slot.check, report, result, inputs);
      settle(slot, result);
      return true;
    }
    return false;
  };
  // A child that cannot be started settles its slot in error and is dropped, so callers must test
  // slot.child before they wait for it or add it to running.
  auto startChild = [&](Slot& slot) {
    slot.child = std::make_unique<ChildProcess>();
    std::string error;
    if (!slot.child->Start("run-check", PackRequest(slot.check->name, options), nullptr, {},
                           &error)) {
      settle(slot, CheckResult::Error("cvhost could not run the check: " + error));
      slot.child.reset();
    }
  };
  auto finishChild = [&](Slot& slot, ChildProcess::Ending ending) {
    const ChildProcess::Report report = slot.child->Read();
    slot.reported.calls = report.calls;
    const CheckResult result = ResultOfChild(*slot.child, ending, options);
    // Uses the result as the check gave it, before settle. A warning that --strict makes a failure
    // therefore saves no parameter.
    if (Fails(result.verdict)) SaveFailingParameter(options, *slot.check, report, result, inputs);
    settle(slot, result);
    slot.child.reset();
  };

  // The checks that decide whether the others can run at all come first, one at a time; the
  // others then run up to jobs at once.
  size_t next = 0;
  for (; next < slots.size() && slots[next].check->fatalExitCode != 0; ++next) {
    Slot& slot = slots[next];
    if (settleAtOnce(slot)) continue;
    startChild(slot);
    if (slot.child != nullptr) finishChild(slot, slot.child->Wait(options.timeoutMs));
  }
  std::vector<Slot*> running;
  // With 0 jobs the loop below would never start a check and never end.
  const size_t jobs = options.jobs > 0 ? options.jobs : 1;
  while (next < slots.size() || !running.empty()) {
    while (next < slots.size() && running.size() < jobs) {
      Slot& slot = slots[next++];
      if (settleAtOnce(slot)) continue;
      startChild(slot);
      if (slot.child != nullptr) running.push_back(&slot);
    }
    // All checks taken up in this turn were settled at once. There is no handle to wait for, and a
    // wait on none would fail.
    if (running.empty()) continue;
    std::vector<HANDLE> processes;
    for (Slot* slot : running) processes.push_back(slot->child->process());
    // Returns when a process ends or after 50 ms. Its answer is not needed, since each child is
    // polled next; the short limit lets Poll notice a call that takes too long while no process
    // ends.
    WaitForMultipleObjects(static_cast<DWORD>(processes.size()), processes.data(), FALSE, 50);
    for (size_t i = 0; i < running.size();) {
      ChildProcess::Ending ending;
      if (running[i]->child->Poll(options.timeoutMs, &ending)) {
        finishChild(*running[i], ending);
        // The next child moves to position i, so i stays where it is; advancing would pass that
        // child over in this turn.
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }

  std::vector<ReportedCheck> reported;
  size_t passed = 0, failed = 0, errors = 0, skipped = 0, warned = 0;
  for (const Slot& slot : slots) {
    reported.push_back(slot.reported);
    const Verdict verdict = slot.reported.result.verdict;
    // Each comparison adds 0 or 1. The verdicts are those that settle stored, so under --strict a
    // warning is counted as failed.
    passed += verdict == Verdict::Passed;
    failed += verdict == Verdict::Failed;
    errors += verdict == Verdict::Error;
    skipped += verdict == Verdict::Skipped;
    warned += verdict == Verdict::Warned;
  }
  facts.seconds = Now() - start;
  std::printf("%zu %s: %zu passed, %zu failed, %zu %s, %zu warned, %zu skipped (%.1f s",
              reported.size(), reported.size() == 1 ? "check" : "checks", passed, failed, errors,
              errors == 1 ? "error" : "errors", warned, skipped, facts.seconds);
  // A quiet run has printed no first line, so the seed needed to repeat it is given here.
  if (options.quiet) std::printf(", seed %llu", static_cast<unsigned long long>(options.seed));
  std::printf(")\n");
  std::fflush(stdout);
  // Both texts are made when the list is built, before the first is written, so facts.seconds has
  // to be set by now.
  for (const auto& [path, report, text] :
       {std::make_tuple(&options.junitPath, &junit, JUnitXml(facts, reported)),
        std::make_tuple(&options.jsonPath, &json, JsonReport(facts, reported))}) {
    std::string error;
    if (!path->empty() && !report->Write(text, &error)) {
      std::fprintf(stderr, "cvhost: %s\n", error.c_str());
      // Returned in place of the checks' own code, so that a missing report is noticed even when
      // all checks passed.
      return kExitHostFailure;
    }
  }
  return exitCode;
}

// The child's side of startChild. It answers 0 whatever the verdict, because the parent reads that
// from the record; kExitUsage means that the record, the request or the check's name was no good,
// or that the check has no run routine.
int RunCheckInChild(const std::string& sharedName) {
  std::string request, name;
  ChildRecord* record = OpenChildRecord(sharedName, &request);
  if (record == nullptr) return kExitUsage;
  ValidateOptions options;
  const Check* check = nullptr;
  if (UnpackRequest(request, &name, &options)) check = FindCheck(name);
  if (check == nullptr || check->run == nullptr) return kExitUsage;
  // Marks go straight into the shared record, so the parent can still read which parameter was in
  // use when a crash ends this process.
  SetParameterMark(&record->parameter);
  const CheckResult result = RunCheck(*check, options);
  // Stored before FinishInChild, as the parent relies on the peak once the record is finished. In
  // units of 1024 bytes it fits 32 bits: 52428800 bytes become 51200.
  record->peakMemoryKb = static_cast<uint32_t>(PeakMemory() / 1024);
  FinishInChild(record, 0, static_cast<uint32_t>(result.verdict), result.message);
  return 0;
}

}  // namespace cvhost
