// validate's search for a smaller parameter that fails the same way, through real processes. The
// copy of the echo fixture crashes when its parameter holds the bytes 0xC3 0x28 anywhere: by one
// instruction when the parameter has 4 bytes or more, by another when it is shorter, so that a
// smaller parameter can crash in another way. Each run must find what the search itself finds
// with that rule in place of the plug-in (checks/shrink.h, the model here): the same smallest
// parameter in the same number of tries, whatever --jobs; and say what ended the search.
#include <gtest/gtest.h>
#include <windows.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "checks/parameters.h"
#include "checks/shrink.h"
#include "test_support.h"

namespace {

const std::string kPair = "\xC3\x28";

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string Copy(const std::string& fault) {
  return std::string(ECHO_FAULTS_FOLDER) + "/echo-" + fault + ".CVX";
}

// The copy's rule: what makes it crash by the instruction of a parameter of 4 bytes or more.
bool CrashesLong(const std::string& bytes) {
  return bytes.size() >= 4 && bytes.find(kPair) != std::string::npos;
}

// 64 KiB of random bytes from a seed of the test's, which hold the two bytes at offset 40000
// alone: anywhere else, the first of them has had its top bit flipped.
std::string RandomWithThePair() {
  std::mt19937_64 random(20240607);
  std::string bytes(65536, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (size_t at; (at = bytes.find(kPair)) != std::string::npos;) bytes[at] ^= '\x80';
  bytes.replace(40000, kPair.size(), kPair);
  return bytes;
}

// What the search comes to with the rule in place of the plug-in, in at most tries tries.
cvhost::ShrinkOutcome Model(const std::string& failing, uint32_t tries,
                            const std::function<bool(const std::string&)>& crashes) {
  double clock = 0;
  return cvhost::Shrink(failing, tries, 1e9, crashes, [&] { return clock; });
}

struct Finding {
  std::string verdict;  // "ERROR", "FAIL", ... or "" when the check has no line
  std::string message;
  std::string repeat;  // its repeat line
};

struct ValidateRun {
  ProcessResult process;
  std::string Describe() const {
    return "exit code " + std::to_string(process.exitCode) +
           (process.finished ? "" : " (did not end)") + ", output:\n" + process.output;
  }
  Finding Of(const std::string& check) const {
    std::istringstream lines(process.output);
    for (std::string line; std::getline(lines, line);) {
      const size_t gap = line.find("  ");
      if (gap == std::string::npos || line.compare(gap + 2, check.size() + 2, check + ": ") != 0) {
        continue;
      }
      Finding finding{line.substr(0, gap), line.substr(gap + 4 + check.size()), ""};
      const size_t repeat = finding.message.find("; repeat with: ");
      if (repeat != std::string::npos) finding.repeat = finding.message.substr(repeat + 15);
      return finding;
    }
    return {};
  }
};

ValidateRun Validate(const std::string& arguments) {
  return {RunProcess(CVHOST_EXE, "cvhost validate " + arguments, 300000)};
}

// A folder of the test's own, and what it wrote there, gone on every path.
class CvhostShrink : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::string(temp) + "kvhush-shrink-" + test->name() + "-" +
              std::to_string(GetCurrentProcessId()) + "\\";
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr)) << folder_;
    big_ = Write("random.bin", RandomWithThePair());
  }
  void TearDown() override {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder_ + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileA((folder_ + found.cFileName).c_str());
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
    RemoveDirectoryA(folder_.c_str());
    for (const char* name : {"ECHO_CRASH_DELAY_MS", "ECHO_CRASH_COUNT", "ECHO_CRASH_MOST"}) {
      SetEnvironmentVariableA(name, nullptr);
    }
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = folder_ + name;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    EXPECT_EQ(written, bytes.size()) << path;
    return path;
  }
  // The number that a run of the quick level and seed 1 gives its one parameter of --param-file.
  static std::string OwnNumber() {
    cvhost::ValidateOptions options;
    options.level = cvhost::Level::Quick;
    options.seed = 1;
    options.userParameters = {"x"};
    options.userParameterFiles = {"x"};
    return std::to_string(cvhost::ParameterCount(options));
  }
  // The folder as --save-params takes it: quoted, without the backslash at its end, which would
  // escape the quote.
  std::string SaveFolder() const { return Quoted(folder_.substr(0, folder_.size() - 1)); }
  std::string folder_;
  std::string big_;  // RandomWithThePair's bytes, in a file
};

