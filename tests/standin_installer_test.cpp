// The stand-in installer is the launcher tests' only witness of how the installer was started,
// so it is checked on its own: started straight by the test in each of the ways it tells apart,
// it must record each way as it was, or a launcher that starts it wrongly would pass.
#include <gtest/gtest.h>

#include <string>

#include "launcher_support.h"

namespace {

class StandInInstallerTest : public LauncherTest {};

TEST_F(StandInInstallerTest, RecordsHowItWasStarted) {
  const std::string folder = MakeInstallFolder("kvhush-standin", Installer::StandIn);
  const std::string path = folder + "files\\setup.exe";
  struct Case {
    const char* what;
    DWORD creationFlags;
    BOOL inheritHandles;
    DWORD startupFlags;
    WORD showWindow;
    // What it must record.
    const char* consoleFlags;
    const char* recordedStartupFlags;
    const char* recordedShowWindow;
    const char* inheritedHandle;
  };
  const Case cases[] = {
      {"nothing asked", 0, FALSE, 0, 0, "0", "0x0", "0", "absent"},
      {"a new process group", CREATE_NEW_PROCESS_GROUP, FALSE, 0, 0, "1", "0x0", "0", "absent"},
      {"handles inherited", 0, TRUE, 0, 0, "0", "0x0", "0", "present"},
      {"a show state", 0, FALSE, STARTF_USESHOWWINDOW, SW_SHOWMINNOACTIVE, "0", "0x1", "7",
       "absent"},
      {"all of them", CREATE_NEW_PROCESS_GROUP, TRUE, STARTF_USESHOWWINDOW, SW_SHOWMINNOACTIVE, "1",
       "0x1", "7", "present"},
  };
  for (const Case& c : cases) {
    const std::string commandLine = "\"" + path + "\" /case \"" + c.what + "\"";
    NewStart();
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = c.startupFlags;
    startup.wShowWindow = c.showWindow;
    PROCESS_INFORMATION info = {};
    std::string line = commandLine;
    ASSERT_TRUE(CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, c.inheritHandles,
                               c.creationFlags, nullptr, workDirectory_.c_str(), &startup, &info))
        << c.what << ": cannot start the stand-in: error " << GetLastError();
    const StartedProcess standIn(info);
    const StandInRecord record = WaitForRecord();
    if (!record.present) {
      ADD_FAILURE() << c.what << ": the stand-in wrote no record";
      continue;
    }
    const std::pair<const char*, std::string> expected[] = {
        {"command", commandLine},
        {"path", path},
        {"directory", workDirectory_},
        {"mark", mark_},
        {"console flags", c.consoleFlags},
        {"startup flags", c.recordedStartupFlags},
        {"show window", c.recordedShowWindow},
        {"inherited handle", c.inheritedHandle},
        {"code page", std::to_string(GetACP())},
    };
    for (const auto& field : expected) {
      EXPECT_EQ(record.Get(field.first), field.second)
          << "started with " << c.what << ": what the stand-in recorded as " << field.first;
    }
    ReleaseStandIn(record);
  }
}

}  // namespace
