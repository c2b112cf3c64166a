// What the launcher tests share: copies of the real setup.exe in temporary folders beside a
// stand-in installer, each start of it with its own record and release event, and cleanup of
// every process and file on every path, so that one failed case cannot reach the next.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

// Long enough for a Wine process to start and end on a machine whose every core is busy; only
// a failing case ever waits this long.
constexpr DWORD kLauncherWaitMs = 30000;

enum class Installer { StandIn, NoFilesFolder, NoInstaller, NotAProgram };

std::string ClassOf(HWND window);
std::string TextOf(HWND window);
std::vector<HWND> TopLevelWindowsOf(DWORD pid, bool visibleOnly);
bool FileExists(const std::string& path);

// A process the test started; ended (if still running) and closed when it goes.
class StartedProcess {
 public:
  StartedProcess() = default;
  explicit StartedProcess(const PROCESS_INFORMATION& info);
  StartedProcess(StartedProcess&& other) noexcept;
  StartedProcess& operator=(StartedProcess&& other) noexcept;
  ~StartedProcess();
  HANDLE handle() const { return process_; }
  DWORD pid() const { return pid_; }
  bool Running() const { return process_ != nullptr && WaitForSingleObject(process_, 0) != 0; }
  // Waits for the process to end; answers its exit code, or STILL_ACTIVE.
  DWORD ExitCode(DWORD waitMs = kLauncherWaitMs) const;

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// One start of an installer as the stand-in recorded it.
struct StandInRecord {
  bool present = false;
  std::map<std::string, std::string> fields;
  std::string Get(const std::string& key) const;
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new folder below the temporary folder; answers its path without a trailing backslash.
  std::string MakeDirectory(const std::string& name);
  // A folder holding a copy of the launcher under launcherName and, as asked, files\setup.exe;
  // answers the folder's path with its trailing backslash.
  std::string MakeInstallFolder(const std::string& name, Installer installer,
                                const std::string& launcherName = "setup.exe");
  // Another stand-in, at folder + relativePath: a program the launcher must not start.
  void PlaceDecoy(const std::string& folder, const std::string& relativePath);

  // The next start gets a record file and a release event of its own; the record is removed,
  // and its stand-in released, when the case ends.
  void NewStart();
  // Starts the launcher at path with exactly this command line, from the work directory, with
  // handle inheritance on (so the launcher holds the test's inheritable handle). The process
  // is ended, if it still runs, when the case ends.
  const StartedProcess& Launch(const std::string& path, const std::string& commandLine);
  // Waits until the launcher has ended; meanwhile collects every window of it that was
  // visible, as "class/title".
  std::vector<std::string> WatchUntilEnded(const StartedProcess& launcher);
  // Waits for the record of the current start; absent if none came within the wait.
  StandInRecord WaitForRecord(DWORD waitMs = kLauncherWaitMs);
  StandInRecord ReadCurrentRecord() const;
  // Lets the stand-in of the current start end, and waits for it.
  void ReleaseStandIn(const StandInRecord& record);

  // One start of the launcher that must start the installer at folder + "files\setup.exe"
  // with command line folder + "files\setup.exe " + tail, without a window of its own; every
  // field the stand-in records is checked, and each difference named once with the case.
  void ExpectInstallerStarted(const std::string& what, const std::string& launcherPath,
                              const std::string& commandLine, const std::string& folder,
                              const std::string& tail);

  std::string launcher_;  // the setup.exe that the cases copy
  // Where a start without an application name would lead: every folder made for a case holds a
  // blank, and a command line that the system cuts at its first blank names this program.
  std::string decoy_;
  std::string temp_;
  std::string workDirectory_;
  std::string mark_;
  std::string tag_;

 private:
  struct Start {
    std::string record;
    HANDLE release;
  };
  std::vector<Start> starts_;
  std::vector<HANDLE> standIns_;
  std::deque<StartedProcess> launched_;
  std::vector<std::string> madeDirectories_;
  HANDLE inheritable_ = nullptr;
};
