// cvhost validate as a plug-in author meets it: correct plug-ins pass every check, whatever the
// seed; each copy of the echo fixture with one fault fails exactly the checks named for that
// fault, with a message that says what was broken, and every other check is still reported;
// seeds repeat runs; filters, parameters of one's own, usage errors; one process for a debugger.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::vector<std::string> kCheckNames = {
    "file-format",       "entry-point",     "registration-strings", "function-names",
    "init-reply",        "init-repeat",     "init-block",           "memory-bounds",
    "answer-written",    "failed-resize",   "resize-moves",         "size-query-moves",
    "new-block",         "block-unchanged", "calling-convention",   "unknown-index",
    "unknown-call-kinds"};
// The checks that call the registered functions.
const std::set<std::string> kCallChecks = {"memory-bounds",   "answer-written",    "failed-resize",
                                           "resize-moves",    "size-query-moves",  "new-block",
                                           "block-unchanged", "calling-convention"};

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string FaultyEcho(const std::string& fault) {
  return std::string(ECHO_FAULTS_FOLDER) + "/echo-" + fault + ".CVX";
}

struct Line {
  std::string verdict;  // pass, FAIL or skip
  std::string message;
};

struct ValidateRun {
  ProcessResult process;
  std::vector<std::string> order;  // the checks in the order they were reported
  std::map<std::string, Line> lines;
  std::string summary;
  std::string seedLine;
};

ValidateRun Validate(const std::string& arguments) {
  ValidateRun run;
  run.process = RunProcess(CVHOST_EXE, "cvhost validate " + arguments, 600000);
  std::istringstream lines(run.process.output);
  for (std::string line; std::getline(lines, line);) {
    const std::string verdict = line.substr(0, 4);
    if ((verdict == "pass" || verdict == "FAIL" || verdict == "skip") && line.size() > 6) {
      const size_t colon = line.find(": ", 6);
      const std::string name = line.substr(6, colon == std::string::npos ? colon : colon - 6);
      run.order.push_back(name);
      run.lines[name] = {verdict, colon == std::string::npos ? "" : line.substr(colon + 2)};
    } else if (line.find(" checks: ") != std::string::npos) {
      run.summary = line;
    } else if (line.compare(0, 16, "cvhost validate ") == 0) {
      run.seedLine = line;
    }
  }
  return run;
}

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

TEST(CvhostValidate, ListsEveryCheckWithWhatItChecks) {
  const ProcessResult list = RunProcess(CVHOST_EXE, "cvhost validate --list");
  ASSERT_EQ(list.exitCode, 0u) << list.output;
  std::vector<std::string> names;
  std::istringstream lines(list.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t gap = line.find("  ");
    ASSERT_NE(gap, std::string::npos) << "a line without a description: [" << line << "]";
    EXPECT_GT(line.find_first_not_of(' ', gap), gap) << line;
    names.push_back(line.substr(0, gap));
  }
  EXPECT_EQ(names, kCheckNames);
}

struct CorrectCase {
  const char* what;
  const char* plugin;
  const char* seed;     // as given
  const char* printed;  // as the run prints it
};

void PrintTo(const CorrectCase& c, std::ostream* out) { *out << c.what; }

class CorrectPluginTest : public ::testing::TestWithParam<CorrectCase> {};

