// The cvhost tool as a user meets it: its answers, its error messages and exit codes, the
// files it cannot load and why, long parameters, the faults of a misbehaving plug-in that it
// catches, and where it places faults that land outside the plug-in's code.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

struct ToolCase {
  std::string arguments;
  DWORD exitCode;
  std::string says;  // a piece of what it prints
  std::string input = std::string();
};

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// A copy of the echo fixture with one fault.
std::string Echo(const std::string& fault) {
  return std::string(ECHO_FAULTS_FOLDER) + "/echo-" + fault + ".CVX";
}

// Runs each case and names every one whose exit code or output differs, once, with what it
// expected and what came.
void RunTable(const std::vector<ToolCase>& cases) {
  for (const ToolCase& c : cases) {
    const ProcessResult run = RunProcess(CVHOST_EXE, "cvhost " + c.arguments, 30000, c.input);
    const bool saysIt = run.output.find(c.says) != std::string::npos;
    const std::vector<std::string>& left = run.leftRunning;
    if (run.finished && run.exitCode == c.exitCode && saysIt && left.empty()) continue;
    std::string running;
    for (const std::string& name : left) running += " " + name;
    ADD_FAILURE() << "cvhost " << c.arguments << "\n  expected exit code " << c.exitCode
                  << " and output containing [" << c.says << "]\n  got "
                  << (run.finished ? "exit code " + std::to_string(run.exitCode)
                                   : std::string("no end within 30 s"))
                  << " and output [" << run.output << "]"
                  << (left.empty() ? "" : "; still running:" + running);
  }
}

// A copy of a program file that says it is for another processor.
std::string WithMachine(std::string file, WORD machine) {
  LONG peOffset = 0;
  if (file.size() > sizeof(IMAGE_DOS_HEADER)) {
    std::memcpy(&peOffset, file.data() + offsetof(IMAGE_DOS_HEADER, e_lfanew), sizeof peOffset);
  }
  if (peOffset > 0 && static_cast<size_t>(peOffset) + 6 <= file.size()) {
    std::memcpy(&file[peOffset + 4], &machine, sizeof machine);
  }
  return file;
}

class CvhostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    folder_ = std::string(temp) + "kvhush-cvhost-" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(folder_.c_str(), nullptr);
  }
  void TearDown() override {
    for (const std::string& file : files_) DeleteFileA(file.c_str());
    // And what cvhost wrote there: reports, saved parameters.
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder_ + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
          DeleteFileA((folder_ + found.cFileName).c_str());
        }
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
    RemoveDirectoryA((folder_ + "a folder.CVX").c_str());
    RemoveDirectoryA(folder_.c_str());
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = folder_ + name;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    if (!bytes.empty())
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    files_.push_back(path);
    return path;
  }
  std::string folder_;
  std::vector<std::string> files_;
};

TEST(CvhostTool, AnswersAndRejectsBadInput) {
  const std::string plugin = Quoted(KVHUSH_CVX);
  const std::string echo = Quoted(ECHO_CVX);
  const std::string info = "info " + plugin;
  RunTable({
      {info, 0, "functions:\n  0  Kvrt-Version#\n  1  Kvrt-Pause\n"},
      {info, 0, "file version: " + ShippedText("FileVersion") + "\n"},
      {info, 0, "init reply:   4"},
      {"call " + plugin + " Kvrt-Version#", 0,
       "answer:    \"" + ShippedText("answer Kvrt-Version#") + "\""},
      {"call --log --move " + plugin + " Kvrt-Version#", 0,
       "host: resizeHandle(#2, 3), data moved\nhost: memoryError() -> 0\n"},
      {"call --log --move-on-size " + plugin + " Kvrt-Pause 0", 0,
       "host: handleSize(#1) -> 1, data moved\n"},
      {"call --log " + plugin + " Kvrt-Pause", 0, "host: handleSize(#1) -> 0\n"},
      // Every nonzero 16-bit code is a failure; 65535 is the same 16 bits as -1.
      {"call --log --fail-resize 65535 " + plugin + " Kvrt-Version#", 0,
       "host: memoryError() -> -1\nanswer:    \"\""},
      {"call --log --fail-resize -32768 " + plugin + " Kvrt-Version#", 0,
       "host: memoryError() -> -32768\n"},
      // A resize to the size a handle already has moves its data only when --move says so.
      {"call --log --move " + echo + " Echo-Text", 0,
       "host: resizeHandle(#2, 0), data moved\nhost: memoryError() -> 0\n"},
      {"call --log " + echo + " Echo-Text", 0,
       "host: resizeHandle(#2, 0)\nhost: memoryError() -> 0\n"},
      {"", 2, "usage: cvhost info"},
      {"--help", 0, "TEXT is left out"},
      {"info --help", 0, "usage: cvhost info"},
      {"call --help", 0, "--param-file PATH"},
      {"frobnicate", 2, "unknown command frobnicate"},
      {"info", 2, "info takes one plug-in file"},
      {"call --fail-resize lots " + plugin + " Kvrt-Version#", 2,
       "--fail-resize takes a nonzero 16-bit code"},
      {"call --fail-resize 0 " + plugin + " Kvrt-Version#", 2, "(0 would mean success)"},
      {"call --fail-resize 65536 " + plugin + " Kvrt-Version#", 2, "nonzero 16-bit code"},
      {"call --fail-resize 5x " + plugin + " Kvrt-Version#", 2, "nonzero 16-bit code"},
      {"call --fail-resize \"\" " + plugin + " Kvrt-Version#", 2, "nonzero 16-bit code"},
      {"call --host-version 4x " + plugin + " Kvrt-Version#", 2,
       "--host-version takes a 16-bit number"},
      {"call --host-version 32768 " + plugin + " Kvrt-Version#", 2,
       "--host-version takes a 16-bit number"},
      {"call --host-version " + plugin + " Kvrt-Version#", 2, "--host-version takes a 16-bit"},
      {"call " + plugin + " Kvrt-Pause 1 2", 2, "call takes a plug-in file"},
      {"call " + plugin, 2, "call takes a plug-in file, a function name"},
      {"info C:\\windows\\system32\\version.dll", 4, "exports no CVExternCallProc"},
      {"call " + plugin + " Kvrt-Sleep 5", 5,
       "no function named \"Kvrt-Sleep\"; it has: \"Kvrt-Version#\" \"Kvrt-Pause\""},
      {"call --host-version 3 " + plugin + " Kvrt-Version#", 6, "refused host interface version 3"},
  });
}