// The tracker's case: two bytes somewhere in 64 KiB of random bytes, reported with the 4 bytes
// that crash by the same instruction (not the 2 that crash by the other), saved, and a repeat
// line that carries them and, pasted, gives the same again.
TEST_F(CvhostShrink, FindsTheFewBytesThatFailTheSameWayInAParameterOf64KiB) {
  // None of the run's own parameters holds the two bytes: the finding is in the file's.
  cvhost::ValidateOptions options;
  options.level = cvhost::Level::Quick;
  options.seed = 1;
  for (const cvhost::Parameter& parameter : cvhost::ValidationParameters(options)) {
    ASSERT_EQ(parameter.bytes.find(kPair), std::string::npos) << parameter.label;
  }
  const std::string plugin = Copy("crash-on-two-bytes");
  const cvhost::ShrinkOutcome model = Model(RandomWithThePair(), 128, CrashesLong);
  ASSERT_EQ(model.smallest, std::string(2, '\0') + kPair);
  ASSERT_EQ(model.end, cvhost::ShrinkOutcome::End::Done);
  const ValidateRun run =
      Validate("--seed 1 --level quick --jobs 1 --only memory-bounds --param-file " + Quoted(big_) +
               " --save-params " + SaveFolder() + " " + plugin);
  ASSERT_EQ(run.process.exitCode, 8u) << run.Describe();
  const Finding found = run.Of("memory-bounds");
  EXPECT_EQ(found.verdict, "ERROR") << run.Describe();
  const std::string smallest = folder_ + "memory-bounds-1-" + OwnNumber() + "-smallest.bin";
  EXPECT_NE(found.message.find("; in the call of function 0 \"Echo-Text\" with your parameter 1 "
                               "(65536 bytes), on a plain host"),
            std::string::npos)
      << found.message;
  EXPECT_NE(
      found.message.find("; the smallest parameter found to fail the same way in " +
                         std::to_string(model.tries) +
                         " tries: the parameter \"\\x00\\x00\\xC3(\" (4 bytes), saved to " +
                         smallest + ", the one it was made from in " + big_ + "; repeat with: "),
      std::string::npos)
      << found.message;
  EXPECT_EQ(found.repeat,
            "cvhost call --check memory-bounds --seed 1 --level quick --param-hex 0000c328 " +
                plugin + " Echo-Text");
  EXPECT_EQ(ReadWholeFile(smallest), model.smallest);
  // Pasted, the line gives the fault by the same instruction, and names itself again.
  const size_t place = found.message.find("(in the plug-in's image at offset ");
  ASSERT_NE(place, std::string::npos) << found.message;
  const std::string instruction =
      found.message.substr(place, found.message.find(')', place) - place);
  const ProcessResult again = RunProcess(CVHOST_EXE, found.repeat, 60000);
  EXPECT_EQ(again.exitCode, 8u) << again.output;
  EXPECT_NE(again.output.find("ERROR  memory-bounds: plug-in fault: access violation: write at "
                              "0x00000000 (outside the plug-in's image), by the instruction at "),
            std::string::npos)
      << again.output;
  EXPECT_NE(again.output.find(instruction + "); in the call of function 0 \"Echo-Text\" with "
                                            "your parameter \"\\x00\\x00\\xC3(\" (4 bytes)"),
            std::string::npos)
      << again.output;
  EXPECT_NE(again.output.find("; repeat with: " + found.repeat + "\n"), std::string::npos)
      << again.output;
  EXPECT_EQ(again.output.find("smalle"), std::string::npos) << "a repeat looks for nothing smaller";
}

// Two checks searching at once find what the search finds when the bound on tries ends it, each
// alone: the bound decides, not the order the processes end in. A smallest parameter of more
// than 100 bytes that was not saved goes without a line of its own. The run prints the second
// check's finding as the same fault as the first's; its report on standard output (--json -,
// which saves nothing) holds both whole.
TEST_F(CvhostShrink, StopsAtItsBoundOnTriesAndFindsTheSameWhateverTheJobs) {
  const std::string plugin = Copy("crash-on-two-bytes");
  const cvhost::ShrinkOutcome model = Model(RandomWithThePair(), 20, CrashesLong);
  ASSERT_EQ(model.end, cvhost::ShrinkOutcome::End::Tries);
  ASSERT_GT(model.smallest.size(), 100u);
  const ValidateRun run = Validate(
      "--seed 1 --level quick --jobs 2 --only memory-bounds,resize-moves --shrink-tries 20 "
      "--json - --param-file " +
      Quoted(big_) + " " + plugin);
  ASSERT_EQ(run.process.exitCode, 8u) << run.Describe();
  for (const std::string check : {"memory-bounds", "resize-moves"}) {
    // The check's object in the report, its message and repeat line without a quote or a
    // backslash, which the report would escape.
    const size_t at = run.process.output.find("\"" + check + "\", \"description\"");
    ASSERT_NE(at, std::string::npos) << check << ": " << run.Describe();
    const std::string report = run.process.output.substr(at, run.process.output.find('}', at) - at);
    EXPECT_NE(report.find("; the smallest parameter found to fail the same way in 20 tries, the "
                          "most that --shrink-tries allows, with more left to try: the smallest "
                          "parameter (" +
                          std::to_string(model.smallest.size()) +
                          " bytes), which no command line carries as it is (with --save-params "
                          "DIR, a line names the file it is saved to)\", "),
              std::string::npos)
        << check << ": " << report;
    EXPECT_NE(report.find("\"repeat\": \"cvhost call --check " + check +
                          " --seed 1 --level quick --param-file "),
              std::string::npos)
        << check << ": " << report;
  }
}

