// cvhost fuzz through real processes. Each one-fault copy of the echo fixture here has a fault
// that no parameter validate generates at the quick level brings out (validate at the same seed
// and level passes it: the generated set alone cannot find it), and that a search finds within
// a few batches: a crash on the bytes 0xC3 0x28 anywhere, a write one byte past the answer for a
// parameter of 1000 to 1100 bytes only, a crash on the third call in a row with a long parameter.
// Each must be found at a fixed seed within a bounded number of runs, reported as validate
// reports it (shrunk, where validate shrinks) and saved into the corpus folder; the same finding
// whatever --jobs; every correct plug-in runs a fixed number of runs with no finding; and a corpus
// folder is read as hostile input, its own files never written.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "json_report.h"
#include "test_support.h"

namespace {

std::string Copy(const std::string& fault) {
  return std::string(ECHO_FAULTS_FOLDER) + "/echo-" + fault + ".CVX";
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

ProcessResult Cvhost(const std::string& arguments) {
  return RunProcess(CVHOST_EXE, "cvhost " + arguments, 300000);
}

std::string Describe(const ProcessResult& run) {
  return "exit code " + std::to_string(run.exitCode) + (run.finished ? "" : " (did not end)") +
         ", output:\n" + run.output;
}

// The output without what depends on the machine: the times in seconds, the processes at once
// and the folder.
std::string WithoutTimes(const std::string& output, const std::string& folder) {
  std::string text = std::regex_replace(output, std::regex("[0-9]+\\.[0-9] s"), "# s");
  text = std::regex_replace(text, std::regex("\\([0-9]+ at once\\)"), "(# at once)");
  for (size_t at; (at = text.find(folder)) != std::string::npos;)
    text.replace(at, folder.size(), "DIR\\");
  return text;
}

// A folder of the test's own, gone with all it holds on every path.
class CvhostFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test->name();
    std::replace(name.begin(), name.end(), '/', '-');
    folder_ = std::string(temp) + "kvhush-fuzz-" + name + "-" +
              std::to_string(GetCurrentProcessId()) + "\\";
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr)) << folder_;
  }
  void TearDown() override { Remove(folder_); }
  static void Remove(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          Remove(folder + name + "\\");
        } else {
          DeleteFileA((folder + name).c_str());
        }
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
    RemoveDirectoryA(folder.c_str());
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
  // Every file in a folder of the test's, by name, with its bytes.
  std::map<std::string, std::string> Files(const std::string& folder) const {
    std::map<std::string, std::string> files;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return files;
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        files[found.cFileName] = ReadWholeFile(folder + found.cFileName);
      }
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return files;
  }
  std::string folder_;
};

// The line of a check's verdict in a run's output ("FAIL  memory-bounds: ..."), "" for none.
std::string LineOf(const std::string& output, const std::string& check) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const size_t gap = line.find("  ");
    if (gap != std::string::npos && line.compare(gap + 2, check.size() + 1, check + ":") == 0) {
      return line;
    }
  }
  return "";
}

struct SearchCase {
  const char* fault;
  const char* verdict;  // of the line: "FAIL" or "ERROR"
  // What the line must say: the shrunk parameter, or that the fault depends on earlier calls.
  const char* says;
  // What the saved input must hold.
  bool (*holds)(const std::string& input);
};

const SearchCase kSearchCases[] = {
    {"crash-on-two-bytes", "ERROR", "tries: the parameter \"\\x00\\x00\\xC3(\" (4 bytes)",
     [](const std::string& input) { return input.find("\xC3\x28") != std::string::npos; }},
    {"write-past-answer-in-range", "FAIL", "tries: the smallest parameter (1000 bytes)",
     [](const std::string& input) { return input.size() >= 1000 && input.size() <= 1100; }},
    {"crash-on-third-long-call", "ERROR",
     "the fault depends on earlier calls: the call alone passes",
     [](const std::string& input) { return input.size() >= 300 && input.size() <= 60000; }},
};

void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.fault; }