// A usage error says what is wrong and the command's usage line, which names cvhost --help,
// and nothing more; --help wherever it is among the options prints the whole usage. Options
// come before or after the other words, and -- ends them.
TEST(CvhostTool, SaysAUsageErrorInTwoLines) {
  const std::string echo = Quoted(ECHO_CVX);
  const std::string more = "; cvhost --help says more\n";
  const std::string any = "usage: cvhost info|call|validate|fuzz [options] ..." + more;
  const std::string info = "usage: cvhost info [options] PLUGIN.CVX" + more;
  const std::string call = "usage: cvhost call [options] PLUGIN.CVX NAME [TEXT]" + more;
  const std::string check =
      "usage: cvhost call --check CHECK [options] PLUGIN.CVX [NAME [TEXT]]" + more;
  const std::string validate = "usage: cvhost validate [options] PLUGIN.CVX" + more;
  const std::string list = "usage: cvhost validate --list [--level LEVEL] [--long]" + more;
  const std::string dash = " (a file, name or text that starts with - goes after --)";
  struct Case {
    std::string arguments;
    std::string output;           // all of it
    const char* level = nullptr;  // CVHOST_LEVEL for the run
  };
  const Case cases[] = {
      {"", "cvhost: give a command: info, call, validate or fuzz\n" + any},
      {"frobnicate", "cvhost: unknown command frobnicate\n" + any},
      {"info", "cvhost: info takes one plug-in file\n" + info},
      {"call " + echo + " Echo-Text -5", "cvhost: unknown option -5" + dash + "\n" + call},
      {"call " + echo + " Echo-Text --param-file \"no such file.txt\"",
       "cvhost: cannot read no such file.txt: No such file or directory\n" + call},
      {"call --check memory-bounds " + echo + " Echo-Text a b",
       "cvhost: call --check takes a plug-in file and, if you like, a function name and a "
       "text\n" +
           check},
      {"call " + echo + " Echo-Text --check=no-such-check",
       "cvhost: --check takes the name of a check, and none is named \"no-such-check\" (validate "
       "--list names them)\n" +
           check},
      {"validate --only nothing-like-it " + echo,
       "cvhost: no check is named \"nothing-like-it\", nor matches it (validate --list names "
       "them)\n" +
           validate},
      {"validate " + echo + " --level quick --only combined-*",
       "cvhost: --only and --skip leave no check to run at level quick\n" + validate},
      {"validate " + echo,
       "cvhost: the environment's CVHOST_LEVEL (\"fast\"): --level takes "
       "quick, standard or thorough\n" +
           validate,
       "fast"},
      {"validate --strict=yes " + echo, "cvhost: --strict takes no value\n" + validate},
      {"validate --long " + echo, "cvhost: --long is for validate --list\n" + list},
      {"validate --list " + echo,
       "cvhost: validate --list takes nothing else but --long and --level LEVEL\n" + list},
  };
  for (const Case& c : cases) {
    SetEnvironmentVariableA("CVHOST_LEVEL", c.level);
    const ProcessResult run = RunProcess(CVHOST_EXE, "cvhost " + c.arguments);
    SetEnvironmentVariableA("CVHOST_LEVEL", nullptr);
    EXPECT_TRUE(run.finished && run.exitCode == 2 && run.output == c.output)
        << "cvhost " << c.arguments << (c.level ? " with CVHOST_LEVEL=" : "")
        << (c.level ? c.level : "") << "\n  expected exit code 2 and [" << c.output << "]\n  got "
        << run.exitCode << " and [" << run.output << "]";
  }
  // The whole usage, wherever --help is among the options, but as an option's value.
  for (const std::string& arguments : {"validate " + echo + " --help", "call -h " + echo,
                                       std::string("info --timeout x --help")}) {
    const ProcessResult run = RunProcess(CVHOST_EXE, "cvhost " + arguments);
    EXPECT_TRUE(run.exitCode == 0 &&
                run.output.find("options of validate:\n") != std::string::npos &&
                run.output.find("\nexit codes: ") != std::string::npos)
        << "cvhost " << arguments << ": expected the whole usage with exit code 0, got "
        << run.exitCode << " and [" << run.output << "]";
  }
  RunTable({
      {"call --param-file --help " + echo + " Echo-Text", 2, "cannot read --help"},
      // Options after the file, values after = and after a short option's letter.
      {"info " + echo + " --timeout 5", 0, "functions:\n  0  Echo-Text\n"},
      {"call " + echo + " Echo-Text abc --log", 0, "host: handleSize(#1) -> 3\n"},
      {"validate " + echo + " --level quick -j2 --only memory-bounds --seed=5", 0,
       "level quick, host interface version 4, each check in a process of its own (2 at once)"},
      {"validate --level=quick --list", 0, "memory-bounds  "},
      // After --, a word that starts with - is a name or a text.
      {"call " + echo + " Echo-Text -- -5", 0, "answer:    \"-5\"\n"},
      {"call -- " + echo + " Echo-Text --log", 0, "answer:    \"--log\"\n"},
      {"call " + echo + " Echo-Text -", 0, "answer:    \"-\"\n"},
      {"call --check memory-bounds --seed 5 --level quick " + echo + " Echo-Text -- -5", 0,
       "1 check: 1 passed"},
      {"call " + echo + " -- -Echo-Text", 5, "no function named \"-Echo-Text\""},
  });
}

