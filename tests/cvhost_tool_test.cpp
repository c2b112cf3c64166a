// The cvhost tool as a user meets it: its answers, its error messages and exit codes, the
// files it cannot load and why, long parameters, and the faults of a misbehaving plug-in that
// it catches.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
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
       "give the parameter as TEXT, with --param-file or with --parameter: one of them"},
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
       "as TEXT or with --param-file, not both"},
      {"call --param-file " + Quoted(folder_ + "missing.txt") + " " + plugin + " Kvrt-Pause", 2,
       "cannot read"},
      {"call --param-file " + Quoted(folder_.substr(0, folder_.size() - 1)) + " " + plugin +
           " Kvrt-Pause",
       2, "it is a folder, not a file"},
      // After the function's name it is the text, which asks for no pause.
      {"call --log " + plugin + " Kvrt-Pause --param-file", 0, "host: Sleep(0)\n"},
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
      // Not a fault: the host refuses the resize, and a plug-in that asks first is safe.
      {"call --log " + plugin + " Bad-HugeResize", 0,
       "resizeHandle(#2, 4294967295)\nhost: memoryError() -> -108\n"},
  });
}

}  // namespace