// A validator that flags a correct plug-in is as broken as one that passes a faulty one.
TEST_P(CorrectPluginTest, PassesEveryCheck) {
  const CorrectCase& c = GetParam();
  const ValidateRun run = Validate(std::string("--seed ") + c.seed + " " + Quoted(c.plugin));
  EXPECT_EQ(run.process.exitCode, 0u) << c.what << ": " << Describe(run);
  EXPECT_EQ(run.order, kCheckNames) << c.what << ": the checks reported";
  for (const auto& [name, line] : run.lines) {
    EXPECT_EQ(line.verdict, "pass") << c.what << ", " << name << ": " << line.message;
  }
  EXPECT_EQ(run.summary.substr(0, run.summary.find(" (")),
            "17 checks: 17 passed, 0 failed, 0 skipped")
      << c.what;
  EXPECT_NE(run.seedLine.find(std::string("seed ") + c.printed + " (--seed " + c.printed +
                              " repeats this run)"),
            std::string::npos)
      << c.what << ": " << run.seedLine;
  EXPECT_TRUE(run.process.leftRunning.empty())
      << c.what << ": left running: " << Listed(run.process.leftRunning);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, CorrectPluginTest,
    ::testing::Values(CorrectCase{"kvhush, seed 1", KVHUSH_CVX, "1", "1"},
                      CorrectCase{"kvhush, seed 20011313", KVHUSH_CVX, "20011313", "20011313"},
                      CorrectCase{"kvhush, seed 0xFFFFFFFFFFFF", KVHUSH_CVX, "0xFFFFFFFFFFFF",
                                  "281474976710655"},
                      CorrectCase{"echo, seed 1", ECHO_CVX, "1", "1"},
                      CorrectCase{"echo, seed 2", ECHO_CVX, "2", "2"},
                      CorrectCase{"echo, seed 987654321", ECHO_CVX, "987654321", "987654321"}),
    [](const ::testing::TestParamInfo<CorrectCase>& info) {
      std::string name = info.param.what;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

struct FaultCase {
  const char* fault;
  const char* options;
  DWORD exitCode;
  std::set<std::string> failing;
  const char* says;  // in the message of every failing check
  std::set<std::string> skipped;
  std::vector<std::string> reported = kCheckNames;  // what the options select, in order
};

std::set<std::string> Except(std::set<std::string> names, const std::string& left) {
  names.erase(left);
  return names;
}

std::set<std::string> AllBut(const std::set<std::string>& these) {
  std::set<std::string> rest(kCheckNames.begin(), kCheckNames.end());
  for (const std::string& name : these) rest.erase(name);
  return rest;
}

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.fault; }

class FaultyCopyTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultyCopyTest, FailsExactlyItsChecks) {
  const FaultCase& c = GetParam();
  const ValidateRun run =
      Validate(std::string("--seed 5 ") + c.options + " " + Quoted(FaultyEcho(c.fault)));
  EXPECT_EQ(run.process.exitCode, c.exitCode) << c.fault << ": " << Describe(run);
  EXPECT_EQ(run.order, c.reported) << c.fault << ": every check reported, in order";
  std::set<std::string> failing, skipped;
  for (const auto& [name, line] : run.lines) {
    if (line.verdict == "FAIL") failing.insert(name);
    if (line.verdict == "skip") skipped.insert(name);
  }
  EXPECT_EQ(failing, c.failing) << c.fault << ": the checks that failed";
  EXPECT_EQ(skipped, c.skipped) << c.fault << ": the checks that were skipped";
  for (const std::string& name : c.failing) {
    const std::string& message = run.lines.count(name) ? run.lines.at(name).message : "";
    EXPECT_NE(message.find(c.says), std::string::npos)
        << c.fault << ", " << name << ": expected the message to say [" << c.says << "], got ["
        << message << "]";
    if (kCallChecks.count(name) != 0 && name != "calling-convention") {
      EXPECT_NE(message.find("repeat with: cvhost call "), std::string::npos)
          << c.fault << ", " << name << ": no way to repeat the call in [" << message << "]";
    }
  }
  EXPECT_TRUE(run.process.leftRunning.empty())
      << c.fault << ": left running: " << Listed(run.process.leftRunning);
}