// call --check makes a check's calls as validate does; what it cannot repeat it refuses.
TEST(CvhostTool, RepeatsACheckAndRefusesWhatItCannotRepeat) {
  const std::string echo = Quoted(ECHO_CVX);
  const std::string crash = Quoted(Echo("crash-on-42"));
  // The number of parameters of a run, from the refusal of one past the last.
  const ProcessResult beyond = RunProcess(
      CVHOST_EXE, "cvhost call --check memory-bounds --seed 5 --parameter 100000 " + echo);
  const std::string prefix = "cvhost: the run of seed 5 at level standard has ";
  const size_t at = beyond.output.find(prefix);
  ASSERT_NE(at, std::string::npos) << beyond.output;
  const std::string count =
      std::to_string(std::strtoul(beyond.output.c_str() + at + prefix.size(), nullptr, 10));
  const std::string next = std::to_string(std::stoul(count) + 1);
  RunTable({
      {"call --check memory-bounds " + echo + " Echo-Text abc", 0,
       "1 check: 1 passed, 0 failed, 0 errors"},
      {"call --check memory-bounds --seed 5 --parameter " + count + " " + echo + " Echo-Text", 0,
       "1 check: 1 passed"},
      {"call --check memory-bounds --seed 5 --parameter " + next + " " + echo, 2,
       prefix + count + " parameters, not " + next},
      {"call --check memory-bounds --seed 5 --level quick --parameter " + count + " " + echo, 2,
       "the run of seed 5 at level quick has "},
      {"call --check memory-bounds " + crash + " Echo-Text 42", 8,
       "ERROR  memory-bounds: plug-in fault: access violation"},
      {"call --check memory-bounds --calls 2 " + crash + " Echo-Text 41", 0, "1 passed"},
      {"call --check memory-bounds --move " + echo + " Echo-Text abc", 2,
       "--move has no use with --check, which makes the check's own host condition"},
      {"call --check memory-bounds --fail-resize 1 " + echo + " Echo-Text abc", 2,
       "--fail-resize has no use with --check"},
      {"call --seed 5 " + echo + " Echo-Text abc", 2, "--seed is for call --check"},
      {"call --parameter 1 " + echo + " Echo-Text", 2, "--parameter is for call --check"},
      {"call --check memory-bounds --parameter 1 " + echo + " Echo-Text abc", 2,
       "give the parameter as TEXT, with --param-file, --param-hex or with --parameter: one of "
       "them"},
      {"call --check memory-bounds --param-hex 3432 " + crash + " Echo-Text", 8,
       "ERROR  memory-bounds: plug-in fault: access violation"},
      {"call --check memory-bounds --param-hex 3431 " + crash + " Echo-Text", 0, "1 passed"},
      {"call --check memory-bounds --param-hex 3432 --parameter 1 " + crash + " Echo-Text", 2,
       "give the parameter as TEXT, with --param-file, --param-hex or with --parameter"},
      {"call --check memory-bounds " + echo + " Echo-Text abc def", 2,
       "call --check takes a plug-in file and, if you like, a function name and a text"},
      {"call --check memory-bounds " + echo + " Echo-Sing", 5, "no function named \"Echo-Sing\""},
      {"call --check no-such-check " + echo, 2,
       "--check takes the name of a check, and none is named \"no-such-check\""},
  });
}

// Before the system is asked to load a file, its headers say what is wrong with it; only then
// does the system's own text come, with the file's name in it.
TEST_F(CvhostFiles, NamesWhyAFileCannotBeLoaded) {
  const std::string plugin = ReadWholeFile(KVHUSH_CVX);
  ASSERT_GT(plugin.size(), 2048u);
  // A plug-in whose headers claim an image of no size: the system refuses it.
  std::string noImage = plugin;
  LONG peOffset;
  std::memcpy(&peOffset, noImage.data() + offsetof(IMAGE_DOS_HEADER, e_lfanew), sizeof peOffset);
  const size_t sizeOfImage =
      peOffset + 4 + sizeof(IMAGE_FILE_HEADER) + offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage);
  std::memset(&noImage[sizeOfImage], 0, 4);
  const std::string badImage = Write("no image.CVX", noImage);
  CreateDirectoryA((folder_ + "a folder.CVX").c_str(), nullptr);
  RunTable({
      {"info " + Quoted(folder_ + "missing.CVX"), 3, "missing.CVX: not found"},
      {"info " + Quoted(folder_ + "no such folder\\x.CVX"), 3, "x.CVX: not found"},
      {"info " + Quoted(folder_ + "a folder.CVX"), 3, "is a folder, not a plug-in file"},
      {"info " + Quoted(Write("notes.CVX", "Kvrt-Pause 250\r\n")), 3,
       "notes.CVX: not a Windows program file"},
      {"info " + Quoted(Write("empty.CVX", "")), 3, "not a Windows program file (it is empty)"},
      {"info " + Quoted(Write("headers cut.CVX", plugin.substr(0, 200))), 3,
       "not a Windows program file (cut short in its headers)"},
      {"info " + Quoted(Write("cut.CVX", plugin.substr(0, plugin.size() - 700))), 3,
       "not a Windows program file (cut short: " + std::to_string(plugin.size() - 700) +
           " bytes of the " + std::to_string(plugin.size()) + " its headers describe)"},
      {"info " + Quoted(X64_DLL), 3, "a 64-bit x64 file: the host and cvhost are 32-bit x86"},
      {"info " + Quoted(Write("arm64.CVX", WithMachine(ReadWholeFile(X64_DLL), 0xAA64))), 3,
       "a 64-bit ARM (ARM64) file: the host and cvhost are 32-bit x86"},
      {"info " + Quoted(Write("arm.CVX", WithMachine(plugin, 0x01C4))), 3,
       "a 32-bit ARM file: the host and cvhost are 32-bit x86"},
      {"info " + Quoted(Write("other.CVX", WithMachine(plugin, 0x0166))), 3,
       "a file for another processor (machine 0x0166): the host and cvhost are 32-bit x86"},
      {"call " + Quoted(SETUP_EXE) + " Kvrt-Version#", 3, "an executable, not a DLL"},
      {"info " + Quoted(badImage), 3, badImage},
  });
  // The system's text has its %1 filled in.
  const ProcessResult run = RunProcess(CVHOST_EXE, "cvhost info " + Quoted(badImage));
  EXPECT_EQ(run.output.find("%1"), std::string::npos) << "an unfilled %1 in [" << run.output << "]";
}

