// The cvhost tool as a user meets it: its answers, its error messages and exit codes, and the
// faults of a misbehaving plug-in that it catches.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct ToolCase {
  const char* arguments;
  DWORD exitCode;
  const char* says;  // a piece of what it prints
};

// Runs each case and names every one whose exit code or output differs, once, with what it
// expected and what came.
void RunTable(const ToolCase* begin, const ToolCase* end) {
  for (const ToolCase* c = begin; c != end; ++c) {
    const ProcessResult run = RunProcess(CVHOST_EXE, std::string("cvhost ") + c->arguments);
    const bool saysIt = run.output.find(c->says) != std::string::npos;
    if (run.finished && run.exitCode == c->exitCode && saysIt) continue;
    ADD_FAILURE() << "cvhost " << c->arguments << "\n  expected exit code " << c->exitCode
                  << " and output containing [" << c->says << "]\n  got "
                  << (run.finished ? "exit code " + std::to_string(run.exitCode)
                                   : std::string("no end within 30 s"))
                  << " and output [" << run.output << "]";
  }
}

TEST(CvhostTool, AnswersAndRejectsBadInput) {
  const std::string plugin = std::string("\"") + KVHUSH_CVX + "\"";
  const std::string missing = "\"" + FolderOf(KVHUSH_CVX) + "no-such-plugin.CVX\"";
  const std::string info = "info " + plugin;
  const std::string version = "call " + plugin + " Kvrt-Version#";
  const std::string logged = "call --log --move " + plugin + " Kvrt-Version#";
  const std::string movedOnSize = "call --log --move-on-size " + plugin + " Kvrt-Pause 0";
  const std::string unknown = "call " + plugin + " Kvrt-Sleep 5";
  const std::string refused = "call --host-version 3 " + plugin + " Kvrt-Version#";
  const std::string badOption = "call --fail-resize lots " + plugin + " Kvrt-Version#";
  const std::string tooMany = "call " + plugin + " Kvrt-Pause 1 2";
  const std::string notFound = "info " + missing;
  const std::string notPlugin = "info C:\\windows\\system32\\version.dll";
  const ToolCase cases[] = {
      {info.c_str(), 0, "functions:\n  0  Kvrt-Version#\n  1  Kvrt-Pause\n"},
      {info.c_str(), 0, "file version: 1.0 3/13/2001"},
      {info.c_str(), 0, "init reply:   4"},
      {version.c_str(), 0, "answer:    \"1.0\""},
      {logged.c_str(), 0, "host: resizeHandle(#2, 3), data moved\nhost: memoryError() -> 0\n"},
      {movedOnSize.c_str(), 0, "host: handleSize(#1) -> 1, data moved\n"},
      {movedOnSize.c_str(), 0, "answer:    \"0\""},
      {"", 2, "usage: cvhost info"},
      {"frobnicate", 2, "unknown command frobnicate"},
      {"info", 2, "info takes one plug-in file"},
      {badOption.c_str(), 2, "--fail-resize takes a 16-bit number"},
      {tooMany.c_str(), 2, "call takes a plug-in file"},
      {notFound.c_str(), 3, "cannot load"},
      {notPlugin.c_str(), 4, "exports no CVExternCallProc"},
      {unknown.c_str(), 5,
       "no function named \"Kvrt-Sleep\"; it has: \"Kvrt-Version#\" \"Kvrt-Pause\""},
      {refused.c_str(), 6, "refused host interface version 3"},
  };
  RunTable(std::begin(cases), std::end(cases));
}

// Each function of the fixture breaks one rule; the host must stop it and say which.
TEST(CvhostTool, CatchesAMisbehavingPlugin) {
  const std::string plugin = std::string("\"") + MISBEHAVING_CVX + "\"";
  const std::string readPast = "call " + plugin + " Bad-ReadPastParameter 250";
  const std::string stale = "call " + plugin + " Bad-StalePointer";
  const std::string ignoresError = "call --fail-resize -108 " + plugin + " Bad-IgnoreMemoryError";
  const std::string blockPast = "call " + plugin + " Bad-ReadPastBlock";
  const std::string writePast = "call " + plugin + " Bad-WritePastResult";
  const std::string huge = "call --log " + plugin + " Bad-HugeResize";
  const ToolCase cases[] = {
      {readPast.c_str(), 7, "read at 0x"},
      {readPast.c_str(), 7, "past the end of handle #1, whose size is 3"},
      {stale.c_str(), 7, "in the old place of handle #2, which a resize has moved"},
      {ignoresError.c_str(), 7, "write at 0x"},
      {blockPast.c_str(), 7, "past the end of the host's call block"},
      {writePast.c_str(), 7, "past the end of handle #2, whose size is 2"},
      // Not a fault: the host refuses the resize, and a plug-in that asks first is safe.
      {huge.c_str(), 0, "resizeHandle(#2, 4294967295)\nhost: memoryError() -> -108\n"},
  };
  RunTable(std::begin(cases), std::end(cases));
}

}  // namespace