const std::set<std::string> kNone;

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultyCopyTest,
    ::testing::Values(
        FaultCase{"read-past-parameter", "", 8, kCallChecks, "past the end of handle #1", kNone},
        FaultCase{"data-before-size",
                  "",
                  8,
                  {"size-query-moves"},
                  "in the old place of handle #1, which handleSize has moved",
                  kNone},
        FaultCase{"pointer-across-resize", "", 8, Except(kCallChecks, "failed-resize"),
                  "in the old place of handle #2, which a resize has moved", kNone},
        FaultCase{"write-after-failed-resize",
                  "",
                  8,
                  {"failed-resize"},
                  "wrote into the answer (handle #2) after its resize failed and memoryError "
                  "answered -108",
                  kNone},
        FaultCase{"terminator", "", 8, Except(kCallChecks, "failed-resize"), "write at 0x", kNone},
        FaultCase{"memory-error-32-bits",
                  "",
                  8,
                  {"answer-written"},
                  "memoryError's code is its answer's low 16 bits only",
                  kNone},
        FaultCase{"block-byte-changed",
                  "",
                  8,
                  {"block-unchanged"},
                  "changed byte 30 of the call block",
                  kNone},
        FaultCase{"init-writes-a-field",
                  "",
                  8,
                  {"init-block"},
                  "CallInit changed byte 12 of the call block",
                  kNone},
        FaultCase{"ebx-changed",
                  "",
                  8,
                  {"calling-convention"},
                  "changed EBX from 0xb0b0b0b1 to 0x00000000",
                  kNone},
        FaultCase{"direction-flag-set",
                  "",
                  8,
                  {"calling-convention"},
                  "returned with the direction flag set",
                  kNone},
        FaultCase{"c-calling-convention",
                  "",
                  8,
                  {"calling-convention"},
                  "returned without removing its argument from the stack",
                  kNone},
        FaultCase{"crash-on-one-parameter", "", 8, kCallChecks,
                  "access violation: write at 0x00000000", kNone},
        FaultCase{"hang-on-one-parameter",
                  // Only the checks that hang: the one-second limit would cut a correct check
                  // too on a busy machine, as a hang cuts every check whatever the limit.
                  "--timeout 1 --only memory-bounds,answer-written,failed-resize,resize-moves,"
                  "size-query-moves,new-block,block-unchanged,calling-convention",
                  8,
                  kCallChecks,
                  "did not return within 1 s, in the call of function 0 \"Echo-Text\" with the "
                  "parameter \"250\"",
                  kNone,
                  {"memory-bounds", "answer-written", "failed-resize", "resize-moves",
                   "size-query-moves", "new-block", "block-unchanged", "calling-convention"}},
        FaultCase{"unknown-index",
                  "",
                  8,
                  {"unknown-index"},
                  "in a call of function 2, beyond the 2 the plug-in registers",
                  kNone},
        FaultCase{"exit-on-exit", "--param exit", 8, kCallChecks,
                  "called ExitProcess (exit code 5), which ends the host", kNone},
        FaultCase{"no-init-reply",
                  "",
                  8,
                  {"init-reply", "init-repeat"},
                  "no reply",
                  AllBut({"file-format", "entry-point", "registration-strings", "function-names",
                          "init-reply", "init-repeat", "init-block"})},
        FaultCase{"unknown-call-kind",
                  "",
                  8,
                  {"unknown-call-kinds"},
                  "in a call of kind 6, which the host does not define",
                  kNone},
        FaultCase{"init-reply-changes",
                  "",
                  8,
                  {"init-repeat"},
                  "with 4 the first time and with -1 the second",
                  kNone},
        FaultCase{"no-description",
                  "",
                  8,
                  {"registration-strings"},
                  "string 129 (its description) is missing or empty",
                  kNone},
        FaultCase{"duplicate-names",
                  "",
                  8,
                  {"function-names"},
                  "functions 0 and 1 are both named \"Echo-Text\" (strings 144 and 145)",
                  kNone},
        FaultCase{"name-after-a-gap",
                  "",
                  8,
                  {"function-names"},
                  "string 147 holds the name \"Echo-Later\", but string 146 before it is empty",
                  kNone},
        FaultCase{"decorated",
                  "",
                  4,
                  {"entry-point"},
                  "exports \"CVExternCallProc@4\" but no CVExternCallProc",
                  AllBut({"file-format", "entry-point"})}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.fault;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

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

TEST(CvhostValidate, RunsTheChecksAndFunctionsItIsAskedFor) {
  const std::string crash = Quoted(FaultyEcho("crash-on-one-parameter"));
  struct Case {
    std::string arguments;
    DWORD exitCode;
    std::vector<std::string> reported;
  };
  std::vector<std::string> allButCalls;
  std::string callList;
  for (const std::string& name : kCheckNames) {
    if (kCallChecks.count(name) == 0) allButCalls.push_back(name);
  }
  for (const std::string& name : kCallChecks) callList += (callList.empty() ? "" : ",") + name;
  const Case cases[] = {
      {"--only memory-bounds,init-reply " + crash, 8, {"init-reply", "memory-bounds"}},
      {"--only memory-bounds --only unknown-index " + crash, 8, {"memory-bounds", "unknown-index"}},
      {"--skip " + callList + " " + crash, 0, allButCalls},
      // The crash is in Echo-Text.
      {"--functions Echo-Wait " + crash, 0, kCheckNames},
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
      {"--list " + echo, 2, "validate --list takes nothing else"},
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
// the host's fault line.
TEST(CvhostValidate, RunsEveryCheckInItsOwnProcessWhenAsked) {
  const ValidateRun correct = Validate("--in-process --seed 3 " + Quoted(ECHO_CVX));
  EXPECT_EQ(correct.process.exitCode, 0u) << Describe(correct);
  EXPECT_EQ(correct.order, kCheckNames);
  EXPECT_NE(correct.seedLine.find("every check in this process"), std::string::npos)
      << correct.seedLine;
  const ValidateRun faulty =
      Validate("--in-process --seed 3 " + Quoted(FaultyEcho("crash-on-one-parameter")));
  EXPECT_EQ(faulty.process.exitCode, 7u) << Describe(faulty);
  EXPECT_NE(faulty.process.output.find("cvhost: plug-in fault: access violation: write at "
                                       "0x00000000"),
            std::string::npos)
      << Describe(faulty);
  EXPECT_EQ(faulty.order.back(), "init-block") << "the checks before the fault's";
}

}  // namespace