// Every command ends with the exit code that the manual gives for what it met, for the same file
// and call: info, call, call --check, validate and validate --in-process (whose first fault ends
// the run), each run of validate with its reports written and saying the same code; the runs of
// checks run memory-bounds alone, without file-format and entry-point, as a repeat line does.
// Each row is a file for one documented code.
TEST_F(CvhostFiles, EndsEveryCommandWithTheCodeTheManualGives) {
  const std::string tests = std::string(ECHO_FAULTS_FOLDER) + "/";
  constexpr int kNone = -1;  // the command makes no call of the function
  struct Row {
    const char* what;
    std::string plugin;
    std::string function;
    std::string parameter;
    int info, call, check, validate, inProcess;
  };
  const Row rows[] = {
      {"a correct plug-in", ECHO_CVX, "Echo-Text", "abc", 0, 0, 0, 0, 0},
      {"a path too long to read", folder_ + std::string(280, 'a') + ".CVX", "Echo-Text", "abc", 2,
       2, 2, 2, 2},
      {"a DllMain that crashes", tests + "hostile-crash-at-load.CVX", "Hostile-Echo", "abc", 3, 3,
       3, 3, 3},
      // Named for no function: no entry point comes first.
      {"no entry point, and a DllMain that forges a pass", tests + "hostile-forges-a-pass.CVX",
       "Echo-Sing", "abc", 4, 4, 4, 4, 4},
      {"no such function", ECHO_CVX, "Echo-Sing", "abc", kNone, 5, 5, 5, 5},
      {"a refused host version", tests + "echo-later-edition.CVX", "Echo-Text", "abc", 0, 6, 6, 6,
       6},
      {"a stack overflow in CallInit", tests + "hostile-overflows-in-init.CVX", "Hostile-Echo",
       "abc", 7, 7, 8, 8, 8},
      // info makes no call of a function.
      {"a read past the parameter", tests + "echo-read-past-parameter.CVX", "Echo-Text", "abc",
       kNone, 7, 8, 8, 8},
      {"the host's own bound", std::string(CORPUS_FOLDER) + "/size-loop.CVX", "Szlp_Fnv",
       std::string(2150000, 'x'), kNone, 9, 9, 9, 9},
  };
  int number = 0;
  for (const Row& row : rows) {
    const std::string parameter =
        Quoted(Write("parameter " + std::to_string(++number) + ".txt", row.parameter));
    const std::string plugin = Quoted(row.plugin);
    const std::string name = row.function;
    const std::string quick = "--seed 1 --level quick ";
    const std::string only = "--only memory-bounds --functions " + name + " --param-file ";
    const std::string json = folder_ + "report " + std::to_string(number) + ".json";
    const std::string junit = folder_ + "report " + std::to_string(number) + ".xml";
    const std::string reports = " --json " + Quoted(json) + " --junit " + Quoted(junit) + " ";
    struct Command {
      std::string arguments;
      int exitCode;
      bool reports;
    };
    const Command commands[] = {
        {"info " + plugin, row.info, false},
        {"call --param-file " + parameter + " " + plugin + " " + name, row.call, false},
        {"call --check memory-bounds " + quick + "--param-file " + parameter + " " + plugin + " " +
             name,
         row.check, false},
        {"validate " + quick + only + parameter + reports + plugin, row.validate, true},
        {"validate --in-process " + quick + only + parameter + reports + plugin, row.inProcess,
         true},
    };
    for (const Command& command : commands) {
      if (command.exitCode == kNone) continue;
      DeleteFileA(json.c_str());
      DeleteFileA(junit.c_str());
      const ProcessResult run = RunProcess(CVHOST_EXE, "cvhost " + command.arguments, 60000);
      const std::string which = std::string(row.what) + ": cvhost " + command.arguments;
      if (!run.finished || run.exitCode != static_cast<DWORD>(command.exitCode)) {
        ADD_FAILURE() << which << "\n  expected exit code " << command.exitCode << ", got "
                      << (run.finished ? std::to_string(run.exitCode) : "no end within 60 s")
                      << ", output:\n"
                      << run.output.substr(0, 3000);
        continue;
      }
      // A run of checks writes its reports whatever it ends with; one refused before it began
      // writes none.
      if (!command.reports || command.exitCode == 2 || command.exitCode == 5) continue;
      const std::string code = std::to_string(command.exitCode);
      const std::string inJson = ReadWholeFile(json), inJunit = ReadWholeFile(junit);
      EXPECT_NE(inJson.find("\"exitCode\": " + code + ","), std::string::npos)
          << which << "\n  expected a JSON report with exit code " << code << ", got ["
          << inJson.substr(0, 2000) << "]";
      EXPECT_NE(inJunit.find("<property name=\"exit-code\" value=\"" + code + "\"/>"),
                std::string::npos)
          << which << "\n  expected a JUnit report with exit code " << code << ", got ["
          << inJunit.substr(0, 2000) << "]";
    }
  }
}