// --no-shrink reports the parameter as it was, with its own line.
TEST_F(CvhostShrink, LooksForNoSmallerParameterWhenToldNotTo) {
  const std::string plugin = Copy("crash-on-two-bytes");
  const ValidateRun run = Validate(
      "--seed 1 --level quick --only memory-bounds --no-shrink "
      "--param-file " +
      Quoted(big_) + " " + plugin);
  ASSERT_EQ(run.process.exitCode, 8u) << run.Describe();
  const Finding found = run.Of("memory-bounds");
  EXPECT_EQ(found.verdict, "ERROR") << run.Describe();
  EXPECT_EQ(found.message.find("smallest"), std::string::npos) << found.message;
  EXPECT_EQ(found.message.find("smaller"), std::string::npos) << found.message;
  EXPECT_NE(found.message.find(" (65536 bytes), on a plain host (handle #1 is the parameter, #2 "
                               "the answer); repeat with: cvhost call --check memory-bounds "
                               "--seed 1 --level quick --param-file "),
            std::string::npos)
      << found.message;
}

// A generated parameter: the one it was and the smallest are both saved, each with its bytes.
TEST_F(CvhostShrink, SavesTheParameterAndTheSmallestOfAGeneratedOne) {
  // The copy crashes on parameters of 2 to 255 bytes that hold a byte above 0x7F: of the quick
  // level's, only a random one can.
  const auto crashes = [](const std::string& bytes) {
    if (bytes.size() < 2 || bytes.size() > 255) return false;
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
  };
  cvhost::ValidateOptions options;
  options.level = cvhost::Level::Quick;
  options.seed = 7;
  cvhost::Parameter failing;
  for (const cvhost::Parameter& parameter : cvhost::ValidationParameters(options)) {
    if (crashes(parameter.bytes)) {
      failing = parameter;
      break;
    }
  }
  ASSERT_NE(failing.number, 0u) << "no parameter of seed 7 makes the copy crash";
  const cvhost::ShrinkOutcome model = Model(failing.bytes, 4, crashes);
  ASSERT_LT(model.smallest.size(), failing.bytes.size());
  const ValidateRun run = Validate(
      "--seed 7 --level quick --only memory-bounds --shrink-tries 4 "
      "--save-params " +
      SaveFolder() + " " + Copy("crash-on-binary-text"));
  ASSERT_EQ(run.process.exitCode, 8u) << run.Describe();
  const Finding found = run.Of("memory-bounds");
  const std::string name = folder_ + "memory-bounds-7-" + std::to_string(failing.number);
  EXPECT_NE(found.message.find("with " + failing.label + ", on a plain host"), std::string::npos)
      << found.message;
  EXPECT_NE(found.message.find("in 4 tries, the most that --shrink-tries allows, with more left "
                               "to try: " +
                               cvhost::SmallestParameter(model.smallest).label + ", saved to " +
                               name + "-smallest.bin, the one it was made from in " + name +
                               ".bin; repeat with: "),
            std::string::npos)
      << found.message;
  EXPECT_EQ(ReadWholeFile(name + ".bin"), failing.bytes);
  EXPECT_EQ(ReadWholeFile(name + "-smallest.bin"), model.smallest);
}