class CvhostFuzzFinds : public CvhostFuzz, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(CvhostFuzzFinds, WhatOnlyASearchFindsWithinBoundedRunsShrunkAndSaved) {
  const SearchCase& c = GetParam();
  const std::string plugin = Quoted(Copy(c.fault));
  // The generated parameters alone do not find it.
  const ProcessResult validate =
      Cvhost("validate --seed 2 --level quick --only memory-bounds " + plugin);
  ASSERT_EQ(validate.exitCode, 0u)
      << c.fault << ": validate found it without a search: " << Describe(validate);
  // A file of the author's in the corpus, which the run reads and must leave as it is.
  Write("seed.txt", "Hello, world");
  const std::map<std::string, std::string> before = Files(folder_);
  const std::string options = "--seed 2 --level quick --only memory-bounds --runs 64 --corpus " +
                              Quoted(folder_.substr(0, folder_.size() - 1)) + " ";
  const ProcessResult fuzz = Cvhost("fuzz " + options + plugin);
  EXPECT_EQ(fuzz.exitCode, 8u) << c.fault << ": " << Describe(fuzz);
  const std::string line = LineOf(fuzz.output, "memory-bounds");
  EXPECT_EQ(line.compare(0, std::string(c.verdict).size() + 2, std::string(c.verdict) + "  "), 0)
      << c.fault << ": expected a line of " << c.verdict << ", got: " << Describe(fuzz);
  EXPECT_NE(line.find(c.says), std::string::npos)
      << c.fault << ": expected it to say [" << c.says << "], got: " << line;
  EXPECT_NE(line.find("; repeat with: cvhost call --check memory-bounds --seed 2 --level quick"),
            std::string::npos)
      << c.fault << ": " << line;
  // The input that found it, saved with the line beside it.
  std::smatch saved;
  ASSERT_TRUE(std::regex_search(fuzz.output, saved,
                                std::regex("run ([0-9]+) found it; its input is saved as "
                                           "[^\n]*\\\\(finding-[0-9a-f]{16})\\.bin")))
      << c.fault << ": " << Describe(fuzz);
  EXPECT_LE(std::stoul(saved[1].str()), 64u) << c.fault;
  std::map<std::string, std::string> after = Files(folder_);
  const std::string input = after[saved[2].str() + ".bin"];
  EXPECT_TRUE(c.holds(input)) << c.fault << ": the saved input (" << input.size()
                              << " bytes) is not one that fails";
  EXPECT_NE(after[saved[2].str() + ".txt"].find(line.substr(line.find("memory-bounds"))),
            std::string::npos)
      << c.fault << ": the saved text is [" << after[saved[2].str() + ".txt"] << "]";
  for (const auto& [name, bytes] : before) {
    EXPECT_EQ(after[name], bytes) << c.fault << ": the corpus's " << name << " was changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, CvhostFuzzFinds, ::testing::ValuesIn(kSearchCases),
                         [](const ::testing::TestParamInfo<SearchCase>& info) {
                           std::string name = info.param.fault;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The same finding, in the same words, whatever --jobs: the batches run in their order, so the
// lowest that finds something is the one reported, and each batch's checks settle in the
// registry's order. Two checks, which both find the fault, at 1 and at 4 processes at once.
TEST_F(CvhostFuzz, FindsTheSameWhateverTheJobs) {
  std::string outputs[2];
  for (int j = 0; j < 2; ++j) {
    const std::string corpus = folder_ + (j == 0 ? "one" : "four");
    const ProcessResult run =
        Cvhost("fuzz --seed 2 --level quick --only memory-bounds,float-state --runs 128 " +
               std::string(j == 0 ? "-j 1" : "-j 4") + " --corpus " + Quoted(corpus) + " " +
               Quoted(Copy("crash-on-third-long-call")));
    EXPECT_EQ(run.exitCode, 8u) << Describe(run);
    outputs[j] = WithoutTimes(run.output, corpus + "\\");
  }
  EXPECT_NE(outputs[0].find("ERROR  float-state: the same fault as memory-bounds"),
            std::string::npos)
      << outputs[0];
  EXPECT_EQ(outputs[1], outputs[0]);
}

// The correct plug-ins: the shipped one, the echo fixture and every one of the corpus, each a
// fixed number of runs through memory-bounds, which sees any access outside the handles and the
// block, with no finding. (validate's own tests run every check on them.)
TEST_F(CvhostFuzz, FindsNothingInACorrectPlugin) {
  std::vector<std::string> plugins = {KVHUSH_CVX, ECHO_CVX};
  WIN32_FIND_DATAA found;
  const std::string corpus = std::string(CORPUS_FOLDER) + "/";
  HANDLE search = FindFirstFileA((corpus + "*.CVX").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE) << corpus;
  do {
    plugins.push_back(corpus + found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  ASSERT_GE(plugins.size(), 12u);
  for (const std::string& plugin : plugins) {
    const ProcessResult run = Cvhost(
        "fuzz --seed 3 --level quick --only memory-bounds --runs 32 "
        "--corpus " +
        Quoted(folder_ + "found") + " " + Quoted(plugin));
    EXPECT_EQ(run.exitCode, 0u) << plugin << ": " << Describe(run);
    EXPECT_NE(run.output.find("fuzz: 32 runs in 1 batch, "), std::string::npos)
        << plugin << ": " << Describe(run);
  }
  EXPECT_TRUE(Files(folder_ + "found\\").empty()) << "a correct plug-in left findings";
}

// A finding in the reports: JSON that the schema holds, with the finding's check failed.
TEST_F(CvhostFuzz, ReportsAFindingAsValidateDoes) {
  const std::string json = folder_ + "report.json";
  const std::string junit = folder_ + "report.xml";
  const ProcessResult run = Cvhost(
      "fuzz --seed 1 --level quick --only memory-bounds,float-state --runs 64 "
      "--no-shrink --corpus " +
      Quoted(folder_ + "corpus") + " --json " + Quoted(json) + " --junit " + Quoted(junit) + " " +
      Quoted(Copy("write-past-answer-in-range")));
  ASSERT_EQ(run.exitCode, 8u) << Describe(run);
  EXPECT_TRUE(KeepJsonReport(json));
  const nlohmann::json report = ReadJsonReport(json);
  ASSERT_FALSE(report.is_discarded()) << ReadWholeFile(json);
  EXPECT_EQ(Field(report, "exitCode"), 8) << report.dump();
  // Both checks find the fault in the same call: the second names the first, as in validate.
  std::map<std::string, const nlohmann::json*> checks;
  for (const nlohmann::json& check : Field(report, "checks"))
    checks[TextField(check, "name")] = &check;
  ASSERT_EQ(checks.size(), 2u) << report.dump();
  EXPECT_EQ(TextField(*checks["memory-bounds"], "verdict"), "fail") << report.dump();
  EXPECT_NE(TextField(*checks["memory-bounds"], "repeat").find("cvhost call --check memory-bounds"),
            std::string::npos)
      << report.dump();
  EXPECT_EQ(TextField(*checks["float-state"], "verdict"), "fail") << report.dump();
  EXPECT_EQ(TextField(*checks["float-state"], "sameFaultAs"), "memory-bounds") << report.dump();
  // What the search tried, and the run that found it with the file of its input.
  const nlohmann::json& fuzz = Field(report, "fuzz");
  ASSERT_TRUE(fuzz.is_object()) << report.dump();
  EXPECT_EQ(Field(fuzz, "runs"), 32 * Field(fuzz, "batches").get<int>()) << fuzz.dump();
  ASSERT_EQ(Field(fuzz, "findings").size(), 1u) << fuzz.dump();
  const nlohmann::json& found = Field(fuzz, "findings")[0];
  EXPECT_LE(Field(found, "run").get<int>(), Field(fuzz, "runs").get<int>()) << fuzz.dump();
  const size_t length = ReadWholeFile(TextField(found, "file")).size();
  EXPECT_TRUE(length >= 1000 && length <= 1100) << fuzz.dump() << ": " << length << " bytes";
  const std::string xml = ReadWholeFile(junit);
  EXPECT_NE(xml.find("<testsuites name=\"cvhost fuzz\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<property name=\"fuzz-runs\" value=\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"memory-bounds\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<failure"), std::string::npos) << xml;
}

// A corpus folder as hostile input: a folder in it, a file longer than any parameter, and files
// of the author's that the run reads and never writes; one that is no folder is refused.
TEST_F(CvhostFuzz, ReadsACorpusAsHostileInputAndWritesNoneOfItsFiles) {
  const std::string corpus = folder_ + "corpus\\";
  ASSERT_TRUE(CreateDirectoryA(corpus.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((corpus + "inner").c_str(), nullptr));
  Write("corpus\\long.bin", std::string(65537, 'L'));
  Write("corpus\\mine.txt", "250");
  const std::map<std::string, std::string> before = Files(corpus);
  const ProcessResult run = Cvhost(
      "fuzz --seed 1 --level quick --only memory-bounds --runs 32 "
      "--corpus " +
      Quoted(folder_ + "corpus") + " " + Quoted(ECHO_CVX));
  EXPECT_EQ(run.exitCode, 0u) << Describe(run);
  EXPECT_NE(run.output.find("cvhost: warning: 1 file of the corpus left out: longer than 65536 "
                            "bytes"),
            std::string::npos)
      << Describe(run);
  EXPECT_EQ(Files(corpus), before);
  const std::string file = Write("plain.bin", "x");
  const ProcessResult refused =
      Cvhost("fuzz --runs 32 --corpus " + Quoted(file) + " " + Quoted(ECHO_CVX));
  EXPECT_EQ(refused.exitCode, 2u) << Describe(refused);
  EXPECT_NE(refused.output.find("is no folder"), std::string::npos) << Describe(refused);
}

// A finding is saved only into files of new names: a file there already of the name the finding
// takes (a text of the author's, made before the run) is left as it is, and the run says that it
// could not save there. The texts fuzz writes are no inputs, so the run with it finds the same.
TEST_F(CvhostFuzz, NeverReplacesAFileOfTheNameAFindingTakes) {
  const std::string corpus = folder_ + "corpus";
  const std::string options =
      "fuzz --seed 1 --level quick --only memory-bounds --runs 64 "
      "--no-shrink --corpus " +
      Quoted(corpus) + " " + Quoted(Copy("crash-on-third-long-call"));
  const ProcessResult first = Cvhost(options);
  ASSERT_EQ(first.exitCode, 8u) << Describe(first);
  std::smatch saved;
  ASSERT_TRUE(std::regex_search(first.output, saved, std::regex("(finding-[0-9a-f]{16})\\.bin")))
      << Describe(first);
  Remove(corpus + "\\");
  ASSERT_TRUE(CreateDirectoryA(corpus.c_str(), nullptr));
  const std::string mine = Write("corpus\\" + saved[1].str() + ".txt", "the author's own");
  const ProcessResult again = Cvhost(options);
  EXPECT_EQ(again.exitCode, 8u) << Describe(again);
  EXPECT_EQ(ReadWholeFile(mine), "the author's own");
  EXPECT_NE(again.output.find("cvhost: cannot save the finding's input as "), std::string::npos)
      << Describe(again);
}

// A finding ends the run; with --keep-going, only the search of the check that made it, and the
// others go on to the end of --runs. The copy leaves the x87 control word changed in every call,
// which float-state alone sees.
TEST_F(CvhostFuzz, EndsAtAFindingUnlessToldToGoOn) {
  const struct {
    const char* option;
    const char* summary;
  } cases[] = {
      {"", "fuzz: 32 runs in 1 batch, "},
      {"--keep-going ", "fuzz: 96 runs in 3 batches, "},
  };
  for (const auto& c : cases) {
    const ProcessResult run = Cvhost(
        "fuzz --seed 1 --level quick --only memory-bounds,float-state --runs 96 "
        "--no-shrink " +
        std::string(c.option) + "--corpus " + Quoted(folder_ + "c") + " " +
        Quoted(Copy("x87-precision")));
    EXPECT_EQ(run.exitCode, 8u) << c.option << ": " << Describe(run);
    EXPECT_EQ(LineOf(run.output, "float-state").compare(0, 6, "FAIL  "), 0)
        << c.option << ": " << Describe(run);
    EXPECT_NE(run.output.find("pass  memory-bounds\n"), std::string::npos)
        << c.option << ": " << Describe(run);
    EXPECT_NE(run.output.find(c.summary), std::string::npos)
        << c.option << ": expected [" << c.summary << "]: " << Describe(run);
  }
}

// The command line: what fuzz refuses, in a short usage error, before it calls anything.
TEST_F(CvhostFuzz, RefusesWhatItCannotRun) {
  const struct {
    const char* arguments;
    const char* says;
  } cases[] = {
      {"fuzz", "fuzz takes one plug-in file"},
      {"fuzz --runs 0 P.CVX", "--runs takes a number from 1 to 1000000000"},
      {"fuzz --runs 1000000001 P.CVX", "--runs takes a number from 1 to 1000000000"},
      {"fuzz --runs 5x P.CVX", "--runs takes a number from 1 to 1000000000"},
      {"fuzz --time 0 P.CVX", "--time takes a number of seconds from 1 to 86400"},
      {"fuzz --corpus= P.CVX", "--corpus takes a folder"},
      {"fuzz --only file-format P.CVX", "--only and --skip leave no call check to run"},
      {"fuzz --keep-going=1 P.CVX", "--keep-going takes no value"},
      {"fuzz --in-process P.CVX", "unknown option --in-process"},
  };
  for (const auto& c : cases) {
    const ProcessResult run = Cvhost(c.arguments);
    EXPECT_EQ(run.exitCode, 2u) << c.arguments << ": " << Describe(run);
    EXPECT_NE(run.output.find(c.says), std::string::npos)
        << c.arguments << ": expected [" << c.says << "], got: " << Describe(run);
    EXPECT_NE(run.output.find("usage: cvhost fuzz [options] PLUGIN.CVX"), std::string::npos)
        << c.arguments << ": " << Describe(run);
  }
}

// --time: the run ends between batches once the time is up, having run at least one.
TEST_F(CvhostFuzz, EndsBetweenBatchesOnceItsTimeIsUp) {
  const double began = WallMs();
  const ProcessResult run = Cvhost(
      "fuzz --seed 1 --level quick --only memory-bounds --time 1 "
      "--corpus " +
      Quoted(folder_ + "c") + " " + Quoted(ECHO_CVX));
  const double took = WallMs() - began;
  ASSERT_EQ(run.exitCode, 0u) << Describe(run);
  std::smatch runs;
  ASSERT_TRUE(
      std::regex_search(run.output, runs, std::regex("fuzz: ([0-9]+) runs in ([0-9]+) batch")))
      << Describe(run);
  EXPECT_EQ(std::stoul(runs[1].str()), 32 * std::stoul(runs[2].str())) << Describe(run);
  EXPECT_GE(took, 1000.0) << "ended before its second: " << Describe(run);
}

}  // namespace