// What cvhost prints shows every control character that it did not write itself as \xNN: in
// a name, a path, an option as given, a text of the plug-in's file; so that no message hides
// what came before on its line. An argument that ends in one carriage return, as a line copied
// out of a log with CR LF line ends brings it, is taken without it, with a warning.
TEST_F(CvhostFiles, ShowsControlCharactersAndTakesACopiedLineEnd) {
  const std::string echo = Quoted(ECHO_CVX);
  // A copy whose first function's name and description hold control characters, each text as
  // long as it was.
  std::string bytes = ReadWholeFile(ECHO_CVX);
  const auto utf16 = [](const std::string& text) {
    std::string wide;
    for (char c : text) wide += std::string(1, c) + '\0';
    return wide;
  };
  for (const auto& [from, to] :
       {std::make_pair(std::string("Echo-Text"), std::string("Echo\x1b[2Kt")),
        std::make_pair(std::string("Answers its"), std::string("Answers\rits"))}) {
    const size_t at = bytes.find(utf16(from));
    ASSERT_NE(at, std::string::npos) << from << " not in the string table of " << ECHO_CVX;
    bytes.replace(at, utf16(from).size(), utf16(to));
  }
  const std::string strange = Quoted(Write("strange names.CVX", bytes));
  const std::string crash = Quoted(Echo("crash-on-one-parameter"));
  const std::string cut = "ends in a carriage return (from a copied line end), and is taken as ";
  struct Case {
    std::string arguments;
    DWORD exitCode;
    std::vector<std::string> says;  // pieces of the output
    bool warns = false;             // whether it says "warning"
  };
  const Case cases[] = {
      {"call " + echo + " Echo-Text\r",
       0,
       {"cvhost: warning: argument 3, \"Echo-Text\\x0D\", " + cut + "\"Echo-Text\"\n",
        "answer:    \"\"\n"},
       true},
      {"call " + echo + " Echo-Text abc \r",
       0,
       {"cvhost: warning: argument 5, a carriage return alone (from a copied line end), is left "
        "out\n",
        "answer:    \"abc\"\n"},
       true},
      {"info \"" + std::string(ECHO_CVX) + "\r\"", 0, {cut, "module name:  echo.CVX\n"}, true},
      // A repeat line copied out of a log, run as it came.
      {"call --check memory-bounds --seed 3 --level quick " + crash + " Echo-Text 7\r",
       8,
       {"argument 10, \"7\\x0D\", " + cut + "\"7\"",
        "ERROR  memory-bounds: plug-in fault: access violation: write at 0x00000000",
        "with your parameter \"7\" (1 byte)"},
       true},
      // Any other carriage return is the argument's own.
      {"call " + echo + " Echo-Text \"ab\r\r\"", 0, {"answer:    \"ab\\x0D\\x0D\"\n"}},
      {"call " + echo + " Echo-Text \"a\rb\"", 0, {"answer:    \"a\\x0Db\"\n"}},
      {"call " + echo + " \"Fb\x1b[2KAvg\"", 5, {"has no function named \"Fb\\x1B[2KAvg\""}},
      {"info \"" + folder_ + "a\tb.CVX\"", 2, {"a\\x09b.CVX cannot be read: "}},
      {"call --param-file \"" + folder_ + "x\x01.txt\" " + echo + " Echo-Text",
       2,
       {"cvhost: cannot read " + folder_ + "x\\x01.txt: "}},
      {"validate --only \"memory\rbounds\" " + echo,
       2,
       {"no check is named \"memory\\x0Dbounds\""}},
      {"call --check \"no\x1b check\" " + echo, 2, {"and none is named \"no\\x1B check\""}},
      {"validate \"--fro\x07"
       "b\" " +
           echo,
       2,
       {"cvhost: unknown option --fro\\x07b "}},
      {"\"frob\x1b\"", 2, {"cvhost: unknown command frob\\x1B\n"}},
      // The file's own texts.
      {"info " + strange, 0, {"description:  Answers\\x0Dits parameter", "  0  Echo\\x1B[2Kt\n"}},
      {"call " + strange + " Echo-Text", 5, {"; it has: \"Echo\\x1B[2Kt\" \"Echo-Wait\"\n"}},
  };
  for (const Case& c : cases) {
    const ProcessResult run = RunProcess(CVHOST_EXE, "cvhost " + c.arguments);
    const std::string what = "cvhost " + Printable(c.arguments);
    EXPECT_TRUE(run.finished && run.exitCode == c.exitCode)
        << what << "\n  expected exit code " << c.exitCode << ", got " << run.exitCode << " and ["
        << Printable(run.output) << "]";
    for (const std::string& piece : c.says) {
      EXPECT_NE(run.output.find(piece), std::string::npos)
          << what << "\n  expected [" << Printable(piece) << "] in [" << Printable(run.output)
          << "]";
    }
    EXPECT_EQ(run.output.find("warning") != std::string::npos, c.warns)
        << what << ": " << Printable(run.output);
    for (const char byte : run.output) {
      if ((static_cast<unsigned char>(byte) < 0x20 && byte != '\n') || byte == '\x7f') {
        ADD_FAILURE() << what << "\n  expected no control character but the line ends, got ["
                      << Printable(run.output) << "]";
        break;
      }
    }
  }
}

// Parameters of any length and any bytes: from a file, or from standard input.
TEST_F(CvhostFiles, TakesTheParameterFromAFileOrStandardInput) {
  const std::string plugin = Quoted(KVHUSH_CVX);
  // Far longer than any command line can carry (about 32,000 characters).
  const std::string longFile = Write("long.txt", "7" + std::string(99999, ' '));
  RunTable({
      {"call --log --param-file " + Quoted(longFile) + " " + plugin + " Kvrt-Pause", 0,
       "host: handleSize(#1) -> 100000\nhost: GetTickCount() -> "},
      {"call --log --param-file " + Quoted(longFile) + " " + plugin + " Kvrt-Pause", 0,
       "host: Sleep(7)\n"},
      {"call --log --param-file - " + plugin + " Kvrt-Pause", 0,
       "host: handleSize(#1) -> 6\nhost: GetTickCount() -> ", std::string("12\0abc", 6)},
      {"call --log --param-file - " + plugin + " Kvrt-Pause", 0, "host: Sleep(12)\n",
       std::string("12\0abc", 6)},
      // Read as bytes, from a file as from standard input: no line ends turned, no end at 0x1A.
      {"call --log --param-file - " + plugin + " Kvrt-Pause", 0, "host: handleSize(#1) -> 4\n",
       "1\r\n\x1A"},
      {"call --log --param-file " + Quoted(Write("text mode.txt", "1\r\n\x1A\r\n")) + " " + plugin +
           " Kvrt-Pause",
       0, "host: handleSize(#1) -> 6\n"},
      {"call --param-file " + Quoted(longFile) + " " + plugin + " Kvrt-Pause 5", 2,
       "give the parameter as TEXT, with --param-file or with --param-hex: one of them"},
      // Or from hexadecimal digits, in either case, two a byte.
      {"call --log --param-hex 310D0a1a " + plugin + " Kvrt-Pause", 0,
       "host: handleSize(#1) -> 4\n"},
      {"call --param-hex 61005c22ff " + Quoted(ECHO_CVX) + " Echo-Text", 0,
       "answer:    \"a\\x00\\\\\\\"\\xFF\"\n"},
      {"call --log --param-hex \"\" " + plugin + " Kvrt-Pause", 0, "host: handleSize(#1) -> 0\n"},
      {"call --param-hex 310 " + plugin + " Kvrt-Pause", 2,
       "--param-hex takes hexadecimal digits, two for each byte of the parameter"},
      {"call --param-hex 3g " + plugin + " Kvrt-Pause", 2, "--param-hex takes hexadecimal digits"},
      {"call --param-hex " + plugin + " Kvrt-Pause", 2, "--param-hex takes hexadecimal digits"},
      {"call --param-hex 35 " + plugin + " Kvrt-Pause 5", 2,
       "with --param-file or with --param-hex: one of them"},
      {"call --param-hex 35 --param-file " + Quoted(longFile) + " " + plugin + " Kvrt-Pause", 2,
       "with --param-file or with --param-hex: one of them"},
      {"call --param-file " + Quoted(folder_ + "missing.txt") + " " + plugin + " Kvrt-Pause", 2,
       "cannot read"},
      {"call --param-file " + Quoted(folder_.substr(0, folder_.size() - 1)) + " " + plugin +
           " Kvrt-Pause",
       2, "it is a folder, not a file"},
      // After -- it is the text, which asks for no pause; before it, an option without its file.
      {"call --log " + plugin + " Kvrt-Pause -- --param-file", 0, "host: Sleep(0)\n"},
      {"call --log " + plugin + " Kvrt-Pause --param-file", 2,
       "cvhost: --param-file takes a file, or - for standard input\n"},
  });
}

