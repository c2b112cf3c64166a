// Helpers the Windows-side tests share: where the built files are, and running a child
// process with its output captured.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "emulation/emulated_host.h"
#include "file/printable.h"

// Paths of the built files, given by the build as Windows paths (Z: is Wine's view of /).
#ifndef KVHUSH_CVX
#error "the build defines KVHUSH_CVX"
#endif

struct ProcessResult {
  DWORD exitCode = 0;
  // Standard output and standard error, interleaved, with LF line ends; standard output alone
  // when standard error was asked for apart.
  std::string output;
  std::string errors;  // standard error, when asked for apart, with LF line ends
  bool finished = false;
  // The processes it started that still ran when it had ended, by name; ended since.
  std::vector<std::string> leftRunning;
};

// Starts applicationName with commandLine (given as is, so tests control every byte), feeds
// it input on its standard input, waits up to timeoutMs and collects what it printed. The
// process runs in a job of its own, which every process it starts joins too: what is left in
// the job once it has ended is what it left running (a process id alone could name a stranger,
// since ids are handed out again), and closing the job ends those. With errorsApart, standard
// error is collected apart from standard output.
ProcessResult RunProcess(const std::string& applicationName, const std::string& commandLine,
                         DWORD timeoutMs = 30000, const std::string& input = std::string(),
                         bool errorsApart = false);

// The ids of the processes in a job (and in the jobs within it) that have not ended; false
// when they cannot be listed.
bool ProcessIdsIn(HANDLE job, std::vector<DWORD>* ids);

// The names of the processes in a job that still run.
std::vector<std::string> ProcessesIn(HANDLE job);

std::string FolderOf(const std::string& path);

// A file's bytes; empty when it cannot be read. Shares every access with other handles.
std::string ReadWholeFile(const std::string& path);

// What tests/shipped_texts.txt says for key: the pinned texts of the shipped plug-in. A key
// that it does not hold gives a text that no file says, so the comparison fails and names it.
std::string ShippedText(const std::string& key);

// The names, one text, for messages: "[a.exe] [b.exe]".
std::string Listed(const std::vector<std::string>& names);

// Bytes as C++ would write them, so failure messages show every byte.
using cvhost::Printable;

// The host routines in a log, one text, as cvhost --log shows them.
std::string Trace(const std::vector<cvhost::HostEvent>& log);

// What the system's own routines read from a module and a file: the string with this id
// (LoadStringA), the function names from id 144 on, and the version resource's FileVersion
// (VerQueryValueA). The tests trust the system for the built files; cvhost reads plug-in files
// itself.
std::string SystemString(HMODULE module, unsigned id);
std::vector<std::string> SystemFunctionNames(HMODULE module);
std::string SystemFileVersion(const std::string& path);

// Milliseconds from a monotonic high-resolution counter.
double WallMs();

// CPU time of the calling thread in milliseconds. Under Wine the system's GetThreadTimes
// counts in 10 ms steps, too coarse for a pause, so Linux's own count for the thread is asked
// instead (nanoseconds).
double ThreadCpuMs();

// One call of the Pause function (index 1) with parameterText, timed by the wall clock and by
// the calling thread's CPU time.
struct TimedCall {
  std::string answer;
  double wallMs;
  double cpuMs;
};
TimedCall TimedPause(cvhost::EmulatedHost& host, const std::string& parameterText);

// A fixture with the built plug-in loaded into a fresh emulated host.
class LoadedPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(host_.Load(KVHUSH_CVX, &error), cvhost::EmulatedHost::LoadResult::Loaded) << error;
  }
  cvhost::EmulatedHost host_;
};
