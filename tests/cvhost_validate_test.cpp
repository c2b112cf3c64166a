// cvhost validate as a plug-in author meets it: correct plug-ins pass every check, whatever the
// seed; each copy of the echo fixture with one fault fails exactly the checks named for that
// fault, with a message that says what was broken, and every other check is still reported;
// seeds repeat runs; filters, parameters of one's own, usage errors; one process for a debugger.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checks/parameters.h"
#include "checks/registry.h"
#include "checks/repeat_lines.h"
#include "json_report.h"
#include "test_support.h"

namespace {

const std::set<std::string> kNone;

// The checks that call the registered functions with every parameter, and those that make the
// calls a plug-in must ignore.
const std::set<std::string> kCallChecks = {
    "memory-bounds",   "answer-written",      "answer-terminator",  "failed-resize",
    "resize-moves",    "size-query-moves",    "memory-error-moves", "new-block",
    "block-unchanged", "parameter-unchanged", "handle-pointers",    "calling-convention",
    "float-state",     "call-threads",        "process-state"};
const std::set<std::string> kIgnoredCallChecks = {"unknown-index", "unknown-call-kinds"};

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string FaultyEcho(const std::string& fault) {
  return std::string(ECHO_FAULTS_FOLDER) + "/echo-" + fault + ".CVX";
}

struct Line {
  std::string verdict;  // pass, FAIL, ERROR, warn or skip
  std::string message;
};

struct ValidateRun {
  ProcessResult process;
  std::vector<std::string> order;  // the checks in the order they were reported
  std::map<std::string, Line> lines;
  std::string summary;
  std::string seedLine;
};

// A run's lines: "VERDICT  check: message", the summary, the first line with the seed.
ValidateRun ParseRun(const ProcessResult& process) {
  ValidateRun run;
  run.process = process;
  std::istringstream lines(run.process.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t gap = line.find("  ");
    const std::string verdict = line.substr(0, gap);
    if ((verdict == "pass" || verdict == "FAIL" || verdict == "ERROR" || verdict == "skip" ||
         verdict == "warn") &&
        line.size() > gap + 2) {
      const size_t colon = line.find(": ", gap + 2);
      const std::string name =
          line.substr(gap + 2, colon == std::string::npos ? colon : colon - gap - 2);
      run.order.push_back(name);
      run.lines[name] = {verdict, colon == std::string::npos ? "" : line.substr(colon + 2)};
    } else if (line.find(" checks: ") != std::string::npos ||
               line.find(" check: ") != std::string::npos) {
      run.summary = line;
    } else if (line.compare(0, 7, "cvhost ") == 0 && line.find(": seed ") != std::string::npos) {
      run.seedLine = line;
    }
  }
  return run;
}

ValidateRun Validate(const std::string& arguments) {
  return ParseRun(RunProcess(CVHOST_EXE, "cvhost validate " + arguments, 1200000));
}

// A run with its JSON report on standard output (--json -) and its lines on standard error,
// which are parsed as Validate's; the report is kept for json_reports_schema.
struct ReportedRun {
  ValidateRun run;
  nlohmann::json report;
  std::string text;  // the report as it came
};

ReportedRun ValidateWithReport(const std::string& arguments) {
  ProcessResult process =
      RunProcess(CVHOST_EXE, "cvhost validate --json - " + arguments, 1200000, std::string(), true);
  ReportedRun reported;
  reported.text = process.output;
  reported.report = nlohmann::json::parse(process.output, nullptr, false);
  if (!reported.report.is_discarded()) {
    EXPECT_TRUE(KeepJsonText(process.output)) << arguments << ": the report is not kept";
  }
  process.output = process.errors;
  reported.run = ParseRun(process);
  return reported;
}

// The report's entry of a check; null when it has none.
const nlohmann::json& ReportedCheckOf(const nlohmann::json& report, const std::string& name) {
  static const nlohmann::json kNull;
  const nlohmann::json& checks = Field(report, "checks");
  if (!checks.is_array()) return kNull;
  for (const nlohmann::json& check : checks) {
    if (TextField(check, "name") == name) return check;
  }
  return kNull;
}

// A check's whole message as the report gives it: its words and, apart, its repeat line.
std::string WholeMessage(const nlohmann::json& check) {
  const std::string repeat = TextField(check, "repeat");
  return TextField(check, "message") + (repeat.empty() ? "" : "; repeat with: " + repeat);
}

// How a run's line names an earlier line that told the same fault in full.
const char kSameFault[] = "the same fault as ";
const char kSeeAbove[] = " (see above)";

// The verdict lines without the summary's time, for comparing two runs.
std::string Verdicts(const ValidateRun& run) {
  std::string text;
  for (const std::string& name : run.order) {
    text += run.lines.at(name).verdict + " " + name + ": " + run.lines.at(name).message + "\n";
  }
  return text;
}

std::string Describe(const ValidateRun& run) {
  return "exit code " + std::to_string(run.process.exitCode) +
         (run.process.finished ? "" : " (did not end)") + ", output:\n" + run.process.output;
}

// The checks as validate --list names them for a level, in the order a run takes them; asked
// once in a test's process, when a test first needs them (never while the tables of cases are
// made, which every process of this file does, whatever test it runs).
const std::vector<std::string>& ListedChecks(const std::string& level) {
  static std::map<std::string, std::vector<std::string>> gListed;
  auto known = gListed.find(level);
  if (known != gListed.end()) return known->second;
  std::vector<std::string> listed;
  const ProcessResult list = RunProcess(CVHOST_EXE, "cvhost validate --list --level " + level);
  std::istringstream lines(list.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t gap = line.find("  ");
    if (gap != std::string::npos) listed.push_back(line.substr(0, gap));
  }
  return gListed.emplace(level, std::move(listed)).first->second;
}

// Those of the standard level, the default.
const std::vector<std::string>& CheckNames() { return ListedChecks("standard"); }

// The level that options name, the standard one if they name none.
std::string LevelOf(const std::string& options) {
  const size_t at = options.find("--level ");
  if (at == std::string::npos) return "standard";
  const size_t from = at + 8;
  return options.substr(from, options.find(' ', from) - from);
}

TEST(CvhostValidate, ListsEveryCheckWithWhatItChecks) {
  const ProcessResult list = RunProcess(CVHOST_EXE, "cvhost validate --list");
  ASSERT_EQ(list.exitCode, 0u) << list.output;
  std::set<std::string> names;
  std::istringstream lines(list.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t gap = line.find("  ");
    ASSERT_NE(gap, std::string::npos) << "a line without a description: [" << line << "]";
    EXPECT_GT(line.find_first_not_of(' ', gap), gap) << line;
    EXPECT_TRUE(names.insert(line.substr(0, gap)).second) << "listed twice: " << line;
  }
  // The tables below name these; each must be a check that runs.
  for (const std::set<std::string>* group : {&kCallChecks, &kIgnoredCallChecks}) {
    for (const std::string& name : *group) EXPECT_EQ(names.count(name), 1u) << name;
  }
  EXPECT_EQ(CheckNames().front(), "file-format") << "the file is checked first";
}

struct CorrectCase {
  std::string what;
  std::string plugin;
  std::string seed;     // as given
  std::string printed;  // as the run prints it
  std::string options = std::string();
  std::string level = "standard";
  std::string only = std::string();  // the one check to run, or "" for every check of the level
};

void PrintTo(const CorrectCase& c, std::ostream* out) { *out << c.what; }

class CorrectPluginTest : public ::testing::TestWithParam<CorrectCase> {};

// A validator that flags a correct plug-in is as broken as one that passes a faulty one.
TEST_P(CorrectPluginTest, PassesEveryCheck) {
  const CorrectCase& c = GetParam();
  const ValidateRun run =
      Validate("--seed " + c.seed + " --level " + c.level + " " + c.options +
               (c.only.empty() ? "" : "--only " + c.only + " ") + Quoted(c.plugin));
  EXPECT_EQ(run.process.exitCode, 0u) << c.what << ": " << Describe(run);
  const std::vector<std::string> checks =
      c.only.empty() ? ListedChecks(c.level) : std::vector<std::string>{c.only};
  EXPECT_EQ(run.order, checks) << c.what << ": the checks reported";
  for (const auto& [name, line] : run.lines) {
    EXPECT_EQ(line.verdict, "pass") << c.what << ", " << name << ": " << line.message;
  }
  const std::string count = std::to_string(checks.size());
  EXPECT_EQ(run.summary.substr(0, run.summary.find(" (")),
            count + (checks.size() == 1 ? " check: " : " checks: ") + count +
                " passed, 0 failed, 0 errors, 0 warned, 0 skipped")
      << c.what;
  EXPECT_NE(run.seedLine.find(std::string("seed ") + c.printed + " (--seed " + c.printed +
                              " repeats this run)"),
            std::string::npos)
      << c.what << ": " << run.seedLine;
  EXPECT_TRUE(run.process.leftRunning.empty())
      << c.what << ": left running: " << Listed(run.process.leftRunning);
}

// The shipped plug-in, the echo fixture, and the corpus of tests/fixtures/corpus: plug-ins
// written from the manual in other styles and with other compilers, each on three seeds, and
// at the quick and the thorough level on a fourth and a fifth. The three whose calls cost the
// host the most (200 functions, answers grown to 64 KiB, a size asked for every byte) take one
// seed at standard, where every check of the level runs, and the thorough level's own check
// (every host condition at once, in three rounds with seeds of their own); they skip quick,
// whose parameters are the standard level's but for the random ones. The one that starts a
// thread in every call takes the quick level alone.
std::vector<CorrectCase> CorrectCases() {
  std::vector<CorrectCase> cases = {
      {"kvhush, seed 1", KVHUSH_CVX, "1", "1"},
      {"kvhush, seed 20011313", KVHUSH_CVX, "20011313", "20011313"},
      {"kvhush, seed 0xFFFFFFFFFFFF", KVHUSH_CVX, "0xFFFFFFFFFFFF", "281474976710655"},
      {"echo, seed 1", ECHO_CVX, "1", "1"},
      {"echo, seed 2", ECHO_CVX, "2", "2"},
      {"echo, seed 987654321", ECHO_CVX, "987654321", "987654321"},
      // Made for a later edition of the host: correct under its version, and the one that
      // answers 5 whatever it is told under a later one still.
      {"later-edition, version 5", FaultyEcho("later-edition"), "1", "1", "--host-version 5 "},
      {"answers-version-5, version 5", FaultyEcho("answers-version-5"), "2", "2",
       "--host-version 5 "},
      {"answers-version-5, version 6", FaultyEcho("answers-version-5"), "3", "3",
       "--host-version 6 "},
      // With a manifest that the system applies to it, naming the common controls.
      {"common-controls, seed 1", FaultyEcho("common-controls"), "1", "1"},
      // With a TLS callback of its own, which the loader calls for every thread too.
      {"tls-callback, quick, seed 1", FaultyEcho("tls-callback"), "1", "1", "", "quick"}};
  // The cases that the quick and the thorough level take their plug-in and options from.
  std::vector<size_t> levelled = {0, 3, 6};
  std::set<std::string> costly;
  for (const char* plugin :
       {"plain-c", "c-runtime", "cpp-static", "clang-lld", "gcc-lto", "many-functions",
        "slow-calls", "grown-answer", "random-answer", "size-loop"}) {
    // Its calls take 40 ms each, and a check makes enough of them to take far longer than the
    // second that each call has.
    const std::string options = std::string(plugin) == "slow-calls" ? "--timeout 1 " : "";
    const std::string path = std::string(CORPUS_FOLDER) + "/" + plugin + ".CVX";
    if (std::set<std::string>{"many-functions", "grown-answer", "size-loop"}.count(plugin) == 1) {
      costly.insert(path);
    }
    levelled.push_back(cases.size());
    for (const char* seed : {"1", "2", "3"}) {
      if (costly.count(path) == 1 && seed != std::string("1")) continue;
      cases.push_back({std::string(plugin) + ", seed " + seed, path, seed, seed, options});
    }
  }
  // Its every call starts a thread and waits for it, which costs Wine more than a millisecond.
  cases.push_back({"worker-thread, quick, seed 4",
                   std::string(CORPUS_FOLDER) + "/worker-thread.CVX", "4", "4", "", "quick"});
  for (const size_t i : levelled) {
    for (const char* level : {"quick", "thorough"}) {
      if (level == std::string("quick") && costly.count(cases[i].plugin) == 1) continue;
      CorrectCase c = cases[i];
      c.seed = c.printed = level == std::string("quick") ? "4" : "5";
      c.what = c.what.substr(0, c.what.find(", seed")) + ", " + level + ", seed " + c.seed;
      c.level = level;
      if (costly.count(c.plugin) == 1) {
        c.only = "combined-conditions";
        c.what += ", combined-conditions";
      }
      cases.push_back(c);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Seeds, CorrectPluginTest, ::testing::ValuesIn(CorrectCases()),
                         [](const ::testing::TestParamInfo<CorrectCase>& info) {
                           std::string name = info.param.what;
                           for (char& c : name)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

struct FaultCase {
  const char* fault;
  const char* options;
  DWORD exitCode;
  std::set<std::string> failing;
  const char* says;  // in the message of every failing check, or else of every warning
  std::set<std::string> skipped = {};
  std::set<std::string> warned = {};
  // What the options select, in order; empty: every check of the level the options name.
  std::vector<std::string> reported = {};
  // The checks whose repeat line needs the calls before the failing one, and says so.
  std::set<std::string> widened = {};
  // The failing checks whose lines tell their fault in full, each of the others naming one of
  // them before it as the same fault; empty: every failing check's.
  std::set<std::string> toldInFull = {};
};

std::set<std::string> Except(std::set<std::string> names, const std::string& left) {
  names.erase(left);
  return names;
}

std::set<std::string> Plus(std::set<std::string> names, const std::set<std::string>& more) {
  names.insert(more.begin(), more.end());
  return names;
}

// The checks that need a plug-in that took the host's version.
std::set<std::string> AfterInit() { return Plus(kCallChecks, kIgnoredCallChecks); }

// Every check of the standard level but the first ones, up to and with the one named, in the
// order of the registry that cvhost is built from: the tables of cases are made in every process
// of this file, which a run of validate --list for them would cost one more process each (the
// tests compare what a run reports with validate --list).
std::set<std::string> AllAfter(const std::string& last) {
  std::set<std::string> rest;
  bool after = false;
  for (const cvhost::Check* check : cvhost::SelectedChecks(cvhost::ValidateOptions())) {
    if (after) rest.insert(check->name);
    after = after || check->name == last;
  }
  return rest;
}

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.fault; }

// The faults that crash or hang the plug-in, or end its process: their checks end in error, the
// others' in a failure.
const std::set<std::string> kCrashFaults = {
    "crash-on-one-parameter", "crash-on-42",       "crash-on-binary-text",
    "hang-on-one-parameter",  "dllmain-exits",     "unknown-index",
    "top-bit-index",          "unknown-call-kind", "kind-255",
    "crash-on-call-1000"};

// The command after "repeat with: " in a message; "" for none.
std::string RepeatLine(const std::string& message) {
  const std::string mark = "repeat with: ";
  const size_t at = message.find(mark);
  return at == std::string::npos ? std::string() : message.substr(at + mark.size());
}

// The shell a reader pastes repeat lines into, with cvhost.exe's folder on the path: this
// process's path from the first call on, so that the runs before the repeats see the same
// environment as the repeats (a plug-in's message may quote its PATH).
const std::string& RepeatShell() {
  static const std::string shell = [] {
    const std::string folder = FolderOf(CVHOST_EXE);
    char path[32768];
    const DWORD length = GetEnvironmentVariableA("PATH", path, sizeof path);
    SetEnvironmentVariableA("PATH", (folder + ";" + std::string(path, length)).c_str());
    char system[MAX_PATH];
    GetSystemDirectoryA(system, sizeof system);
    return std::string(system) + "\\cmd.exe";
  }();
  return shell;
}

// A repeat line run as its reader pastes it into cmd.exe. A line without the characters that
// cmd.exe reads apart (^ % & | < > and the parentheses) reaches cvhost from it as it is: such a
// line is started directly, in the same environment, which spares a process for each.
ValidateRun RunRepeat(const std::string& line) {
  const std::string& shell = RepeatShell();
  if (line.find_first_of("^%&|<>()") != std::string::npos || line.compare(0, 7, "cvhost ") != 0) {
    return ParseRun(RunProcess(shell, "cmd.exe /c " + line, 600000));
  }
  return ParseRun(RunProcess(CVHOST_EXE, line, 600000));
}

// Whether a message is init-reply's warning of a refused host version, whose run ends with 6.
bool IsRefusal(const std::string& message) {
  return message.compare(0, 31, "refused host interface version ") == 0;
}

// What a repeat line says of the calls before the failing one that it needed.
const char kDependsOnEarlierCalls[] = "; the fault depends on earlier calls: ";

// A finding as its repeat must make it again: its message before the repeat line and the words
// on the earlier calls it needs; with the parameter named alike whether the run generated it or
// the repeat was given it ("the parameter", "your parameter"); and with every address (0x and 8
// hexadecimal digits) alike, since a repeat of fewer calls finds the host's data elsewhere.
std::string FindingOf(const std::string& message) {
  std::string text = message;
  const std::string strict = "a warning, which --strict fails: ";
  if (text.compare(0, strict.size(), strict) == 0) text.erase(0, strict.size());
  for (const char* mark : {kDependsOnEarlierCalls, "; repeat with: "}) {
    const size_t at = text.find(mark);
    if (at != std::string::npos) text.resize(at);
  }
  for (size_t at = text.find("with your "); at != std::string::npos;
       at = text.find("with your ", at)) {
    text.replace(at, 10, "with the ");
  }
  for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
    size_t digits = 0;
    while (at + 2 + digits < text.size() &&
           std::isxdigit(static_cast<unsigned char>(text[at + 2 + digits]))) {
      ++digits;
    }
    if (digits == 8) text.replace(at + 2, 8, "????????");
  }
  // A thread that outlived its call is the same fault wherever its access landed, and whichever
  // of the calls with the same function and parameter (under the check's host conditions)
  // started it: the same access, by the same instruction of the plug-in's image, of a thread
  // from a call of that function with that parameter.
  const size_t started = text.find(", by a thread that the plug-in started ");
  if (started != std::string::npos) {
    const std::string access = text.find("write at ") < started ? "write" : "read";
    const size_t image = text.find("(in the plug-in's image at offset ");
    const std::string offset =
        image < started ? text.substr(image, text.find(')', image) - image + 1) : "";
    std::string thread = text.substr(started);
    const size_t with = thread.find(" with ");
    const size_t label = thread.find(" byte", with);
    if (thread.find(" with the empty parameter") == with) {
      thread.resize(with + 25);
    } else if (with != std::string::npos && label != std::string::npos) {
      thread.resize(thread.find(')', label) + 1);
    }
    text = access + " by the instruction " + offset + thread;
  }
  return text;
}

// Runs every repeat line of a run's findings as printed, a few at once, and sees each make the
// same finding again: the same verdict (a warning that --strict failed warns again), the exit
// code of such a run, the same message but for what FindingOf leaves out, and the same repeat
// line. Each line names the run's level, unless it is the default; the lines of the checks in
// widened alone say that the fault depends on earlier calls.
void ExpectRepeatsRepeat(const std::string& what, const ValidateRun& run,
                         const std::set<std::string>& widened = {}) {
  struct Repeat {
    std::string check, line, verdict, message;
    bool refusal;
    ValidateRun again;
  };
  const size_t levelAt = run.seedLine.find(", level ");
  const std::string level =
      levelAt == std::string::npos
          ? std::string()
          : run.seedLine.substr(levelAt + 8, run.seedLine.find(',', levelAt + 8) - levelAt - 8);
  std::vector<Repeat> repeats;
  for (const auto& [name, line] : run.lines) {
    if (line.verdict == "pass" || line.verdict == "skip") continue;
    const std::string repeat = RepeatLine(line.message);
    EXPECT_EQ(repeat.compare(0, 21 + name.size(), "cvhost call --check " + name + " "), 0)
        << what << ", " << name << ": no repeat line of the check in [" << line.message << "]";
    EXPECT_EQ(line.message.find(kDependsOnEarlierCalls) != std::string::npos,
              widened.count(name) == 1)
        << what << ", " << name << ": whether the line says the fault depends on earlier calls: ["
        << line.message << "]";
    if (!level.empty() && level != "standard") {
      EXPECT_NE(repeat.find(" --level " + level + " "), std::string::npos)
          << what << ", " << name << ": a line without the run's level " << level << ": " << repeat;
    }
    if (repeat.empty()) continue;
    const bool strictWarning = line.message.find("a warning, which --strict fails: ") == 0;
    repeats.push_back({name, repeat, strictWarning ? "warn" : line.verdict, line.message,
                       IsRefusal(line.message), ValidateRun()});
  }
  constexpr size_t kAtOnce = 4;
  for (size_t first = 0; first < repeats.size(); first += kAtOnce) {
    std::vector<std::thread> running;
    for (size_t i = first; i < repeats.size() && i < first + kAtOnce; ++i) {
      running.emplace_back([&repeats, i] { repeats[i].again = RunRepeat(repeats[i].line); });
    }
    for (std::thread& thread : running) thread.join();
  }
  for (const Repeat& r : repeats) {
    const DWORD expected = r.refusal                  ? 6u
                           : r.verdict == "warn"      ? 0u
                           : r.check == "file-format" ? 3u
                           : r.check == "entry-point" ? 4u
                                                      : 8u;
    const std::string where = what + ", " + r.check + ", " + r.line;
    EXPECT_EQ(r.again.process.exitCode, expected) << where << ": " << Describe(r.again);
    EXPECT_EQ(r.again.order, std::vector<std::string>{r.check})
        << where << ": " << Describe(r.again);
    const Line line = r.again.lines.count(r.check) ? r.again.lines.at(r.check) : Line();
    EXPECT_EQ(line.verdict, r.verdict) << where << ": " << line.message;
    EXPECT_EQ(FindingOf(line.message), FindingOf(r.message)) << where << ": the repeat's finding";
    EXPECT_EQ(RepeatLine(line.message), r.line) << where << ": the repeat's own repeat line";
  }
}

class FaultyCopyTest : public ::testing::TestWithParam<FaultCase> {};

// Each failing check's line tells its fault in full, or names an earlier line that told the same
// fault in full, of the same verdict, as the report's sameFaultAs does too; a line in full is
// the report's whole message. Answers the run with every failing check's whole message, from
// the report.
ValidateRun ExpectEachFaultToldOnce(const FaultCase& c, const ReportedRun& reported) {
  const ValidateRun& run = reported.run;
  ValidateRun whole = run;
  EXPECT_FALSE(reported.report.is_discarded())
      << c.fault << ": the report on standard output is no JSON: [" << reported.text << "]";
  std::set<std::string> told;
  for (const std::string& name : run.order) {
    const Line& line = run.lines.at(name);
    const nlohmann::json& check = ReportedCheckOf(reported.report, name);
    const std::string sameAs = TextField(check, "sameFaultAs");
    whole.lines[name].message = WholeMessage(check);
    if (line.verdict != "FAIL" && line.verdict != "ERROR") {
      EXPECT_EQ(sameAs, "") << c.fault << ", " << name << ": a " << line.verdict << " merged";
      continue;
    }
    // The finding's phase is a thread's where the message names one, and a call's function is
    // the one the message names.
    const nlohmann::json& found = Field(check, "finding");
    const std::string message = TextField(check, "message");
    const bool onThread = message.find(", by a thread that the plug-in started ") != message.npos;
    if (found.is_object()) {
      EXPECT_EQ(TextField(found, "phase") == "thread", onThread)
          << c.fault << ", " << name << ": the phase " << TextField(found, "phase") << " of ["
          << message << "]";
      // Of a registered function: by its name too.
      const nlohmann::json& index = Field(Field(found, "function"), "index");
      if (!onThread && index.is_number_unsigned() &&
          Field(Field(found, "function"), "name").is_string()) {
        EXPECT_NE(message.find("in the call of function " + std::to_string(index.get<uint64_t>()) +
                               " \""),
                  message.npos)
            << c.fault << ", " << name << ": function " << index.get<uint64_t>() << " for ["
            << message << "]";
      }
    }
    if (line.message.compare(0, std::strlen(kSameFault), kSameFault) == 0) {
      const size_t end = line.message.find(kSeeAbove);
      const std::string named = line.message.substr(
          std::strlen(kSameFault), end == std::string::npos ? end : end - std::strlen(kSameFault));
      EXPECT_EQ(line.message, kSameFault + named + kSeeAbove) << c.fault << ", " << name;
      EXPECT_EQ(told.count(named), 1u)
          << c.fault << ", " << name << ": names " << named << ", which no line before it told";
      EXPECT_EQ(sameAs, named) << c.fault << ", " << name << ": the report's sameFaultAs";
      EXPECT_EQ(run.lines.count(named) ? run.lines.at(named).verdict : "", line.verdict)
          << c.fault << ", " << name << ": the same fault as " << named << " of another verdict";
    } else {
      told.insert(name);
      EXPECT_EQ(sameAs, "") << c.fault << ", " << name << ": told in full, and merged";
      EXPECT_EQ(line.message, WholeMessage(check))
          << c.fault << ", " << name << ": the line and the report's message and repeat line";
    }
  }
  EXPECT_EQ(told, c.toldInFull.empty() ? c.failing : c.toldInFull)
      << c.fault << ": the checks whose lines tell their fault in full:\n"
      << run.process.output;
  return whole;
}

TEST_P(FaultyCopyTest, FailsExactlyItsChecks) {
  const FaultCase& c = GetParam();
  RepeatShell();
  const ReportedRun reported =
      ValidateWithReport(std::string("--seed 5 ") + c.options + " " + Quoted(FaultyEcho(c.fault)));
  const ValidateRun run = ExpectEachFaultToldOnce(c, reported);
  EXPECT_EQ(run.process.exitCode, c.exitCode) << c.fault << ": " << Describe(run);
  EXPECT_EQ(run.order, c.reported.empty() ? ListedChecks(LevelOf(c.options)) : c.reported)
      << c.fault << ": every check reported, in order";
  std::set<std::string> failing, errors, skipped, warned;
  for (const auto& [name, line] : run.lines) {
    if (line.verdict == "FAIL" || line.verdict == "ERROR") failing.insert(name);
    if (line.verdict == "ERROR") errors.insert(name);
    if (line.verdict == "skip") skipped.insert(name);
    if (line.verdict == "warn") warned.insert(name);
  }
  EXPECT_EQ(failing, c.failing) << c.fault << ": the checks that failed or ended in error";
  EXPECT_EQ(errors, kCrashFaults.count(c.fault) ? c.failing : kNone)
      << c.fault << ": the checks that ended in error (a crash, a hang, an end)";
  EXPECT_EQ(skipped, c.skipped) << c.fault << ": the checks that were skipped";
  EXPECT_EQ(warned, c.warned) << c.fault << ": the checks that warned";
  for (const std::string& name : c.failing.empty() ? c.warned : c.failing) {
    const std::string& message = run.lines.count(name) ? run.lines.at(name).message : "";
    EXPECT_NE(message.find(c.says), std::string::npos)
        << c.fault << ", " << name << ": expected the message to say [" << c.says << "], got ["
        << message << "]";
  }
  ExpectRepeatsRepeat(c.fault, run, c.widened);
  EXPECT_TRUE(run.process.leftRunning.empty())
      << c.fault << ": left running: " << Listed(run.process.leftRunning);
}

// Every check that calls the plug-in holds each of its calls to the calling convention.
const std::set<std::string> kConventionChecks = Plus(kCallChecks, kIgnoredCallChecks);
// A fault by one instruction of the plug-in's, or a rule broken so in one function, that every
// check which calls it finds: the first check's line tells it, the others name that one.
const std::set<std::string> kFirstCallCheck = {"memory-bounds"};
// The calling convention broken on every path: in the calls of function 0, in CallInit, in a
// call of an index beyond the registered ones and in one of a kind the host does not define,
// four places.
const std::set<std::string> kConventionPlaces = {"memory-bounds", "calling-convention",
                                                 "unknown-index", "unknown-call-kinds"};

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultyCopyTest,
    ::testing::Values(
        // Memory: past a handle's end, before its start, kept across a move.
        FaultCase{"read-past-parameter",
                  "",
                  8,
                  kCallChecks,
                  "past the end of handle #1",
                  {},
                  {},
                  {},
                  {},
                  kFirstCallCheck},
        // Only where the data starts right after an inaccessible page.
        FaultCase{"read-before-parameter",
                  "",
                  8,
                  {"memory-bounds"},
                  "before the start of handle #1, whose size is 1, by the instruction at 0x"},
        FaultCase{"terminator",
                  "",
                  8,
                  Except(kCallChecks, "failed-resize"),
                  "past the end of handle #2",
                  {},
                  {},
                  {},
                  {},
                  kFirstCallCheck},
        FaultCase{"write-before-answer",
                  "",
                  8,
                  {"memory-bounds"},
                  "before the start of handle #2, whose size is 1, by the instruction at 0x"},
        FaultCase{"data-before-size",
                  "",
                  8,
                  {"size-query-moves"},
                  "in the old place of handle #1, which handleSize has moved"},
        FaultCase{"pointer-across-resize",
                  "",
                  8,
                  Except(kCallChecks, "failed-resize"),
                  "in the old place of handle #2, which a resize has moved",
                  {},
                  {},
                  {},
                  {},
                  kFirstCallCheck},
        // The pointer read after the first resize is kept across the second and the
        // memoryError after it: a host that moves the data in either shows it.
        FaultCase{"resize-moves-only",
                  "",
                  8,
                  {"resize-moves", "memory-error-moves"},
                  "in the old place of handle #2, which "},
        // The block of the first call, kept: only a new block for every call shows it.
        FaultCase{"new-block-only", "", 8, {"new-block"}, "in the call block of an earlier call"},
        // The answer.
        FaultCase{"write-after-failed-resize",
                  "",
                  8,
                  {"failed-resize"},
                  "wrote into the answer (handle #2) after its resize failed and memoryError "
                  "answered -108"},
        FaultCase{"memory-error-8-bits",
                  "",
                  8,
                  {"failed-resize"},
                  "wrote into the answer (handle #2) after its resize failed and memoryError "
                  "answered "},
        FaultCase{"negative-codes-only",
                  "",
                  8,
                  {"failed-resize"},
                  "wrote into the answer (handle #2) after its resize failed and memoryError "
                  "answered "},
        // The unwritten bytes are the host's zeros, so every answer ends in one, too; the
        // warning counts the function's answers, which only all its calls give again.
        FaultCase{"memory-error-32-bits",
                  "",
                  8,
                  {"answer-written"},
                  "memoryError's code is its answer's low 16 bits only",
                  {},
                  {"answer-terminator"},
                  {},
                  {"answer-terminator"}},
        FaultCase{"last-byte-unwritten",
                  "",
                  8,
                  {"answer-written"},
                  "to 3 bytes, memoryError answered 0, and 1 of them, from byte 2 on, were never "
                  "written"},
        FaultCase{"first-byte-unwritten",
                  "",
                  8,
                  {"answer-written"},
                  "to 3 bytes, memoryError answered 0, and 1 of them, from byte 0 on, were never "
                  "written"},
        FaultCase{"terminated-answer",
                  "",
                  0,
                  {},
                  "every answer of function 0 \"Echo-Text\" ends in a zero byte",
                  {},
                  {"answer-terminator"}},
        FaultCase{"terminated-answer",
                  "--strict",
                  8,
                  {"answer-terminator"},
                  "a warning, which --strict fails: every answer of function 0"},
        // The parameter and the handles.
        FaultCase{"write-into-parameter",
                  "",
                  8,
                  {"parameter-unchanged"},
                  "wrote into the parameter (handle #1): its byte 0 changed"},
        // Its last byte alone: the first parameter of the seed longer than one byte is "250".
        FaultCase{"parameter-last-byte-changed",
                  "",
                  8,
                  {"parameter-unchanged"},
                  "wrote into the parameter (handle #1): its byte 2 changed from 0x30 to 0xcf"},
        FaultCase{"answer-in-parameter",
                  "",
                  8,
                  {"parameter-unchanged"},
                  "resized the parameter (handle #1)"},
        FaultCase{"cursor-pointer",
                  "",
                  8,
                  {"handle-pointers"},
                  "changed the pointer of handle #1 to its data"},
        // The block.
        FaultCase{"block-byte-changed",
                  "",
                  8,
                  {"block-unchanged", "unknown-index"},
                  "changed byte 30 of the call block"},
        FaultCase{"block-byte-50-changed",
                  "",
                  8,
                  {"block-unchanged", "unknown-index"},
                  "changed byte 50 of the call block"},
        FaultCase{"block-front-write",
                  "",
                  8,
                  {"block-unchanged"},
                  "changed the byte 2 before the call block"},
        FaultCase{"init-writes-a-field",
                  "",
                  8,
                  {"init-block"},
                  "CallInit changed byte 12 of the call block"},
        FaultCase{"init-writes-byte-28",
                  "",
                  8,
                  {"init-block"},
                  "CallInit changed byte 28 of the call block"},
        FaultCase{"memory-error-in-init",
                  "",
                  8,
                  {"init-block"},
                  "CallInit called the host's memoryError() -> 0: CallInit calls none of the "
                  "host's routines"},
        FaultCase{"init-writes-byte-70",
                  "",
                  8,
                  {"init-block"},
                  "CallInit changed byte 70 of the call block"},
        // The calling convention, kept in every call of every check, the ignored ones too.
        FaultCase{"ebx-changed",
                  "",
                  8,
                  kConventionChecks,
                  "changed EBX from 0xb0b0b0b1 to 0x00000000",
                  {},
                  {},
                  {},
                  {},
                  kConventionPlaces},
        FaultCase{"esi-changed",
                  "",
                  8,
                  kConventionChecks,
                  "changed ESI from 0x51515152 to 0x00000000",
                  {},
                  {},
                  {},
                  {},
                  kConventionPlaces},
        FaultCase{"edi-changed",
                  "",
                  8,
                  kConventionChecks,
                  "changed EDI from 0xd1d1d1d2 to 0x00000000",
                  {},
                  {},
                  {},
                  {},
                  kConventionPlaces},
        FaultCase{"ebp-changed",
                  "",
                  8,
                  kConventionChecks,
                  "changed EBP from 0xb9b9b9ba to 0x00000000",
                  {},
                  {},
                  {},
                  {},
                  kConventionPlaces},
        FaultCase{"direction-flag-set",
                  "",
                  8,
                  kConventionChecks,
                  "returned with the direction flag set",
                  {},
                  {},
                  {},
                  {},
                  kConventionPlaces},
        FaultCase{"c-calling-convention",
                  "",
                  8,
                  kConventionChecks,
                  "returned without removing its argument from the stack",
                  {},
                  {},
                  {},
                  {},
                  kConventionPlaces},
        FaultCase{"pops-two-arguments",
                  "",
                  8,
                  kConventionChecks,
                  "returned with the stack pointer 4 bytes from where the host's convention "
                  "leaves it",
                  {},
                  {},
                  {},
                  {},
                  kConventionPlaces},
        // The answer's data pointer read before memoryError, which may move the data too.
        FaultCase{"pointer-before-memory-error",
                  "",
                  8,
                  {"memory-error-moves"},
                  "in the old place of handle #2, which memoryError has moved"},
        FaultCase{"pointer-before-memory-error",
                  "--level thorough",
                  8,
                  {"memory-error-moves", "combined-conditions"},
                  "in the old place of handle #2, which memoryError has moved",
                  {},
                  {},
                  {},
                  {},
                  {"memory-error-moves"}},
        // Broken on one path only: the checks whose host condition takes it fail, and the
        // convention is not called the C one, since CallInit kept it.
        FaultCase{"cdecl-when-resize-fails",
                  "",
                  8,
                  {"failed-resize"},
                  "returned without removing its argument from the stack, though it removed it "
                  "in CallInit: the entry point is __stdcall, but this path leaves it another "
                  "way"},
        FaultCase{"cdecl-when-resize-fails",
                  "--level thorough",
                  8,
                  {"failed-resize", "combined-conditions"},
                  "returned without removing its argument from the stack, though it removed it "
                  "in CallInit",
                  {},
                  {},
                  {},
                  {},
                  {"failed-resize"}},
        // The floating-point state.
        FaultCase{"x87-precision",
                  "",
                  8,
                  {"float-state"},
                  "changed the x87 control word from 0x027f to 0x007f (precision 24 bits "
                  "instead of 53)"},
        FaultCase{
            "x87-stack-left", "", 8, {"float-state"}, "left 1 value on the x87 register stack"},
        FaultCase{"mxcsr-flush-to-zero",
                  "",
                  8,
                  {"float-state"},
                  "changed MXCSR from 0x1f80 to 0x9f80 (flush-to-zero set)"},
        FaultCase{"mxcsr-unmasked",
                  "",
                  8,
                  {"float-state"},
                  "changed MXCSR from 0x1f80 to 0x1d80 (division by zero unmasked)"},
        FaultCase{"fast-math-at-load",
                  "",
                  8,
                  {"float-state"},
                  "loading the plug-in changed MXCSR from 0x1f80 to 0x9fc0 (flush-to-zero set, "
                  "denormals-are-zero set)"},
        // The process the plug-in shares with the host, each part of its state left changed
        // in one place: the load, CallInit, a call, the unload.
        FaultCase{"folder-at-load",
                  "",
                  8,
                  {"process-state"},
                  "to \"C:\\\\\": the host opens its own files by relative paths too: open the "
                  "plug-in's files by full paths, or put back what GetCurrentDirectory answered "
                  "(SetCurrentDirectory) before returning, while the system loaded the plug-in "
                  "(in its DllMain)"},
        FaultCase{"folder-in-init",
                  "",
                  8,
                  {"process-state"},
                  "to \"C:\\\\\": the host opens its own files by relative paths too: open the "
                  "plug-in's files by full paths, or put back what GetCurrentDirectory answered "
                  "(SetCurrentDirectory) before returning, in CallInit, announcing host interface "
                  "version 4"},
        FaultCase{"folder-at-unload",
                  "",
                  8,
                  {"process-state"},
                  "to \"C:\\\\\": the host opens its own files by relative paths too: open the "
                  "plug-in's files by full paths, or put back what GetCurrentDirectory answered "
                  "(SetCurrentDirectory) before returning, while the system unloaded the plug-in "
                  "(in its DllMain)"},
        FaultCase{"error-mode-left",
                  "",
                  8,
                  {"process-state"},
                  "changed the process's error mode from 0x0 to 0x3"},
        FaultCase{"priority-left",
                  "",
                  8,
                  {"process-state"},
                  "changed the priority of the host's thread from normal (0) to time-critical "
                  "(15): the thread is the host's: put back what GetThreadPriority answered "
                  "before returning, or do the urgent work on a thread of the plug-in's own, in "
                  "the call of function 0 \"Echo-Text\""},
        // Only in a call whose parameter lies far down the list: seen after the last call.
        FaultCase{"priority-left-late",
                  "",
                  8,
                  {"process-state"},
                  "changed the priority of the host's thread from normal (0) to above normal (1): "
                  "the thread is the host's: put back what GetThreadPriority answered before "
                  "returning, or do the urgent work on a thread of the plug-in's own, as the host "
                  "found it after the check's last call"},
        FaultCase{"priority-class-left",
                  "",
                  8,
                  {"process-state"},
                  "changed the process's priority class from normal to below normal"},
        FaultCase{"filter-left",
                  "",
                  8,
                  {"process-state"},
                  "replaced the process's unhandled-exception filter"},
        FaultCase{"path-changed",
                  "",
                  8,
                  {"process-state"},
                  " to \"C:\\\\echo\": the environment is the host's"},
        FaultCase{"variable-added",
                  "",
                  8,
                  {"process-state"},
                  "set the environment variable ECHO_WAS_HERE to \"1\", which the host did not "
                  "have"},
        FaultCase{"variable-removed",
                  "",
                  8,
                  {"process-state"},
                  "removed the environment variable PATH (it was \""},
        // A windowed host may have no standard handles: a plug-in that closes them warns.
        FaultCase{"standard-output-closed",
                  "",
                  0,
                  {},
                  "closed the process's standard output (0x",
                  {},
                  {"process-state"}},
        FaultCase{"standard-error-replaced",
                  "",
                  0,
                  {},
                  "replaced the process's standard error (0x",
                  {},
                  {"process-state"}},
        FaultCase{"restores-state", "", 0, {}, ""},
        // Crashes, hangs, ends.
        FaultCase{"crash-on-one-parameter",
                  "",
                  8,
                  kCallChecks,
                  "access violation: write at 0x00000000",
                  {},
                  {},
                  {},
                  {},
                  kFirstCallCheck},
        FaultCase{"crash-on-42",
                  "",
                  8,
                  kCallChecks,
                  "access violation: write at 0x00000000 (outside the plug-in's image), by the "
                  "instruction at ",
                  {},
                  {},
                  {},
                  {},
                  kFirstCallCheck},
        FaultCase{"hang-on-one-parameter",
                  // Only the checks that hang, each a second.
                  "--timeout 1 --only memory-bounds,answer-written,answer-terminator,"
                  "failed-resize,resize-moves,size-query-moves,memory-error-moves,new-block,"
                  "block-unchanged,"
                  "parameter-unchanged,handle-pointers,calling-convention,float-state,"
                  "call-threads,process-state",
                  8,
                  kCallChecks,
                  "did not return within 1 s, in the call of function 0 \"Echo-Text\" with the "
                  "parameter \"250\"",
                  {},
                  {},
                  {"memory-bounds", "answer-written", "answer-terminator", "failed-resize",
                   "resize-moves", "size-query-moves", "memory-error-moves", "new-block",
                   "block-unchanged", "parameter-unchanged", "handle-pointers",
                   "calling-convention", "float-state", "call-threads", "process-state"},
                  {},
                  // A hang that nothing places but its call: the same call with the same
                  // parameter under the same host condition, one line for each condition.
                  {"memory-bounds", "failed-resize", "resize-moves", "size-query-moves",
                   "memory-error-moves", "new-block", "call-threads"}},
        FaultCase{"exit-on-exit",
                  "--param exit",
                  8,
                  kCallChecks,
                  "called ExitProcess (exit code 5), which ends the host",
                  {},
                  {},
                  {},
                  {},
                  kFirstCallCheck},
        FaultCase{"dllmain-exits",
                  "",
                  3,
                  {"file-format"},
                  "its process ended with exit code 0 before it had a result, while the system "
                  "loaded the plug-in (in its DllMain)",
                  AllAfter("file-format")},
        // A TLS callback that crashes for one notice of the loader's: file-format fails, whose
        // load (or the thread it starts and ends, or the unload) the crash is in.
        FaultCase{"tls-crash-at-load",
                  "",
                  3,
                  {"file-format"},
                  ", when the loader called it for the load (DLL_PROCESS_ATTACH), before DllMain",
                  AllAfter("file-format")},
        FaultCase{"tls-crash-at-thread-start",
                  "",
                  3,
                  {"file-format"},
                  ", when the loader called it as a thread began (DLL_THREAD_ATTACH)",
                  AllAfter("file-format")},
        FaultCase{"tls-crash-at-unload",
                  "",
                  3,
                  {"file-format"},
                  ", when the loader called it for the unload (DLL_PROCESS_DETACH)",
                  AllAfter("file-format")},
        // Threads that outlive their call. The writer's call fails in every check but
        // failed-resize, where it answers nothing and so starts no thread.
        FaultCase{"late-thread-writer",
                  "",
                  8,
                  Except(kCallChecks, "failed-resize"),
                  "by a thread that the plug-in started during the call of function 0 "
                  "\"Echo-Text\" with the parameter \"abc\" (3 bytes)",
                  {},
                  {},
                  {},
                  {},
                  kFirstCallCheck},
        // The reader reads the block, which new-block replaces after every call and call-threads
        // closes between two calls.
        // One fault, the same read by the same instruction, whether it landed in the block of an
        // earlier call or, once the host had given that back, outside the host's memory.
        FaultCase{"late-thread-block",
                  "",
                  8,
                  {"new-block", "call-threads"},
                  "by a thread that the plug-in started during the call of function 0 "
                  "\"Echo-Text\" with the parameter \"abc\" (3 bytes)",
                  {},
                  {},
                  {},
                  {},
                  {"new-block"}},
        FaultCase{"lingering-thread",
                  "",
                  0,
                  {},
                  "1 thread that a call started still ran 2 s after the last call: a host may "
                  "unload the plug-in as soon as a call has returned; end such a thread (or wait "
                  "for it) before the call returns. The first was started during the call of "
                  "function 0 \"Echo-Text\" with the parameter \"abc\"",
                  {},
                  {"call-threads"}},
        // Calls to ignore.
        FaultCase{"unknown-index",
                  "",
                  8,
                  {"unknown-index"},
                  "in a call of function 2, beyond the 2 the plug-in registers"},
        FaultCase{"top-bit-index",
                  "",
                  8,
                  {"unknown-index"},
                  "in a call of function 2147483648, beyond the 2"},
        FaultCase{"unknown-index-writes-block",
                  "",
                  8,
                  {"unknown-index"},
                  "changed byte 21 of the call block"},
        FaultCase{"unknown-call-kind",
                  "",
                  8,
                  {"unknown-call-kinds"},
                  "in a call of kind 6, which the host does not define"},
        FaultCase{
            "kind-255", "", 8, {"unknown-call-kinds"}, "in a call of kind 255, which the host"},
        FaultCase{"dispatch-every-kind",
                  "",
                  8,
                  {"unknown-call-kinds"},
                  "called handleSize(#1) -> 3: a call of a kind it does not serve is ignored, "
                  "without calling the host, in a call of kind 6"},
        FaultCase{"unknown-kind-ebx",
                  "",
                  8,
                  {"unknown-call-kinds"},
                  "changed EBX from 0xb0b0b0b1 to 0x00000000, in a call of kind 6"},
        // CallInit.
        FaultCase{"no-init-reply", "", 8, {"init-reply", "init-repeat"}, "no reply", AfterInit()},
        FaultCase{"init-reply-zero",
                  "",
                  8,
                  {"init-reply"},
                  "answered 0 to CallInit announcing host interface version 4",
                  AfterInit()},
        FaultCase{"init-reply-changes",
                  "",
                  8,
                  {"init-repeat"},
                  "with 4 the first time and with -1 the second"},
        // interfaceVersion read as 32 bits: the reply follows the host's bytes 2 and 3.
        FaultCase{"version-32-bits",
                  "",
                  8,
                  {"init-reply"},
                  "the reply changes with byte 3 alone: reads interfaceVersion wider than its 16 "
                  "bits?"},
        // The file and its strings.
        FaultCase{"no-description",
                  "",
                  8,
                  {"registration-strings"},
                  "string 129 (its description) is missing or empty"},
        FaultCase{"duplicate-names",
                  "",
                  8,
                  {"function-names"},
                  "functions 0 and 1 are both named \"Echo-Text\" (strings 144 and 145)"},
        FaultCase{"name-after-a-gap",
                  "",
                  8,
                  {"function-names"},
                  "string 147 holds the name \"Echo-Later\", but string 146 before it is empty"},
        // What only the thorough level's checks find: two host conditions at once, and one
        // function called after the other.
        FaultCase{"write-when-moved", "", 0, {}, ""},
        FaultCase{"keeps-wait-parameter", "", 0, {}, ""},
        FaultCase{"write-when-moved",
                  "--level thorough",
                  8,
                  {"combined-conditions"},
                  "wrote into the answer (handle #2) after its resize failed",
                  {},
                  {},
                  {}},
        // Echo-Text reads what Echo-Wait's call before it kept: only a call of each, in that
        // order, makes the fault, which the whole check's shuffle does.
        FaultCase{"keeps-wait-parameter",
                  "--level thorough",
                  8,
                  {"random-order"},
                  "in handle #1 of an earlier call, which the host has released since, by the "
                  "instruction at ",
                  {},
                  {},
                  {},
                  {"random-order"}},
        // Faults that need the calls before the failing one, whose repeat lines say so and
        // take them in: the 1000th call of the copy crashes, which only the checks of two
        // passes reach (the --calls repeat makes it under the first pass's condition, not the
        // second's, and one function alone makes too few calls), so the whole check repeats
        // it; the other reads the parameter of the call before, through its pointer.
        FaultCase{"crash-on-call-1000",
                  "",
                  8,
                  {"memory-bounds", "failed-resize"},
                  "(handle #1 is the parameter, #2 the answer); the fault depends on earlier "
                  "calls: the call alone passes, the call made 1000 times in a row (as many calls "
                  "as the check had made) finds something else, the calls of \"Echo-Text\" with "
                  "the run's parameters pass, the whole check gives it again; repeat with: "
                  "cvhost call --check ",
                  {},
                  {},
                  {},
                  {"memory-bounds", "failed-resize"},
                  kFirstCallCheck},
        FaultCase{"keeps-last-parameter",
                  "",
                  8,
                  {"size-query-moves", "call-threads"},
                  "; the fault depends on earlier calls: the call alone passes, the call made 3 "
                  "times in a row (as many calls as the check had made) gives it again; repeat "
                  "with: cvhost call --check ",
                  {},
                  {},
                  {},
                  {"size-query-moves", "call-threads"}},
        FaultCase{"keeps-last-parameter",
                  "--level quick",
                  8,
                  {"size-query-moves", "call-threads"},
                  "; the fault depends on earlier calls: the call alone passes, the call made 3 "
                  "times in a row (as many calls as the check had made) gives it again; repeat "
                  "with: cvhost call --check ",
                  {},
                  {},
                  {},
                  {"size-query-moves", "call-threads"}},
        // The quick level's lines of whole checks, of a failure and of a warning, name it, and
        // the run's --calls.
        FaultCase{"init-reply-changes",
                  "--level quick --calls 2",
                  8,
                  {"init-repeat"},
                  "the same answer; repeat with: cvhost call --check init-repeat --seed 5 --level "
                  "quick --calls 2 "},
        FaultCase{"standard-output-closed",
                  "--level quick",
                  0,
                  {},
                  "closed the process's standard output (0x",
                  {},
                  {"process-state"}},
        FaultCase{"decorated",
                  "",
                  4,
                  {"entry-point"},
                  "exports \"CVExternCallProc@4\" but no CVExternCallProc",
                  AllAfter("entry-point")},
        FaultCase{"forwarded",
                  "",
                  4,
                  {"entry-point"},
                  "exports CVExternCallProc only as a forwarder into another library",
                  AllAfter("entry-point")}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      const bool strict = std::string(info.param.options).find("--strict") != std::string::npos;
      const bool thorough =
          std::string(info.param.options).find("--level thorough") != std::string::npos;
      const bool quick = std::string(info.param.options).find("--level quick") != std::string::npos;
      std::string name = std::string(info.param.fault) + (strict ? "_strict" : "") +
                         (thorough ? "_thorough" : "") + (quick ? "_quick" : "");
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

// validate runs a repeat line from its words as the C runtime splits them: the words of both of
// a line's forms (as every shell takes them, and as cmd.exe does) come back as they were.
TEST(RepeatLines, SplitsTheWordsALineIsMadeOf) {
  const std::vector<std::vector<std::string>> lines = {
      {"cvhost", "call", "--check", "memory-bounds", "--seed", "5", "Z:/a b/echo.CVX", "Echo-Text",
       "abc"},
      {"plain", "two words", "tab\there", "C:\\one\\backslash", "-5", "%s%n%x", "$HOME!"},
      {"", "\"quoted\"", "a\"b", "trailing\\", "two\\\\", "\\\"", "x\\\\\"y", " ", "\t"},
  };
  for (const std::vector<std::string>& words : lines) {
    for (const bool shells : {true, false}) {
      std::string line;
      for (const std::string& word : words) {
        const std::string shellWord = cvhost::ShellWord(word);
        line += (line.empty() ? "" : " ") +
                (shells && !shellWord.empty() ? shellWord : cvhost::QuoteArgument(word));
      }
      EXPECT_EQ(cvhost::SplitCommandLine(line), words) << line;
    }
  }
  EXPECT_EQ(cvhost::SplitCommandLine("  a\t\tb  "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cvhost::SplitCommandLine(""), std::vector<std::string>{});
}

// What a repeat may say otherwise and still make the same finding: the repeat line, the
// addresses, the parameter named as the user's, the label of a parameter given by a file, and
// what a late thread's access hit; nothing else, under no verdict.
TEST(RepeatLines, TellsTheSameFindingFromAnother) {
  const std::string call = "in the call of function 0 \"Echo-Text\" with ";
  const std::string by = ", by the instruction at 0x10001039 (in the plug-in's image at offset ";
  const std::string started =
      ", by a thread that the plug-in started during the call of function 0 \"Echo-Text\" with "
      "the parameter \"abc\" (3 bytes)";
  const std::string thread = started + ", on a plain host";
  struct Case {
    std::string found, again, foundLabel, againLabel;
    bool same;
  };
  const Case cases[] = {
      {"read at 0x014c1fff; " + call + "the parameter \"0\" (1 byte); repeat with: cvhost a",
       "read at 0x014a1000; " + call + "your parameter \"0\" (1 byte); repeat with: cvhost b", "",
       "", true},
      {"read at 0x014c1fff; " + call + "the parameter \"0\" (1 byte)",
       "read at 0x014c1fff; " + call + "the parameter \"1\" (1 byte)", "", "", false},
      {"read at 0x014c1fff past the end", "write at 0x014c1fff past the end", "", "", false},
      {"changed EBX from 0xb0b0b0b1 to 0x00000000", "changed EBX from 0xb0b0b0b1 to 0x0000000", "",
       "", false},
      {"changed byte 30 of the call block (0x23 to 0x22)",
       "changed byte 30 of the call block (0x23 to 0x24)", "", "", false},
      {"x, " + call + "the random parameter 3 of seed 5 (170 bytes), on a plain host",
       "x, " + call + "your parameter 1 (170 bytes), on a plain host",
       "the random parameter 3 of seed 5 (170 bytes)", "your parameter 1 (170 bytes)", true},
      {"x, " + call + "the random parameter 3 of seed 5 (170 bytes), on a plain host",
       "x, " + call + "your parameter 1 (170 bytes), on a plain host", "", "", false},
      {"every answer (433 answers); " + call + "the parameter \"0\" (1 byte)",
       "every answer (1 answer); " + call + "your parameter \"0\" (1 byte)", "", "", false},
      {"plug-in fault: write at 0x01491000 through a handle of an earlier call, which the host "
       "has released since" +
           by + "0x1039)" + thread,
       "plug-in fault: access violation: write at 0x01491000 (outside the plug-in's image)" + by +
           "0x1039), after the call that started the thread had returned" + thread,
       "", "", true},
      {"plug-in fault: write at 0x01491000 in handle #2 of an earlier call" + by + "0x1039)" +
           thread,
       "plug-in fault: read at 0x01491000 in handle #2 of an earlier call" + by + "0x1039)" +
           thread,
       "", "", false},
      {"plug-in fault: read at 0x01491000 past the end of the host's call block" + by + "0x1039)" +
           thread,
       "plug-in fault: read at 0x01491000 in the call block" + by + "0x2000)" + thread, "", "",
       false},
      // Which of two calls with the parameter started the thread that faulted first: one on a
      // plain host, one with the data after an inaccessible page.
      {"plug-in fault: write at 0x01491000 in handle #2" + by + "0x1039)" + thread +
           " (handle #1 is the parameter, #2 the answer)",
       "plug-in fault: write at 0x01491000 in handle #2" + by + "0x1039)" + started +
           ", the host putting each handle's data right after an inaccessible page (handle #1 is "
           "the parameter, #2 the answer)",
       "", "", true},
      {"plug-in fault: write at 0x01491000 in handle #2" + by + "0x1039)" + thread,
       "plug-in fault: write at 0x01491000 in handle #2" + by + "0x1039)" +
           ", by a thread that the plug-in started during the call of function 0 \"Echo-Text\" "
           "with the parameter \"abd\" (3 bytes), on a plain host",
       "", "", false},
  };
  for (const Case& c : cases) {
    for (const cvhost::Verdict verdict :
         {cvhost::Verdict::Failed, cvhost::Verdict::Error, cvhost::Verdict::Warned}) {
      const cvhost::CheckResult found = {verdict, c.found};
      const cvhost::CheckResult again = {verdict, c.again};
      EXPECT_EQ(cvhost::SameFinding(found, c.foundLabel, again, c.againLabel), c.same)
          << c.found << "\n"
          << c.again;
      // Another verdict, or the host's version refused in one of them, is another finding.
      const cvhost::CheckResult other = {
          verdict == cvhost::Verdict::Failed ? cvhost::Verdict::Error : cvhost::Verdict::Failed,
          c.again};
      EXPECT_FALSE(cvhost::SameFinding(found, c.foundLabel, other, c.againLabel)) << c.again;
      EXPECT_FALSE(cvhost::SameFinding(found, c.foundLabel, again.Refused(), c.againLabel))
          << c.again;
    }
  }
}

// What a smaller parameter may change of a finding and still fail the same way: what measures
// the parameter (sizes, offsets into it, byte values, addresses, the offset into a system
// routine) and its label; never the kind of fault, the instruction, the handle, the byte of the
// block, the function, the host's condition or the words of the rule.
TEST(RepeatLines, TellsTheSameFailureOfASmallerParameter) {
  const std::string where = "; in the call of function 0 \"Echo-Text\" with ";
  const std::string plain = ", on a plain host (handle #1 is the parameter, #2 the answer)";
  const std::string big = "the random parameter 8 of seed 1 (65536 bytes)";
  const std::string small = "your parameter \"\\x00\\x00\\xc3(\" (4 bytes)";
  const std::string image = "(in the plug-in's image at offset 0x10a8)";
  const auto past = [&](const std::string& size, const std::string& at) {
    return "plug-in fault: read at 0x014c1fff past the end of handle #1, whose size is " + size +
           ", by the instruction at 0x100010a8 " + at;
  };
  const auto system = [](const std::string& at, const std::string& caller) {
    return "plug-in fault: access violation: read at 0x02e40000 (outside the plug-in's image), "
           "by the instruction at 0x7b012345 (outside the plug-in's image, in kernel32.dll at " +
           at + ", called from the plug-in at offset " + caller + " of its image)";
  };
  struct Case {
    std::string found, again;
    bool same;
  };
  const Case cases[] = {
      {past("65536", image), past("4", image), true},
      {system("lstrlenA+0x13", "0x100a"), system("lstrlenA+0x2c", "0x100a"), true},
      {"wrote into the parameter (handle #1): its byte 65535 changed from 0x41 to 0xbe",
       "wrote into the parameter (handle #1): its byte 3 changed from 0x00 to 0xff", true},
      {"changed byte 30 of the call block (0x23 to 0x22)",
       "changed byte 30 of the call block (0x5a to 0x5b)", true},
      {"resized the answer (handle #2) to 300 bytes, memoryError answered 0, and 1 of them, from "
       "byte 299 on, were never written",
       "resized the answer (handle #2) to 2 bytes, memoryError answered 0, and 1 of them, from "
       "byte 1 on, were never written",
       true},
      {"stack buffer overrun: execution at 0x41414141, an address in no module made of the "
       "parameter's bytes at offset 260 (bytes 260 to 263 of handle #1, little-endian)",
       "stack buffer overrun: execution at 0x00c32800, an address in no module made of the "
       "parameter's bytes at offset 12 (bytes 12 to 15 of handle #1, little-endian)",
       true},
      // Another instruction, or another caller of the same system routine.
      {past("65536", image), past("4", "(in the plug-in's image at offset 0x10b4)"), false},
      {system("lstrlenA+0x13", "0x100a"), system("lstrlenA+0x13", "0x1040"), false},
      {system("lstrlenA+0x13", "0x100a"), system("lstrcpyA+0x13", "0x100a"), false},
      {system("ordinal 5", "0x100a"), system("ordinal 6", "0x100a"), false},
      // Another kind of fault at the same instruction, another handle, another part of the host.
      {past("65536", image),
       "plug-in fault: access violation: read at 0x014c1fff (outside the plug-in's image), by the "
       "instruction at 0x100010a8 " +
           image,
       false},
      {past("65536", image),
       "plug-in fault: write at 0x014c1fff past the end of handle #1, whose "
       "size is 4, by the instruction at 0x100010a8 " +
           image,
       false},
      {past("65536", image),
       "plug-in fault: read at 0x014c1fff past the end of handle #2, whose "
       "size is 4, by the instruction at 0x100010a8 " +
           image,
       false},
      {past("65536", image), "plug-in fault: stack overflow at 0x100010a8 " + image, false},
      {"changed byte 30 of the call block (0x23 to 0x22)",
       "changed byte 50 of the call block (0x23 to 0x22)", false},
      {"wrote into the parameter (handle #1): its byte 0 changed from 0x41 to 0xbe",
       "resized the parameter (handle #1) to 0 bytes", false},
      {"the x87 control word changed from 0x027f to 0x007f",
       "the x86 control word changed from 0x027f to 0x007f", false},
  };
  for (const Case& c : cases) {
    const std::string found = c.found + where + big + plain + "; repeat with: cvhost a";
    const std::string again = c.again + where + small + plain + "; repeat with: cvhost b";
    for (const cvhost::Verdict verdict : {cvhost::Verdict::Failed, cvhost::Verdict::Error}) {
      const cvhost::CheckResult a = {verdict, found};
      const cvhost::CheckResult b = {verdict, again};
      EXPECT_EQ(cvhost::SameFailure(a, big, b, small), c.same) << c.found << "\n" << c.again;
      const cvhost::CheckResult other = {
          verdict == cvhost::Verdict::Failed ? cvhost::Verdict::Error : cvhost::Verdict::Failed,
          again};
      EXPECT_FALSE(cvhost::SameFailure(a, big, other, small)) << c.again;
      EXPECT_FALSE(cvhost::SameFailure(a, big, b.Refused(), small)) << c.again;
    }
  }
  // The same failure under another host condition, in another function, or with the parameter
  // not where the label says, is another; each alike but for that, the same.
  const std::string fault = past("65536", image) + where + big;
  const std::string smaller = past("4", image) + where + small;
  const struct {
    std::string found, again;
    bool same;
  } conditions[] = {
      {fault + ", every resize failing with -108", smaller + ", every resize failing with 256",
       false},
      {fault + ", every resize failing with -108", smaller + ", every resize failing with 108",
       false},
      {fault + ", every resize failing with 256", smaller + ", every resize failing with 1", false},
      {fault + ", every resize failing with 256", smaller + ", every resize failing with 256",
       true},
      {fault + ", every resize failing with -108", smaller + ", every resize failing with -108",
       true},
      {fault + plain,
       past("4", image) + "; in the call of function 1 \"Echo-Wait\" with " + small + plain, false},
      {fault + plain, past("4", image) + where + "your parameter \"1234\" (4 bytes)" + plain,
       false},
      {fault + plain, smaller + plain, true},
  };
  for (const auto& c : conditions) {
    const cvhost::CheckResult a = {cvhost::Verdict::Error, c.found};
    const cvhost::CheckResult b = {cvhost::Verdict::Error, c.again};
    EXPECT_EQ(cvhost::SameFailure(a, big, b, small), c.same) << c.found << "\n" << c.again;
  }
}

// A fault that no run makes again is said not to repeat, with what was run again and what came
// of it, and no repeat line: the copy crashes on the parameter "7" the first time only, when it
// makes the marker file that its environment names, which the runs after it find there.
TEST(CvhostValidate, SaysSoWhenAFaultDoesNotRepeat) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string marker =
      std::string(temp) + "kvhush-crash-once-" + std::to_string(GetCurrentProcessId());
  DeleteFileA(marker.c_str());
  SetEnvironmentVariableA("ECHO_CRASH_MARKER", marker.c_str());
  const ValidateRun run =
      Validate("--seed 5 --only memory-bounds " + Quoted(FaultyEcho("crash-once")));
  SetEnvironmentVariableA("ECHO_CRASH_MARKER", nullptr);
  EXPECT_NE(GetFileAttributesA(marker.c_str()), INVALID_FILE_ATTRIBUTES)
      << "the copy made no marker: it did not crash";
  DeleteFileA(marker.c_str());
  EXPECT_EQ(run.process.exitCode, 8u) << Describe(run);
  const Line line = run.lines.count("memory-bounds") ? run.lines.at("memory-bounds") : Line();
  EXPECT_EQ(line.verdict, "ERROR") << Describe(run);
  EXPECT_NE(line.message.find("access violation: write at 0x00000000"), std::string::npos)
      << line.message;
  EXPECT_NE(line.message.find(
                "with the parameter \"7\" (1 byte), on a plain host (handle #1 is the "
                "parameter, #2 the answer); it did not repeat: run again, the call alone passes, "
                "the call made 4 times in a row (as many calls as the check had made) passes, the "
                "calls of \"Echo-Text\" with the run's parameters pass, the whole check passes, "
                "so it depends on timing or on what else ran at the time, and no command line is "
                "sure to repeat it"),
            std::string::npos)
      << line.message;
  EXPECT_EQ(RepeatLine(line.message), "") << line.message;

  // Pasted, the line of that one call is its own proof: what its run found is printed with it,
  // and the line is not run a second time (which would find the marker and pass).
  RepeatShell();
  SetEnvironmentVariableA("ECHO_CRASH_MARKER", marker.c_str());
  const std::string own =
      "cvhost call --check memory-bounds --seed 5 " + FaultyEcho("crash-once") + " Echo-Text 7";
  const ValidateRun pasted = RunRepeat(own);
  SetEnvironmentVariableA("ECHO_CRASH_MARKER", nullptr);
  EXPECT_NE(GetFileAttributesA(marker.c_str()), INVALID_FILE_ATTRIBUTES)
      << "the copy made no marker: it did not crash";
  DeleteFileA(marker.c_str());
  EXPECT_EQ(pasted.process.exitCode, 8u) << Describe(pasted);
  const Line again =
      pasted.lines.count("memory-bounds") ? pasted.lines.at("memory-bounds") : Line();
  EXPECT_EQ(again.verdict, "ERROR") << Describe(pasted);
  EXPECT_NE(again.message.find("access violation: write at 0x00000000"), std::string::npos)
      << again.message;
  EXPECT_EQ(RepeatLine(again.message), own) << again.message;
}

// The same seed gives the same parameters and codes, and so the same verdicts; a run without
// one prints the seed it took, which repeats it.
TEST(CvhostValidate, ASeedRepeatsItsRun) {
  const std::string copy = Quoted(FaultyEcho("write-after-failed-resize"));
  const ValidateRun first = Validate("--only failed-resize,memory-bounds " + copy);
  const size_t at = first.seedLine.find(" seed ");
  ASSERT_NE(at, std::string::npos) << first.seedLine;
  const std::string seed = first.seedLine.substr(at + 6, first.seedLine.find(' ', at + 6) - at - 6);
  const ValidateRun again =
      Validate("--seed " + seed + " --only failed-resize,memory-bounds " + copy);
  EXPECT_EQ(Verdicts(again), Verdicts(first)) << "seed " << seed;
  EXPECT_FALSE(Verdicts(first).empty());
  const ValidateRun other = Validate("--only failed-resize,memory-bounds " + copy);
  EXPECT_NE(other.seedLine, first.seedLine) << "two runs without --seed took the same seed";
}

// The check's process makes the parameters of the seed it is sent: a copy that crashes on short
// binary texts, which only the random parameters are, fails on another one for another seed,
// and on the same one for the same seed.
TEST(CvhostValidate, TheRandomParametersAreTheSeeds) {
  const std::string copy = Quoted(FaultyEcho("crash-on-binary-text"));
  std::vector<std::string> parameters;
  for (const char* seed : {"7", "8", "7"}) {
    const ValidateRun run =
        Validate(std::string("--only memory-bounds --seed ") + seed + " " + copy);
    EXPECT_EQ(run.process.exitCode, 8u) << "seed " << seed << ": " << Describe(run);
    const std::string message =
        run.lines.count("memory-bounds") ? run.lines.at("memory-bounds").message : "";
    const size_t with = message.find("\"Echo-Text\" with ");
    EXPECT_NE(with, std::string::npos) << "seed " << seed << ": " << message;
    parameters.push_back(
        with == std::string::npos ? "" : message.substr(with, message.find(", on a ") - with));
  }
  EXPECT_NE(parameters[0], parameters[1]) << "seeds 7 and 8 failed on the same parameter";
  EXPECT_EQ(parameters[0], parameters[2]) << "seed 7 failed on two parameters";
}

// The parameters in a file that the echo copy which records them wrote: each one's length in 4
// bytes, then its bytes.
std::vector<std::string> RecordedParameters(const std::string& path) {
  const std::string bytes = ReadWholeFile(path);
  std::vector<std::string> parameters;
  for (size_t at = 0; at + 4 <= bytes.size();) {
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(bytes[at + i]);
    at += 4;
    if (length > bytes.size() - at) {
      parameters.push_back("(cut short)");
      break;
    }
    parameters.push_back(bytes.substr(at, length));
    at += length;
  }
  return parameters;
}

// Every parameter of a level's list reaches the plug-in, in the order of the list, as many as the
// manual gives the level, the first and the last of each of its kinds with them (the empty
// parameter, -1 to 100, the 8- to 64-bit edges down to the smallest and up to the largest, the
// forms of numbers, the texts, each byte alone, every byte at once, the long ones), and after
// them its random parameters of the seed, all 64 bits of it; at the thorough level three times,
// with the seed and then each of the two that the first line names. A copy of the echo writes
// down every parameter that Echo-Text is called with (KVHUSH_ECHO_RECORD), in block-unchanged's
// one call of each.
TEST(CvhostValidate, CallsEveryParameterOfItsLevel) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string record =
      std::string(temp) + "kvhush-parameters-" + std::to_string(GetCurrentProcessId()) + ".bin";
  std::string everyByte;
  for (int byte = 0; byte < 256; ++byte) everyByte += static_cast<char>(byte);
  std::string digits;
  while (digits.size() < 4096) digits += "1234567890";
  digits.resize(4096);
  const std::vector<std::string> always = {"",        "\"quoted\"", std::string(1, '\0'),   "\xFF",
                                           everyByte, digits,       std::string(65536, '9')};
  struct Case {
    cvhost::Level level;
    const char* name;
    size_t perRound;  // as the manual gives each level
    size_t random;
    std::vector<std::string> holds;  // beside those of every level
  };
  const Case cases[] = {
      {cvhost::Level::Quick, "quick", 27, 4, {"0", "1", "-1", "+5", "4294967296"}},
      {cvhost::Level::Standard,
       "standard",
       434,
       16,
       {"-1", "0", "100", "0000000250", "127", "-9223372036854775809", "18446744073709551615",
        "18446744073709551616", "1,000", "%s%n%x", std::string(65535, 'x')}},
      {cvhost::Level::Thorough,
       "thorough",
       434 + 48,
       64,
       {"-1", "0", "100", "0000000250", "127", "-9223372036854775809", "18446744073709551615",
        "18446744073709551616", "1,000", "%s%n%x", std::string(65535, 'x')}},
  };
  const uint64_t seed = 0x8000000000000001ull;
  for (const Case& c : cases) {
    DeleteFileA(record.c_str());
    SetEnvironmentVariableA("KVHUSH_ECHO_RECORD", record.c_str());
    const ValidateRun run =
        Validate("--only block-unchanged --functions Echo-Text --seed 0x8000000000000001 --level " +
                 std::string(c.name) + " " + Quoted(FaultyEcho("records-parameters")));
    SetEnvironmentVariableA("KVHUSH_ECHO_RECORD", nullptr);
    const std::vector<std::string> called = RecordedParameters(record);
    DeleteFileA(record.c_str());
    ASSERT_EQ(run.process.exitCode, 0u) << c.name << ": " << Describe(run);
    // The rounds' seeds: the run's own, then those the first line names.
    std::vector<uint64_t> seeds = {seed};
    const std::string also = "each check also with the seeds ";
    const size_t at = run.seedLine.find(also);
    if (c.level == cvhost::Level::Thorough) {
      ASSERT_NE(at, std::string::npos) << run.seedLine;
      std::istringstream named(run.seedLine.substr(at + also.size()));
      uint64_t second = 0, third = 0;
      std::string word;
      named >> second >> word >> third;
      ASSERT_EQ(word, "and") << run.seedLine;
      seeds.push_back(second);
      seeds.push_back(third);
      EXPECT_EQ(std::set<uint64_t>(seeds.begin(), seeds.end()).size(), 3u) << run.seedLine;
    } else {
      EXPECT_EQ(at, std::string::npos) << run.seedLine;
    }
    ASSERT_EQ(called.size(), c.perRound * seeds.size()) << c.name << ": parameters called";
    for (size_t round = 0; round < seeds.size(); ++round) {
      const std::vector<std::string> list(called.begin() + round * c.perRound,
                                          called.begin() + (round + 1) * c.perRound);
      const std::string where = std::string(c.name) + ", round " + std::to_string(round + 1);
      const std::set<std::string> held(list.begin(), list.end());
      for (const std::vector<std::string>* holds : {&always, &c.holds}) {
        for (const std::string& parameter : *holds) {
          EXPECT_EQ(held.count(parameter), 1u)
              << where << ": no parameter [" << Printable(parameter.substr(0, 40)) << "] ("
              << parameter.size() << " bytes)";
        }
      }
      EXPECT_EQ(list.front(), "") << where << ": the first parameter";
      // The fixed parameters end with the digit 9 again and again; the random ones follow.
      EXPECT_EQ(list[c.perRound - c.random - 1], std::string(65536, '9')) << where;
      cvhost::ValidateOptions options;
      options.level = c.level;
      options.seed = seeds[round];
      const std::vector<cvhost::Parameter> made = cvhost::ValidationParameters(options);
      ASSERT_GE(made.size(), c.random) << where;
      for (size_t n = 0; n < c.random; ++n) {
        EXPECT_EQ(list[c.perRound - c.random + n], made[made.size() - c.random + n].bytes)
            << where << ": random parameter " << n + 1 << " of seed " << seeds[round];
      }
    }
  }
}

// A reply that follows the bytes around interfaceVersion fails init-reply at every level and
// seed, with the byte it follows and the replies seen: a 32-bit reading of the version takes
// bytes 2 and 3 with it, and its comparison with 4 turns on the sign, byte 3's top bit.
TEST(CvhostValidate, InitReplyNamesTheBytesAWideVersionFollows) {
  const std::string copy = Quoted(FaultyEcho("version-32-bits"));
  for (const char* level : {"quick", "standard", "thorough"}) {
    for (const char* seed : {"1", "5", "77"}) {
      const std::string options =
          std::string("--only init-reply --level ") + level + " --seed " + seed + " " + copy;
      const ValidateRun run = Validate(options);
      EXPECT_EQ(run.process.exitCode, 8u) << options << ": " << Describe(run);
      const Line line = run.lines.count("init-reply") ? run.lines.at("init-reply") : Line();
      EXPECT_EQ(line.verdict, "FAIL") << options << ": " << line.message;
      for (const char* says :
           {"announcing host interface version 4 with 4 or -1 as the block's other bytes changed",
            "bytes 2 to 8, 10 to 23, 28 to 35 and 44 to 67 held the host's noise",
            "4 with every byte 0x00", "-1 with every byte 0xff",
            "the reply changes with byte 3 alone: reads interfaceVersion wider than its 16 "
            "bits?"}) {
        EXPECT_NE(line.message.find(says), std::string::npos)
            << options << ": expected [" << says << "] in [" << line.message << "]";
      }
    }
  }
}

// A plug-in may refuse a host's version: that warns, the checks that need the plug-in to take
// the host skip, and the run ends with exit code 6, --strict or not, saying why after the
// summary and naming the --host-version of the later edition that the plug-in takes, where it
// is known. kvhush takes 4 to 255; the echo copies were made for version 5.
TEST(CvhostValidate, ARefusedHostVersionWarns) {
  RepeatShell();
  struct Case {
    std::string plugin, version, says;
  };
  const Case cases[] = {
      {KVHUSH_CVX, "3",
       "refused host interface version 3 (answered -1 to CallInit): a plug-in may refuse a "
       "version it cannot serve, but no host of that version can use it, and the checks that "
       "call its functions are skipped (exit code 6); it takes version 4: made for a later "
       "edition of the host? validate it with --host-version 4"},
      {KVHUSH_CVX, "300",
       "refused host interface version 300 (answered -1 to CallInit): a plug-in may refuse a "
       "version it cannot serve, but no host of that version can use it, and the checks that "
       "call its functions are skipped (exit code 6); it takes none of the versions 301 to 316 "
       "either: for a plug-in made for a later edition of the host, validate it with "
       "--host-version N"},
      {FaultyEcho("later-edition"), "4",
       "refused host interface version 4 (answered -1 to CallInit): a plug-in may refuse a "
       "version it cannot serve, but no host of that version can use it, and the checks that "
       "call its functions are skipped (exit code 6); it takes version 5: made for a later "
       "edition of the host? validate it with --host-version 5"},
      {FaultyEcho("answers-version-5"), "4",
       "refused host interface version 4 (answered 5 to CallInit, a later version than the "
       "host's): a plug-in may refuse a version it cannot serve, but no host of that version can "
       "use it, and the checks that call its functions are skipped (exit code 6); made for a "
       "later edition of the host? validate it with --host-version 5; to serve this host, answer "
       "a version from 1 to 4, or -1"},
  };
  for (const Case& c : cases) {
    for (const bool strict : {false, true}) {
      const std::string options =
          "--seed 4 --host-version " + c.version + (strict ? " --strict " : " ") + Quoted(c.plugin);
      const ValidateRun run = Validate(options);
      EXPECT_EQ(run.process.exitCode, 6u) << options << ": " << Describe(run);
      std::set<std::string> skipped;
      for (const auto& [name, line] : run.lines) {
        if (line.verdict == "skip") skipped.insert(name);
      }
      EXPECT_EQ(skipped, AfterInit()) << options;
      const Line reply = run.lines.count("init-reply") ? run.lines.at("init-reply") : Line();
      EXPECT_EQ(reply.verdict, "warn") << options;
      EXPECT_EQ(reply.message.find(c.says), 0u)
          << options << ": expected [" << c.says << "] in [" << reply.message << "]";
      for (const char* name : {"init-repeat", "init-block"}) {
        EXPECT_EQ(run.lines.count(name) ? run.lines.at(name).verdict : "", "pass")
            << options << ", " << name;
      }
      EXPECT_NE(run.process.output.find("\nexit code 6: the plug-in did not take host interface "
                                        "version " +
                                        c.version +
                                        " in CallInit (see init-reply), so no check called its "
                                        "functions, as no host of that version would; for a "
                                        "plug-in made for a later edition of the host, validate "
                                        "it with --host-version N"),
                std::string::npos)
          << options << ": " << Describe(run);
      if (!strict) ExpectRepeatsRepeat(options, run);
    }
  }
}

// The precise rule: a run ends with 0 only when the plug-in took the announced version in every
// check that made CallInit, whichever of them the run selects; a check that failed still makes
// it 8; a run of no check that makes CallInit says nothing of the version.
TEST(CvhostValidate, NoRunWhoseCallsAllSkipForTheVersionPasses) {
  const std::string kvhush = Quoted(KVHUSH_CVX);
  const std::string later = Quoted(FaultyEcho("later-edition"));
  struct Case {
    std::string arguments;
    DWORD exitCode;
    std::string says;  // in the output
  };
  const Case cases[] = {
      // Without init-reply: the skips alone.
      {"--only memory-bounds --host-version 3 " + kvhush, 6,
       "skip  memory-bounds: the plug-in refuses host interface version 3 (it answered -1 to "
       "CallInit), so no host of that version calls it; see init-reply"},
      {"--only memory-bounds --host-version 3 " + kvhush, 6,
       "\nexit code 6: the plug-in did not take host interface version 3 in CallInit (see "
       "memory-bounds)"},
      {"--only unknown-call-kinds,call-threads " + later, 6, "(see call-threads)"},
      {"--only memory-bounds " + Quoted(FaultyEcho("answers-version-5")), 6,
       "(it answered 5 to CallInit, a later version), so no host of that version calls it; made "
       "for a later edition of the host? validate it with --host-version 5"},
      // No reply at all, and one that is no version: the same for the checks that skip.
      {"--only answer-written " + Quoted(FaultyEcho("no-init-reply")), 6,
       "skip  answer-written: the plug-in wrote no reply to CallInit"},
      {"--only answer-written " + Quoted(FaultyEcho("init-reply-zero")), 6,
       "skip  answer-written: the plug-in does not take host interface version 4 (it answered 0"},
      // The checks of CallInit itself, each alone.
      {"--only init-block --host-version 3 " + kvhush, 6, "pass  init-block"},
      {"--only init-repeat " + later, 6, "pass  init-repeat"},
      {"--quiet --only init-reply " + later, 6, "\nexit code 6: "},
      // A failure outweighs the refusal.
      {"--only init-reply,memory-bounds " + Quoted(FaultyEcho("no-init-reply")), 8,
       "FAIL  init-reply: wrote no reply to CallInit"},
      {"--only registration-strings,memory-bounds --host-version 3 " +
           Quoted(FaultyEcho("no-description")),
       8, "FAIL  registration-strings"},
      // No check that makes CallInit.
      {"--only file-format,function-names --host-version 3 " + kvhush, 0,
       "2 checks: 2 passed, 0 failed, 0 errors, 0 warned, 0 skipped"},
      // The version the copy was made for.
      {"--only memory-bounds,init-* --host-version 5 " + later, 0,
       "4 checks: 4 passed, 0 failed, 0 errors, 0 warned, 0 skipped"},
  };
  for (const Case& c : cases) {
    const ValidateRun run = Validate("--seed 6 " + c.arguments);
    EXPECT_EQ(run.process.exitCode, c.exitCode) << c.arguments << ": " << Describe(run);
    EXPECT_NE(run.process.output.find(c.says), std::string::npos)
        << c.arguments << ": expected [" << c.says << "] in " << Describe(run);
    EXPECT_EQ(run.process.output.find("exit code 6: ") != std::string::npos, c.exitCode == 6)
        << c.arguments << ": the line after the summary for exit code 6 alone";
  }
  const ProcessResult check = RunProcess(
      CVHOST_EXE, "cvhost call --check memory-bounds --host-version 3 " + kvhush + " Kvrt-Pause 5");
  EXPECT_EQ(check.exitCode, 6u) << check.output;
  EXPECT_NE(check.output.find("skip  memory-bounds: the plug-in refuses host interface version 3"),
            std::string::npos)
      << check.output;
}

// The command lines run a few at once, each as validate's or call --check's run.
std::vector<ValidateRun> RunAll(const std::vector<std::string>& commands) {
  std::vector<ValidateRun> runs(commands.size());
  constexpr size_t kAtOnce = 4;
  for (size_t first = 0; first < commands.size(); first += kAtOnce) {
    std::vector<std::thread> running;
    for (size_t i = first; i < commands.size() && i < first + kAtOnce; ++i) {
      running.emplace_back([&runs, &commands, i] {
        runs[i] = ParseRun(RunProcess(CVHOST_EXE, "cvhost " + commands[i], 600000));
      });
    }
    for (std::thread& thread : running) thread.join();
  }
  return runs;
}

// answer-terminator warns on evidence of a terminator alone: a correct echo, whose answers end
// in a zero byte exactly where its parameters do, never warns, at any level and seed, nor in a
// repeat narrowed to a parameter of the run that ends in one, nor with parameters of one's own
// that do; the copy that counts the C terminator in the answer's size warns in every one of
// those runs.
TEST(CvhostValidate, AnswerTerminatorWarnsOnEvidenceAlone) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  std::vector<std::string> files;
  for (const std::string& bytes :
       {std::string("abc\0", 4), std::string(1, '\0'), std::string(3, '\0')}) {
    files.push_back(std::string(temp) + "kvhush-terminator-" +
                    std::to_string(GetCurrentProcessId()) + "-" + std::to_string(files.size()) +
                    ".bin");
    HANDLE handle =
        CreateFileA(files.back().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(handle);
    ASSERT_EQ(written, bytes.size());
  }
  std::vector<std::string> commands;
  for (const auto& [level, levelName] : {std::make_pair(cvhost::Level::Quick, "quick"),
                                         std::make_pair(cvhost::Level::Standard, "standard"),
                                         std::make_pair(cvhost::Level::Thorough, "thorough")}) {
    for (const uint64_t seed : {1ull, 9ull, 4242ull, 987654321ull}) {
      const std::string run =
          std::string("--level ") + levelName + " --seed " + std::to_string(seed) + " ";
      commands.push_back("validate --only answer-terminator " + run + "PLUGIN");
      cvhost::ValidateOptions options;
      options.level = level;
      options.seed = seed;
      size_t zeroEnded = 0;
      for (const cvhost::Parameter& parameter : cvhost::ValidationParameters(options)) {
        if (parameter.bytes.empty() || parameter.bytes.back() != '\0') continue;
        ++zeroEnded;
        commands.push_back("call --check answer-terminator " + run + "--parameter " +
                           std::to_string(parameter.number) + " PLUGIN Echo-Text");
      }
      EXPECT_GE(zeroEnded, 1u) << run << ": the byte 0x00 alone is a parameter of every run";
    }
  }
  for (const std::string& file : files) {
    commands.push_back("call --check answer-terminator --param-file " + Quoted(file) +
                       " PLUGIN Echo-Text");
  }
  for (const char* plugin : {"echo", "terminated-answer"}) {
    const bool terminated = std::string(plugin) != "echo";
    const std::string path = terminated ? FaultyEcho(plugin) : std::string(ECHO_CVX);
    std::vector<std::string> made;
    for (std::string command : commands) {
      command.replace(command.find("PLUGIN"), 6, Quoted(path));
      made.push_back(command);
    }
    const std::vector<ValidateRun> runs = RunAll(made);
    for (size_t i = 0; i < runs.size(); ++i) {
      const ValidateRun& run = runs[i];
      const Line line =
          run.lines.count("answer-terminator") ? run.lines.at("answer-terminator") : Line();
      EXPECT_EQ(run.process.exitCode, 0u) << plugin << ": " << made[i] << ": " << Describe(run);
      EXPECT_EQ(line.verdict, terminated ? "warn" : "pass")
          << plugin << ": " << made[i] << ": " << line.message;
      if (terminated) {
        EXPECT_EQ(line.message.find("every answer of function 0 \"Echo-Text\" ends in a zero "
                                    "byte ("),
                  0u)
            << made[i] << ": " << line.message;
        EXPECT_NE(line.message.find("), also where its parameter does not end in one: a C "
                                    "terminator counted in the answer's size?"),
                  std::string::npos)
            << made[i] << ": " << line.message;
      }
    }
  }
  for (const std::string& file : files) DeleteFileA(file.c_str());
}

TEST(CvhostValidate, RunsTheChecksAndFunctionsItIsAskedFor) {
  const std::string crash = Quoted(FaultyEcho("crash-on-one-parameter"));
  struct Case {
    std::string arguments;
    DWORD exitCode;
    std::vector<std::string> reported;
  };
  std::vector<std::string> allButCalls;
  std::string callList;
  for (const std::string& name : CheckNames()) {
    if (kCallChecks.count(name) == 0) allButCalls.push_back(name);
  }
  for (const std::string& name : kCallChecks) callList += (callList.empty() ? "" : ",") + name;
  const Case cases[] = {
      {"--only memory-bounds,init-reply " + crash, 8, {"init-reply", "memory-bounds"}},
      {"--only memory-bounds --only unknown-index " + crash, 8, {"memory-bounds", "unknown-index"}},
      {"--only memory-bounds,init-reply --skip init-reply " + crash, 8, {"memory-bounds"}},
      {"--skip " + callList + " " + crash, 0, allButCalls},
      // The crash is in Echo-Text.
      {"--functions Echo-Wait " + crash, 0, CheckNames()},
      {"--functions Echo-Wait,Echo-Text --only memory-bounds " + crash, 8, {"memory-bounds"}},
  };
  for (const Case& c : cases) {
    const ValidateRun run = Validate(c.arguments);
    EXPECT_EQ(run.process.exitCode, c.exitCode) << c.arguments << ": " << Describe(run);
    EXPECT_EQ(run.order, c.reported) << c.arguments;
  }
}

TEST(CvhostValidate, TakesParametersOfItsOwnFromTextAndFiles) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string file = std::string(temp) + "kvhush-validate-" +
                           std::to_string(GetCurrentProcessId()) + " parameter.bin";
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(handle, "exit", 4, &written, nullptr);
  CloseHandle(handle);
  const std::string copy = Quoted(FaultyEcho("exit-on-exit"));
  for (const std::string& option :
       std::vector<std::string>{"--param exit", "--param-file " + Quoted(file)}) {
    const ValidateRun run = Validate("--only memory-bounds " + option + " " + copy);
    EXPECT_EQ(run.process.exitCode, 8u) << option << ": " << Describe(run);
    const std::string message =
        run.lines.count("memory-bounds") ? run.lines.at("memory-bounds").message : "";
    EXPECT_NE(message.find("with your parameter \"exit\" (4 bytes)"), std::string::npos)
        << option << ": " << message;
  }
  DeleteFileA(file.c_str());
  // Without them the copy passes: the generated parameters hold no "exit".
  const ValidateRun plain = Validate("--only memory-bounds " + copy);
  EXPECT_EQ(plain.process.exitCode, 0u) << Describe(plain);
}

// The time limit is the plug-in's, call by call: the host's own work does not count. Echo-Wait is
// called again and again with the largest parameter a handle holds, 64 MiB whose first byte is no
// digit: the plug-in asks its size, reads that one byte and answers "0": next to no time of its
// own, however loaded the machine is, while the host copies the 64 MiB into every call's handle,
// copies them out after it and (parameter-unchanged) compares them with what it gave. That work
// takes each check several seconds, far past the limit of one second: a validator that held any of
// it to the limit (a clock that kept running while the host works, the whole check's time) would
// end these checks as calls that did not return in time.
TEST(CvhostValidate, TheLimitIsThePluginsTimeNotTheHosts) {
  constexpr int kCalls = 24;          // each call with each parameter, in a row
  constexpr double kHostSeconds = 2;  // what each check must take at least: twice the limit
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string stem =
      std::string(temp) + "kvhush-validate-" + std::to_string(GetCurrentProcessId());
  const std::string file = stem + ".bin";
  const std::string json = stem + ".json";
  std::string bytes(cvhost::EmulatedHost::kMaxHandleSize, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 24);
  ASSERT_EQ(bytes[0], '\0') << "Echo-Wait reads digits up to the first other byte";
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(handle);
  ASSERT_EQ(written, bytes.size());
  const ValidateRun run =
      Validate("--seed 1 --timeout 1 --functions Echo-Wait --calls " + std::to_string(kCalls) +
               " --only memory-bounds,answer-written,parameter-unchanged --param-file " +
               Quoted(file) + " --json " + Quoted(json) + " " + Quoted(ECHO_CVX));
  const std::string report = ReadWholeFile(json);
  EXPECT_TRUE(KeepJsonText(report)) << "the report is not kept";
  DeleteFileA(file.c_str());
  DeleteFileA(json.c_str());
  for (const char* name : {"memory-bounds", "answer-written", "parameter-unchanged"}) {
    const auto line = run.lines.find(name);
    ASSERT_NE(line, run.lines.end()) << name << " not reported: " << Describe(run);
    EXPECT_EQ(line->second.verdict, "pass")
        << name << ": the host's own work held to the plug-in's limit? Echo-Wait does next to "
        << "nothing in a call, the host's work with its 64 MiB parameter is what took "
        << "long: " << line->second.verdict << "  " << line->second.message;
    if (line->second.verdict != "pass") continue;
    // Without the host's work taking far longer than the limit, the pass shows nothing.
    const std::string key = "{\"name\": \"" + std::string(name) + "\", ";
    const size_t at = report.find(key);
    ASSERT_NE(at, std::string::npos) << name << " not in the JSON report:\n" << report;
    const size_t seconds = report.find("\"seconds\": ", at);
    ASSERT_NE(seconds, std::string::npos) << report;
    EXPECT_GE(std::atof(report.c_str() + seconds + 11), kHostSeconds)
        << name << ": the host's work with the 64 MiB parameter was too quick to tell whether it "
        << "counts against the limit of 1 s; give it more calls than " << kCalls << ":\n"
        << report;
  }
  EXPECT_EQ(run.process.exitCode, 0u) << Describe(run);
  EXPECT_EQ(run.summary.substr(0, run.summary.find(" (")),
            "3 checks: 3 passed, 0 failed, 0 errors, 0 warned, 0 skipped")
      << Describe(run);
}

// What a user can get wrong, and files that cannot be validated at all.
TEST(CvhostValidate, RefusesWhatItCannotDo) {
  const std::string echo = Quoted(ECHO_CVX);
  struct Case {
    std::string arguments;
    DWORD exitCode;
    std::string says;
  };
  const Case cases[] = {
      {"", 2, "validate takes one plug-in file"},
      {"--timeout 0 " + echo, 2, "--timeout takes a number of seconds from 1 to 3600"},
      {"--timeout 5s " + echo, 2, "--timeout takes a number of seconds"},
      {"--seed -1 " + echo, 2, "--seed takes a number"},
      {"--seed 12x " + echo, 2, "--seed takes a number"},
      {"--only nothing-like-it " + echo, 2, "no check is named \"nothing-like-it\""},
      {"--skip memory-bounds,,init-reply " + echo, 2, "no check is named \"\""},
      {"--list " + echo, 2, "validate --list takes nothing else but --long"},
      {"--frobnicate " + echo, 2, "unknown option --frobnicate"},
      {"--functions Echo-Sing " + echo, 5,
       "has no function named \"Echo-Sing\"; it has: "
       "\"Echo-Text\" \"Echo-Wait\""},
      {"--param-file . " + echo, 2, "it is a folder, not a file"},
      {Quoted(std::string(ECHO_FAULTS_FOLDER) + "/no such plug-in.CVX"), 3, "FAIL  file-format: "},
      {Quoted(X64_DLL), 3, "a 64-bit x64 file: the host and cvhost are 32-bit x86"},
  };
  for (const Case& c : cases) {
    const ValidateRun run = Validate(c.arguments);
    EXPECT_EQ(run.process.exitCode, c.exitCode)
        << "validate " << c.arguments << ": " << Describe(run);
    EXPECT_NE(run.process.output.find(c.says), std::string::npos)
        << "validate " << c.arguments << ": expected [" << c.says << "] in " << Describe(run);
  }
}

// For a debugger: every check in cvhost's own process, and the first fault ends the run with
// the host's fault line, the check under way in error and the rest skipped, as validate's own
// run ends.
TEST(CvhostValidate, RunsEveryCheckInItsOwnProcessWhenAsked) {
  const ValidateRun correct = Validate("--in-process --seed 3 " + Quoted(ECHO_CVX));
  EXPECT_EQ(correct.process.exitCode, 0u) << Describe(correct);
  EXPECT_EQ(correct.order, CheckNames());
  EXPECT_NE(correct.seedLine.find("every check in this process"), std::string::npos)
      << correct.seedLine;
  const ValidateRun faulty =
      Validate("--in-process --seed 3 " + Quoted(FaultyEcho("crash-on-one-parameter")));
  EXPECT_EQ(faulty.process.exitCode, 8u) << Describe(faulty);
  EXPECT_NE(faulty.process.output.find("cvhost: plug-in fault: access violation: write at "
                                       "0x00000000"),
            std::string::npos)
      << Describe(faulty);
  EXPECT_EQ(faulty.order, CheckNames()) << "every check reported";
  bool after = false;
  for (const std::string& name : faulty.order) {
    const Line& line = faulty.lines.at(name);
    const std::string expected = name == "memory-bounds" ? "ERROR" : after ? "skip" : "pass";
    EXPECT_EQ(line.verdict, expected) << name << ": " << line.message;
    if (after) {
      EXPECT_EQ(line.message,
                "not run: the run ended in memory-bounds (--in-process ends it at the first fault)")
          << name;
    }
    after = after || name == "memory-bounds";
  }
  EXPECT_EQ(faulty.lines.count("memory-bounds")
                ? faulty.lines.at("memory-bounds").message.substr(0, 42)
                : "",
            "plug-in fault: access violation: write at ");
  // A fault of a thread that a call started ends the run too, once the host's thread has taken
  // it, with the summary and the report.
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string json =
      std::string(temp) + "kvhush-in-process-" + std::to_string(GetCurrentProcessId()) + ".json";
  const ValidateRun thread =
      Validate("--in-process --seed 3 --level quick --only memory-bounds,answer-written --json " +
               Quoted(json) + " " + Quoted(FaultyEcho("late-thread-writer")));
  const std::string report = ReadWholeFile(json);
  DeleteFileA(json.c_str());
  EXPECT_EQ(thread.process.exitCode, 8u) << Describe(thread);
  const Line found =
      thread.lines.count("memory-bounds") ? thread.lines.at("memory-bounds") : Line();
  EXPECT_EQ(found.verdict, "FAIL") << Describe(thread);
  EXPECT_NE(found.message.find(", by a thread that the plug-in started during the call of "),
            std::string::npos)
      << Describe(thread);
  EXPECT_EQ(thread.lines.count("answer-written") ? thread.lines.at("answer-written").verdict : "",
            "skip")
      << Describe(thread);
  EXPECT_EQ(thread.summary.substr(0, thread.summary.find(" (")),
            "2 checks: 0 passed, 1 failed, 0 errors, 0 warned, 1 skipped")
      << Describe(thread);
  EXPECT_NE(report.find("\"exitCode\": 8,"), std::string::npos) << report;
  // A finding that is no fault is printed with a proven line, as in a run of processes: the
  // warning counts every answer of the function, which no narrower repeat gives.
  RepeatShell();
  const ValidateRun widened = Validate("--in-process --seed 3 --only answer-terminator " +
                                       Quoted(FaultyEcho("memory-error-32-bits")));
  EXPECT_EQ(widened.process.exitCode, 0u) << Describe(widened);
  ExpectRepeatsRepeat("--in-process", widened, {"answer-terminator"});
  // A call that leaves the registers or the stack wrong is a check's failure, not a crash of
  // cvhost: the host's own registers and stack come back whatever the plug-in did.
  for (const char* fault :
       {"pops-two-arguments", "c-calling-convention", "ebx-changed", "esi-changed", "edi-changed",
        "ebp-changed", "direction-flag-set", "x87-stack-left"}) {
    const ValidateRun run =
        Validate(std::string("--in-process --seed 3 ") + Quoted(FaultyEcho(fault)));
    EXPECT_EQ(run.process.exitCode, 8u) << fault << ": " << Describe(run);
    EXPECT_EQ(run.order, CheckNames()) << fault << ": every check reported";
    const std::string failing =
        std::string(fault) == "x87-stack-left" ? "float-state" : "calling-convention";
    EXPECT_EQ(run.lines.count(failing) ? run.lines.at(failing).verdict : "", "FAIL") << fault;
  }
}

// In cvhost's own process, where every check's calls share one process with the plug-in, each
// check finds the process as cvhost had it: what the plug-in left changed in the checks before
// does not hide it from process-state, which tells it as it does in a process of its own.
TEST(CvhostValidate, SeesTheProcessLeftChangedInItsOwnProcessToo) {
  for (const char* fault :
       {"folder-at-load", "folder-in-init", "folder-at-unload", "error-mode-left", "priority-left",
        "priority-class-left", "filter-left", "path-changed", "variable-added", "variable-removed",
        "standard-output-closed"}) {
    // At the quick level, whose checks are the standard level's, with fewer calls.
    const ValidateRun own =
        Validate("--seed 3 --level quick --only process-state " + Quoted(FaultyEcho(fault)));
    const ValidateRun shared =
        Validate("--in-process --seed 3 --level quick " + Quoted(FaultyEcho(fault)));
    const Line expected = own.lines.count("process-state") ? own.lines.at("process-state") : Line();
    const Line got =
        shared.lines.count("process-state") ? shared.lines.at("process-state") : Line();
    EXPECT_NE(expected.verdict, "pass") << fault << ": " << Describe(own);
    EXPECT_EQ(got.verdict, expected.verdict) << fault << ": " << Describe(shared);
    EXPECT_EQ(got.message.substr(0, 30), expected.message.substr(0, 30)) << fault;
    EXPECT_EQ(shared.order, ListedChecks("quick")) << fault << ": every check reported";
  }
}

// A plug-in that closes or replaces the process's standard output or error in every call warns
// in process-state, and cvhost's own lines and summary come through whole, in its own process
// too, where the plug-in's calls reach the very handles cvhost was given.
TEST(CvhostValidate, KeepsItsOwnOutputWhateverThePluginDoesToTheStandardHandles) {
  for (const char* fault : {"standard-output-closed", "standard-error-replaced"}) {
    for (const char* mode : {"", "--in-process "}) {
      const std::string what = std::string(mode) + fault;
      // At the quick level, whose checks are the standard level's, with fewer calls.
      const ValidateRun run =
          Validate(std::string(mode) + "--seed 3 --level quick " + Quoted(FaultyEcho(fault)));
      EXPECT_EQ(run.process.exitCode, 0u) << what << ": " << Describe(run);
      EXPECT_EQ(run.order, ListedChecks("quick")) << what << ": every check reported";
      EXPECT_EQ(run.lines.count("process-state") ? run.lines.at("process-state").verdict : "",
                "warn")
          << what;
      const size_t checks = ListedChecks("quick").size();
      EXPECT_EQ(run.summary.substr(0, run.summary.find(" passed")),
                std::to_string(checks) + " checks: " + std::to_string(checks - 1))
          << what;
    }
  }
}

}  // namespace