// What a correct plug-in may do at length: grow its answer a byte at a time, ask a handle's size
// at every step; cvhost shows the whole answer, every byte of it. Its own bound, the log of one
// call, is the host's failure, and says so.
TEST_F(CvhostFiles, TakesLongWorkAndShowsEveryByte) {
  std::string bytes(65535, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  const std::string letters = Quoted(Write("letters.txt", bytes));
  const std::string corpus = std::string(CORPUS_FOLDER) + "/";
  RunTable({
      {"call --param-file " + letters + " " + Quoted(corpus + "grown-answer.CVX") + " Grow_Echo", 0,
       "answer:    \"" + bytes + "\"\n"},
      {"call --move-on-size --param-file " + letters + " " + Quoted(corpus + "size-loop.CVX") +
           " Szlp_Digits",
       0, "answer:    \"\"\n"},
      {"call --param-file - " + Quoted(ECHO_CVX) + " Echo-Text", 0,
       "answer:    \"a\\x00\\\"b\\\\\"\n", std::string("a\0\"b\\", 5)},
      {"call --param-file " + Quoted(Write("three million.txt", std::string(3000000, 'x'))) + " " +
           Quoted(corpus + "size-loop.CVX") + " Szlp_Fnv",
       9, "cvhost: the host failed, not the plug-in: the host's log of the call reached its bound"},
  });
}

// Each function of the fixture breaks one rule; the host must stop it, say what happened and
// where, and leave nothing running.
TEST(CvhostTool, CatchesAMisbehavingPlugin) {
  const std::string plugin = Quoted(MISBEHAVING_CVX);
  RunTable({
      {"call " + plugin + " Bad-ReadPastParameter 250", 7, "read at 0x"},
      {"call " + plugin + " Bad-ReadPastParameter 250", 7,
       "past the end of handle #1, whose size is 3, by the instruction at 0x"},
      {"call " + plugin + " Bad-StalePointer", 7,
       "in the old place of handle #2, which a resize has moved"},
      {"call --fail-resize -108 " + plugin + " Bad-IgnoreMemoryError", 7, "write at 0x"},
      {"call " + plugin + " Bad-ReadPastBlock", 7, "past the end of the host's call block"},
      {"call " + plugin + " Bad-WritePastResult", 7, "past the end of handle #2, whose size is 2"},
      {"call " + plugin + " Bad-WriteNull", 7,
       "access violation: write at 0x00000000 (outside the plug-in's image), by the instruction "
       "at 0x"},
      {"call " + plugin + " Bad-WriteNull", 7, "(in the plug-in's image at offset 0x"},
      {"call " + plugin + " Bad-IllegalInstruction", 7, "illegal instruction at 0x"},
      {"call " + plugin + " Bad-StackOverflow", 7, "stack overflow at 0x"},
      {"call " + plugin + " Bad-DivideByZero", 7, "integer division by zero at 0x"},
      {"call " + plugin + " Bad-DivideByZero", 7, "in the call of function 9 \"Bad-DivideByZero\""},
      {"call --timeout 1 " + Quoted(Echo("hang-on-one-parameter")) + " Echo-Text 250", 7,
       "did not return within 1 s, in the call of function 0 \"Echo-Text\""},
      {"call --timeout 0 " + Quoted(ECHO_CVX) + " Echo-Text", 2, "--timeout takes a number"},
      // What a plug-in of an author's own may get wrong.
      {"call " + Quoted(Echo("c-calling-convention")) + " Echo-Text abc", 7,
       "returned without removing its argument from the stack: CVExternCallProc uses the C "
       "calling convention (__cdecl)"},
      {"call --move-on-memory-error " + Quoted(Echo("pointer-before-memory-error")) +
           " Echo-Text abc",
       7, "in the old place of handle #2, which memoryError has moved"},
      {"call " + Quoted(Echo("pointer-before-memory-error")) + " Echo-Text abc", 0,
       "answer:    \"abc\"\n"},
      {"call --move-on-memory-error --log " + Quoted(ECHO_CVX) + " Echo-Text abc", 0,
       "memoryError() -> 0, data of #2 moved"},
      {"call " + Quoted(Echo("ebx-changed")) + " Echo-Text abc", 7,
       "changed EBX from 0xb0b0b0b1 to 0x00000000; in CallInit, announcing host interface version "
       "4"},
      {"call " + Quoted(Echo("exit-on-exit")) + " Echo-Text exit", 7,
       "called ExitProcess (exit code 5), which ends the host; in the call of function 0"},
      {"info " + Quoted(Echo("no-init-reply")), 0,
       "init reply:   none: the plug-in wrote no reply to CallInit"},
      {"call " + Quoted(Echo("no-init-reply")) + " Echo-Text abc", 0,
       "warning: the plug-in wrote no reply to CallInit"},
      {"info " + Quoted(Echo("decorated")), 4,
       "exports \"CVExternCallProc@4\" but no CVExternCallProc: the host looks for the plain "
       "name. Export the entry point undecorated, with a module-definition (.def) file whose "
       "EXPORTS line reads \"CVExternCallProc = CVExternCallProc@4\""},
      // A forwarder into another library is no code of the plug-in's, in every command.
      {"info " + Quoted(Echo("forwarded")), 4,
       "exports CVExternCallProc only as a forwarder into another library"},
      {"call " + Quoted(Echo("forwarded")) + " Echo-Text abc", 4,
       "exports CVExternCallProc only as a forwarder into another library"},
      // Not a fault: the host refuses the resize, and a plug-in that asks first is safe.
      {"call --log " + plugin + " Bad-HugeResize", 0,
       "resizeHandle(#2, 4294967295)\nhost: memoryError() -> -108\n"},
  });
}

// A copy of the fixture whose one fault lands outside its own code
// (tests/fixtures/system_faults.cpp).
std::string SystemFault(const std::string& fault) {
  return std::string(ECHO_FAULTS_FOLDER) + "/system-" + fault + ".CVX";
}

// The hexadecimal number right after marker in text; false when there is none.
bool HexAfter(const std::string& text, const std::string& marker, uint32_t* value) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return false;
  const char* digits = text.c_str() + at + marker.size();
  char* end = nullptr;
  *value = static_cast<uint32_t>(std::strtoul(digits, &end, 16));
  return end != digits;
}