// The bound on time ends a search that would take longer, with a note, and ends the try under
// way then, which it does not count. Here a call that crashes first waits 4 s of real time: the
// search's first try, the first half of the parameter, passes at once; its second, three
// quarters, which crash, is ended when the search's 2 s have passed.
TEST_F(CvhostShrink, StopsWhenItsTimeHasPassedAndSaysSo) {
  SetEnvironmentVariableA("ECHO_CRASH_DELAY_MS", "4000");
  const ValidateRun run = Validate(
      "--seed 1 --level quick --only memory-bounds --shrink-time 2 "
      "--param-file " +
      Quoted(big_) + " " + Copy("crash-on-two-bytes"));
  ASSERT_EQ(run.process.exitCode, 8u) << run.Describe();
  EXPECT_NE(run.Of("memory-bounds")
                .message.find("; no smaller parameter failed the same way in 1 try, when the 2 s "
                              "that --shrink-time allows had passed with more left to try (a "
                              "faster machine may find a smaller one); repeat with: "),
            std::string::npos)
      << run.Describe();
}

// The smallest parameter's line is printed only when, run, it gives the same again: here the
// copy stops crashing after the crashes of the check, its proof and the tries, so that the line
// of the smallest, run then, passes; the finding says so and keeps the line of the parameter
// that failed.
TEST_F(CvhostShrink, PrintsTheSmallestsLineOnlyWhenItRepeats) {
  const cvhost::ShrinkOutcome model = Model(RandomWithThePair(), 20, CrashesLong);
  // The search's tries that crash, by either instruction, as it makes them again.
  int crashes = 0;
  Model(RandomWithThePair(), 20, [&](const std::string& bytes) {
    crashes += bytes.find(kPair) != std::string::npos;
    return CrashesLong(bytes);
  });
  const std::string count = folder_ + "crashes.txt";
  SetEnvironmentVariableA("ECHO_CRASH_COUNT", count.c_str());
  SetEnvironmentVariableA("ECHO_CRASH_MOST", std::to_string(2 + crashes).c_str());
  const ValidateRun run = Validate(
      "--seed 1 --level quick --only memory-bounds --shrink-tries 20 "
      "--param-file " +
      Quoted(big_) + " --save-params " + SaveFolder() + " " + Copy("crash-on-two-bytes"));
  ASSERT_EQ(run.process.exitCode, 8u) << run.Describe();
  const Finding found = run.Of("memory-bounds");
  EXPECT_NE(found.message.find("-smallest.bin, the one it was made from in " + big_ +
                               ", whose repeat line did not give the same again (the fault "
                               "depends on timing?); repeat with: "),
            std::string::npos)
      << found.message;
  EXPECT_NE(found.repeat.find("--param-file " + Quoted(big_)), std::string::npos) << found.repeat;
  EXPECT_EQ(ReadWholeFile(count).size(), static_cast<size_t>(2 + crashes))
      << "one crash for each of the check, its proof and the tries that crashed";
  EXPECT_EQ(ReadWholeFile(folder_ + "memory-bounds-1-" + OwnNumber() + "-smallest.bin"),
            model.smallest);
}

// No search for a finding that the call alone does not give: here the copy crashes in its
// 1000th call, whatever its parameter (one of 64 KiB), and the line that gives it again is the
// call made 1000 times in a row.
TEST_F(CvhostShrink, LooksForNothingSmallerWhenTheFaultDependsOnEarlierCalls) {
  const ValidateRun run = Validate("--seed 5 --level quick --calls 20 --only memory-bounds " +
                                   Copy("crash-on-call-1000"));
  ASSERT_EQ(run.process.exitCode, 8u) << run.Describe();
  const Finding found = run.Of("memory-bounds");
  EXPECT_NE(found.message.find(" (65536 bytes), on a plain host (handle #1 is the parameter, #2 "
                               "the answer); the fault depends on earlier calls: the call alone "
                               "(20 in a row) passes, "),
            std::string::npos)
      << found.message;
  EXPECT_EQ(found.message.find("smalle"), std::string::npos) << found.message;
}

// A smallest parameter is never saved over a file the run reads: here the plug-in itself lies
// where it would go.
TEST_F(CvhostShrink, NeverSavesTheSmallestOverThePlugin) {
  const std::string plugin = Write("memory-bounds-1-" + OwnNumber() + "-smallest.bin",
                                   ReadWholeFile(Copy("crash-on-two-bytes")));
  const ValidateRun run = Validate(
      "--seed 1 --level quick --only memory-bounds --shrink-tries 2 "
      "--param-file " +
      Quoted(big_) + " --save-params " + SaveFolder() + " " + Quoted(plugin));
  ASSERT_EQ(run.process.exitCode, 8u) << run.Describe();
  EXPECT_NE(run.process.output.find("cannot save the parameters of memory-bounds's finding"),
            std::string::npos)
      << run.Describe();
  EXPECT_TRUE(ReadWholeFile(plugin) == ReadWholeFile(Copy("crash-on-two-bytes")))
      << "the plug-in file changed";
}

}  // namespace