// The file name of the module that holds an address in this process, as the system's loader
// says it; "" for none. A system DLL lies at the same address in every process of a session,
// so this is the module that cvhost's process has there too.
std::string ModuleFileAt(uintptr_t address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(address), &module)) {
    return std::string();
  }
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  if (length == 0 || length >= sizeof path) return std::string();
  const std::string full(path, length);
  const size_t slash = full.find_last_of("\\/");
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

// Where the fixture's call of lstrlenA returns to, as an offset of its image: the address of
// its export SysAfterLstrlen, a label right after the call instruction.
uint32_t LstrlenReturnOffset() {
  const HMODULE fixture = LoadLibraryA(SystemFault("lstrlen").c_str());
  if (fixture == nullptr) return 0;
  const FARPROC after = GetProcAddress(fixture, "SysAfterLstrlen");
  const uint32_t offset = after == nullptr
                              ? 0
                              : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(after) -
                                                      reinterpret_cast<uintptr_t>(fixture));
  FreeLibrary(fixture);
  return offset;
}

// The RVA of a loaded module's nearest export at or below rva (forwarders aside), as the test
// reads the module's export directory; 0 for none.
uint32_t NearestExportRva(HMODULE module, uint32_t rva) {
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (entry.VirtualAddress == 0) return 0;
  const auto* directory =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  const auto* functions = reinterpret_cast<const DWORD*>(base + directory->AddressOfFunctions);
  uint32_t nearest = 0;
  for (DWORD i = 0; i < directory->NumberOfFunctions; ++i) {
    const DWORD at = functions[i];
    const bool forwarded = at >= entry.VirtualAddress && at - entry.VirtualAddress < entry.Size;
    if (at != 0 && !forwarded && at <= rva && at > nearest) nearest = at;
  }
  return nearest;
}

// The module and export the line names for the faulting instruction: the module must be the
// one that holds the instruction, the export the nearest one that module has at or below the
// instruction, the offset the distance. "" when so, else what is wrong.
std::string NamesTheSystemsCode(const std::string& output) {
  uint32_t instruction = 0;
  if (!HexAfter(output, "by the instruction at 0x", &instruction)) return "no instruction named";
  const std::string module = ModuleFileAt(instruction);
  if (module.empty()) return "no module holds the instruction in the test's process";
  const std::string words = "(outside the plug-in's image, in " + module + " at ";
  const size_t at = output.find(words);
  if (at == std::string::npos) return "the module " + module + " not named as [" + words + "]";
  const size_t nameStart = at + words.size();
  const size_t nameEnd = output.find_first_of("+,)", nameStart);
  if (nameEnd == std::string::npos) return "no export named";
  const std::string name = output.substr(nameStart, nameEnd - nameStart);
  uint32_t offset = 0;
  if (output[nameEnd] == '+' && !HexAfter(output.substr(nameEnd), "+0x", &offset)) {
    return "no offset after +";
  }
  const HMODULE loaded = GetModuleHandleA(module.c_str());
  const FARPROC exported = GetProcAddress(loaded, name.c_str());
  if (exported == nullptr) return module + " exports no " + name;
  const auto exportedAt = reinterpret_cast<uintptr_t>(exported);
  if (exportedAt + offset != instruction) {
    return name + "+" + std::to_string(offset) + " is not the instruction's address";
  }
  const auto base = reinterpret_cast<uintptr_t>(loaded);
  if (NearestExportRva(loaded, static_cast<uint32_t>(instruction - base)) != exportedAt - base) {
    return name + " is not the nearest export at or below the instruction";
  }
  return std::string();
}

// A parameter whose every four bytes in a row differ: the 32-bit words 0x90000000 + k,
// little-endian, which lie in no module of a 32-bit process that is not large-address-aware.
std::string WordPattern(size_t bytes) {
  std::string pattern(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) {
    const uint32_t word = 0x90000000u + static_cast<uint32_t>(i / 4);
    pattern[i] = static_cast<char>(word >> (8 * (i % 4)));
  }
  return pattern;
}

// The line names the offset of the parameter that the address it ran at was taken from, as the
// test finds that address in the pattern, and the offset lies past the fixture's 16-byte array.
std::string NamesTheParameterOffset(const std::string& output) {
  uint32_t address = 0;
  if (!HexAfter(output, "execution at 0x", &address)) return "no address named";
  if (address < 0x90000000u || address >= 0x90000000u + (1u << 20)) {
    return "the address is not one of the pattern's words";
  }
  const uint32_t offset = (address - 0x90000000u) * 4;
  if (offset < 16) return "the offset " + std::to_string(offset) + " lies within the array";
  const std::string says = "the parameter's bytes at offset " + std::to_string(offset) +
                           " (bytes " + std::to_string(offset) + " to " +
                           std::to_string(offset + 3) + " of handle #1, little-endian)";
  return output.find(says) == std::string::npos ? "no [" + says + "]" : std::string();
}

// Where the overrun fixture's return address lies in its parameter, from the address that a
// copy of WordPattern(64) makes it run at (whatever words the line is in); 28 when not found.
uint32_t ReturnAddressOffset(const std::string& patternFile) {
  const ProcessResult run = RunProcess(CVHOST_EXE,
                                       "cvhost call --param-file " + Quoted(patternFile) + " " +
                                           Quoted(SystemFault("overrun")) + " Sys-Overrun",
                                       30000);
  uint32_t address = 0;
  if (!HexAfter(run.output, "execution at 0x", &address) || address < 0x90000000u ||
      address >= 0x90000010u) {
    return 28;
  }
  return (address - 0x90000000u) * 4;
}

struct LocatedCase {
  std::string row;  // named in a failure
  std::string arguments;
  DWORD exitCode;
  std::vector<std::string> says;                                   // pieces of what it prints
  std::vector<std::string> saysNot;                                // pieces it must not print
  std::function<std::string(const std::string&)> check = nullptr;  // "" or what is wrong
};

// Faults that land outside the plug-in's code: in a system DLL that the plug-in called, at an
// address made of the parameter's bytes, and a real stack overflow beside them.
TEST_F(CvhostFiles, LocatesFaultsOutsideThePluginsCode) {
  const uint32_t returnOffset = LstrlenReturnOffset();
  ASSERT_NE(returnOffset, 0u) << "the fixture's SysAfterLstrlen is not found";
  char offsetText[16];
  std::snprintf(offsetText, sizeof offsetText, "0x%lx", static_cast<unsigned long>(returnOffset));
  const std::string lstrlen = Quoted(SystemFault("lstrlen"));
  const std::string overrun = Quoted(SystemFault("overrun"));
  const std::string pattern = Write("overrun-64.bin", WordPattern(64));
  // The parameter up to the return address, then two bytes over its low half: an address in
  // no module, but no four bytes of the parameter's.
  const std::string twoBytesOver =
      Write("overrun-two.bin", WordPattern(ReturnAddressOffset(pattern)) + std::string("\x90\x90"));
  const std::vector<LocatedCase> cases = {
      {"lstrlenA reads past the parameter",
       "call " + lstrlen + " Sys-Lstrlen abc",
       7,
       {"read at 0x", "past the end of handle #1, whose size is 3, by the instruction at 0x",
        ", called from the plug-in at offset " + std::string(offsetText) + " of its image)",
        "in the call of function 0 \"Sys-Lstrlen\""},
       {},
       NamesTheSystemsCode},
      {"a parameter that fits the array",
       "call " + overrun + " Sys-Overrun 0123456789",
       0,
       {"answer:    \"\""},
       {"fault"}},
      {"the parameter over the return address",
       "call --param-file " + Quoted(pattern) + " " + overrun + " Sys-Overrun",
       7,
       {"cvhost: plug-in fault: stack buffer overrun: execution at 0x9",
        ", an address in no module made of the parameter's bytes at offset ",
        "in the call of function 0 \"Sys-Overrun\""},
       {"stack overflow", "the first of"},
       NamesTheParameterOffset},
      // So long that the copy runs on over the top of the stack and the handlers recorded on
      // it: told as a stack overflow before, once the system had called a handler made of the
      // parameter's bytes and faulted on until the stack ran out.
      {"a parameter of 1 MiB over the stack's top",
       "call --param-file " + Quoted(Write("overrun-1m.bin", WordPattern(1u << 20))) + " " +
           overrun + " Sys-Overrun",
       7,
       {"cvhost: plug-in fault: stack buffer overrun: execution at 0x9"},
       {"stack overflow"},
       NamesTheParameterOffset},
      {"the same run of bytes at many offsets",
       "call --param-file " + Quoted(Write("overrun-a.bin", std::string(100, 'A'))) + " " +
           overrun + " Sys-Overrun",
       7,
       {"stack buffer overrun: execution at 0x41414141, an address in no module made of the "
        "parameter's bytes at offset 0 (bytes 0 to 3 of handle #1, little-endian; the first of 97 "
        "offsets that hold them"},
       {"stack overflow"}},
      {"two bytes over the return address",
       "call --param-file " + Quoted(twoBytesOver) + " " + overrun + " Sys-Overrun",
       7,
       {"cvhost: plug-in fault: access violation: execution at 0x", "9090 (outside the"},
       {"overrun", "stack overflow"}},
      {"a real stack overflow",
       "call " + Quoted(SystemFault("recursion")) + " Sys-Recurse",
       7,
       {"cvhost: plug-in fault: stack overflow at 0x", "(in the plug-in's image at offset 0x",
        "in the call of function 0 \"Sys-Recurse\""},
       {"overrun"}},
  };
  for (const LocatedCase& c : cases) {
    const ProcessResult run = RunProcess(CVHOST_EXE, "cvhost " + c.arguments, 30000);
    // Every assertion of the row that fails, each on a line of its own.
    std::string wrong;
    if (!run.finished) {
      wrong += "\n  no end within 30 s";
    } else if (run.exitCode != c.exitCode) {
      wrong +=
          "\n  exit code " + std::to_string(run.exitCode) + ", not " + std::to_string(c.exitCode);
    }
    for (const std::string& piece : c.says) {
      if (run.output.find(piece) == std::string::npos) wrong += "\n  no [" + piece + "]";
    }
    for (const std::string& piece : c.saysNot) {
      if (run.output.find(piece) != std::string::npos) wrong += "\n  [" + piece + "]";
    }
    const std::string checked = c.check ? c.check(run.output) : std::string();
    if (!checked.empty()) wrong += "\n  " + checked;
    if (!run.leftRunning.empty()) wrong += "\n  left running: " + Listed(run.leftRunning);
    if (!wrong.empty()) {
      ADD_FAILURE() << "row \"" << c.row << "\": cvhost " << c.arguments << wrong << "\n  output ["
                    << run.output << "]";
    }
  }
}

}  // namespace
