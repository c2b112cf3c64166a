// The real setup.exe under Wine and a virtual display: copies of it in temporary folders, a
// stand-in installer that records how it was started, and the error box found, read and
// closed the way a user would.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr DWORD kWaitMs = 20000;

enum class Installer { StandIn, NoFilesFolder, NoInstaller, NotAProgram };

std::map<std::string, std::string> ReadRecord(const std::string& path) {
  std::map<std::string, std::string> fields;
  HANDLE file =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fields;
  std::string text;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  CloseHandle(file);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ClassOf(HWND window) {
  char name[256] = {};
  GetClassNameA(window, name, sizeof name);
  return name;
}

std::string TextOf(HWND window) {
  char text[1024] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

struct WindowSearch {
  DWORD pid;
  bool visibleOnly;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectTopLevel(HWND window, LPARAM context) {
  auto& search = *reinterpret_cast<WindowSearch*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == search.pid && (!search.visibleOnly || IsWindowVisible(window))) {
    search.found.push_back(window);
  }
  return TRUE;
}

BOOL CALLBACK CollectChild(HWND child, LPARAM context) {
  reinterpret_cast<std::vector<HWND>*>(context)->push_back(child);
  return TRUE;
}

std::vector<HWND> TopLevelWindowsOf(DWORD pid, bool visibleOnly) {
  WindowSearch search = {pid, visibleOnly, {}};
  EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::vector<HWND> ChildrenOf(HWND parent) {
  std::vector<HWND> children;
  EnumChildWindows(parent, CollectChild, reinterpret_cast<LPARAM>(&children));
  return children;
}

// The middle of the close button of a window's caption, as the window answers hit tests.
bool FindCloseButton(HWND window, POINT* at) {
  RECT r;
  GetWindowRect(window, &r);
  auto isClose = [window](LONG x, LONG y) {
    return SendMessageA(window, WM_NCHITTEST, 0, MAKELPARAM(x, y)) == HTCLOSE;
  };
  for (LONG y = r.top; y < r.top + 40 && y < r.bottom; ++y) {
    for (LONG x = r.right - 1; x > r.right - 80 && x > r.left; --x) {
      if (!isClose(x, y)) continue;
      LONG left = x, bottom = y;
      while (isClose(left - 1, y)) --left;
      while (isClose((left + x) / 2, bottom + 1)) ++bottom;
      *at = {(left + x) / 2, (y + bottom) / 2};
      return true;
    }
  }
  return false;
}

// A left click at a screen point, with the position carried in the events themselves.
void Click(POINT at) {
  INPUT input[3] = {};
  const LONG x = at.x * 65535 / (GetSystemMetrics(SM_CXSCREEN) - 1);
  const LONG y = at.y * 65535 / (GetSystemMetrics(SM_CYSCREEN) - 1);
  const DWORD flags[3] = {MOUSEEVENTF_MOVE, MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP};
  for (int i = 0; i < 3; ++i) {
    input[i].type = INPUT_MOUSE;
    input[i].mi.dx = x;
    input[i].mi.dy = y;
    input[i].mi.dwFlags = flags[i] | MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  }
  SendInput(3, input, sizeof(INPUT));
}

void PressKey(WORD key) {
  INPUT input[2] = {};
  input[0].type = input[1].type = INPUT_KEYBOARD;
  input[0].ki.wVk = input[1].ki.wVk = key;
  input[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, input, sizeof(INPUT));
}

POINT CenterOf(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tag = std::to_string(GetCurrentProcessId());
    mark_ = "mark-" + tag;
    const std::string releaseName = "kvhush-test-release-" + tag;
    release_ = CreateEventA(nullptr, TRUE, FALSE, releaseName.c_str());
    ASSERT_NE(release_, nullptr);
    // Inherited by the launcher and through it by the installer.
    SetEnvironmentVariableA("KVHUSH_TEST_MARK", mark_.c_str());
    SetEnvironmentVariableA("KVHUSH_TEST_RELEASE", releaseName.c_str());
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    temp_ = temp;
    workDirectory_ = MakeDirectory("kvhush-work-" + tag);
  }

  void TearDown() override {
    SetEvent(release_);
    for (HANDLE process : launched_) {
      if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) TerminateProcess(process, 99);
      CloseHandle(process);
    }
    CloseHandle(release_);
    for (auto it = madeFiles_.rbegin(); it != madeFiles_.rend(); ++it) DeleteFileA(it->c_str());
    for (int pass = 0; pass < 50 && !madeDirectories_.empty(); ++pass) {
      // The stand-in may still be ending; its folder goes once it has.
      for (auto it = madeDirectories_.rbegin(); it != madeDirectories_.rend(); ++it) {
        DeleteFileA((*it + "\\record.txt").c_str());
        DeleteFileA((*it + "\\setup.exe").c_str());
        RemoveDirectoryA(it->c_str());
      }
      std::vector<std::string> left;
      for (const auto& d : madeDirectories_) {
        if (FileExists(d)) left.push_back(d);
      }
      madeDirectories_ = left;
      if (!left.empty()) Sleep(100);
    }
  }

  std::string MakeDirectory(const std::string& name) {
    const std::string path = temp_ + name;
    CreateDirectoryA(path.c_str(), nullptr);
    madeDirectories_.push_back(path);
    return path;
  }

  // A folder holding a copy of the launcher and, as asked, files\setup.exe; answers the
  // folder's path with its trailing backslash.
  std::string MakeInstallFolder(const std::string& name, Installer installer) {
    const std::string folder =
        MakeDirectory(name + " " + std::to_string(GetCurrentProcessId())) + "\\";
    EXPECT_TRUE(CopyFileA(SETUP_EXE, (folder + "setup.exe").c_str(), FALSE));
    if (installer != Installer::NoFilesFolder) MakeDirectory(folder.substr(temp_.size()) + "files");
    if (installer == Installer::StandIn) {
      EXPECT_TRUE(CopyFileA(STANDIN_EXE, (folder + "files\\setup.exe").c_str(), FALSE));
    } else if (installer == Installer::NotAProgram) {
      const std::string path = folder + "files\\setup.exe";
      HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      DWORD written;
      WriteFile(file, "not a program\r\n", 15, &written, nullptr);
      CloseHandle(file);
      madeFiles_.push_back(path);
    }
    return folder;
  }

  // Starts the launcher in folder with exactly this command line, from the work directory.
  PROCESS_INFORMATION Launch(const std::string& folder, const std::string& commandLine) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::string line = commandLine;
    EXPECT_TRUE(CreateProcessA((folder + "setup.exe").c_str(), line.data(), nullptr, nullptr, FALSE,
                               0, nullptr, workDirectory_.c_str(), &startup, &process))
        << GetLastError();
    CloseHandle(process.hThread);
    launched_.push_back(process.hProcess);
    return process;
  }

  // Waits for the launcher to end and answers its exit code, or STILL_ACTIVE.
  static DWORD ExitCodeOf(HANDLE process, DWORD waitMs = kWaitMs) {
    WaitForSingleObject(process, waitMs);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process, &code);
    return code;
  }

  std::map<std::string, std::string> WaitForRecord(const std::string& folder) {
    const std::string path = folder + "files\\record.txt";
    for (DWORD waited = 0; waited < kWaitMs && !FileExists(path); waited += 50) Sleep(50);
    madeFiles_.push_back(path);
    return ReadRecord(path);
  }

  // Checks one start of the installer, then lets the stand-in go.
  void ExpectInstallerStarted(const std::string& folder, const std::string& commandLine,
                              const std::string& tail) {
    PROCESS_INFORMATION launcher = Launch(folder, commandLine);
    EXPECT_EQ(ExitCodeOf(launcher.hProcess), 0u);
    EXPECT_TRUE(TopLevelWindowsOf(launcher.dwProcessId, true).empty());
    auto record = WaitForRecord(folder);
    ASSERT_FALSE(record.empty()) << "the installer did not start";
    EXPECT_EQ(record["command"], folder + "files\\setup.exe " + tail);
    EXPECT_EQ(record["path"], folder + "files\\setup.exe");
    EXPECT_EQ(record["directory"], workDirectory_);
    EXPECT_EQ(record["mark"], mark_);
    EXPECT_EQ(record["console flags"], "1") << "not the root of a new process group";
    // The launcher has ended while the installer still runs.
    HANDLE installer =
        OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(record["pid"])));
    ASSERT_NE(installer, nullptr);
    EXPECT_EQ(WaitForSingleObject(installer, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(release_);
    EXPECT_EQ(WaitForSingleObject(installer, kWaitMs), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(installer);
    ResetEvent(release_);
    DeleteFileA((folder + "files\\record.txt").c_str());
  }

  // Waits for the error box of the launcher process and checks everything about it.
  HWND ExpectErrorBox(const PROCESS_INFORMATION& launcher,
                      const std::string& caption = "Setup Error",
                      const std::string& text = "Setup cannot find the necessary files.") {
    HWND box = nullptr;
    for (DWORD waited = 0; waited < kWaitMs && box == nullptr; waited += 50) {
      for (HWND window : TopLevelWindowsOf(launcher.dwProcessId, true)) {
        if (ClassOf(window) == "#32770") box = window;
      }
      if (box == nullptr) {
        if (WaitForSingleObject(launcher.hProcess, 50) == WAIT_OBJECT_0) break;
      }
    }
    if (box == nullptr) {
      ADD_FAILURE() << "no error box appeared";
      return nullptr;
    }
    EXPECT_EQ(TextOf(box), caption);
    std::vector<std::string> texts, buttons;
    for (HWND child : ChildrenOf(box)) {
      if (!IsWindowVisible(child)) continue;
      if (ClassOf(child) == "Button") buttons.push_back(TextOf(child));
      if (ClassOf(child) == "Static" && !TextOf(child).empty()) texts.push_back(TextOf(child));
    }
    EXPECT_EQ(texts, std::vector<std::string>{text});
    EXPECT_EQ(buttons, std::vector<std::string>{"OK"});

    HWND owner = GetWindow(box, GW_OWNER);
    EXPECT_NE(owner, nullptr);
    EXPECT_EQ(ClassOf(owner), "Who Cares");
    EXPECT_EQ(TextOf(owner), "Why Me");
    EXPECT_FALSE(IsWindowVisible(owner));
    // The open box disables its owner; the system adds WS_CLIPSIBLINGS to every top-level window.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(owner, GWL_STYLE)) &
                  ~static_cast<DWORD>(WS_CLIPSIBLINGS | WS_DISABLED),
              static_cast<DWORD>(WS_OVERLAPPEDWINDOW));
    // Of the class, only its style can be read from another process.
    EXPECT_EQ(GetClassLongA(owner, GCL_STYLE), static_cast<DWORD>(CS_HREDRAW | CS_VREDRAW));
    EXPECT_EQ(TopLevelWindowsOf(launcher.dwProcessId, true), std::vector<HWND>{box})
        << "something besides the box became visible";
    return box;
  }

  std::string temp_;
  std::string workDirectory_;
  std::string mark_;
  HANDLE release_ = nullptr;
  std::vector<HANDLE> launched_;
  std::vector<std::string> madeDirectories_;
  std::vector<std::string> madeFiles_;
};

TEST_F(LauncherTest, HandsItsCommandTailOnByteForByte) {
  const std::string folder = MakeInstallFolder("kvhush-launcher", Installer::StandIn);
  const std::string self = folder + "setup.exe";
  struct Case {
    std::string commandLine;
    std::string tail;
  };
  const Case cases[] = {
      {"setup", ""},
      {"setup.exe /S", "/S"},
      {"setup a b", "a b"},
      {"setup \"quoted arg\"  inner   trailing  ", "\"quoted arg\"  inner   trailing  "},
      {"setup\t \t/x", "/x"},
      {"\"" + self + "\" /S /D=C:\\Program Files\\Corvane", "/S /D=C:\\Program Files\\Corvane"},
      {"\"" + self + "\"", ""},
      {"\"" + self + "\"   ", ""},
      {"\"" + self, ""},  // no closing quote: all of it is the name
      {"\"setup\"text after", "text after"},
      {"\"set up\"\"next\"", "\"next\""},
      {" \tsetup.exe arg", "setup.exe arg"},  // a leading blank makes the name empty
      {"set\xE9up arg\xE9 \xA0", "arg\xE9 \xA0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("command line [" + c.commandLine + "]");
    ExpectInstallerStarted(folder, c.commandLine, c.tail);
  }
}

TEST_F(LauncherTest, StartsFromAFolderWithBlanksInItsPath) {
  const std::string folder = MakeInstallFolder("kvhush launcher  with blanks", Installer::StandIn);
  ExpectInstallerStarted(folder, "setup", "");
  ExpectInstallerStarted(folder, "\"" + folder + "setup.exe\" -q \"x y\"", "-q \"x y\"");
}

TEST_F(LauncherTest, StartsWhenTheCommandJustFits) {
  const std::string folder = MakeInstallFolder("kvhush-fits", Installer::StandIn);
  // folder + "files\setup.exe " + tail + terminator, at 1023 and at exactly 1024 bytes.
  for (size_t total : {1023u, 1024u}) {
    SCOPED_TRACE(testing::Message() << total << " bytes");
    const std::string tail(total - folder.size() - 16 - 1, 'x');
    ExpectInstallerStarted(folder, "setup " + tail, tail);
  }
}

enum class Dismiss { OkButton, EscapeKey, CloseButton };
enum class Tail { None, CommandOf1025Bytes, ThirtyThousandBytes };

TEST_F(LauncherTest, ShowsTheErrorBoxWhenTheInstallerCannotStart) {
  struct Case {
    const char* what;
    Installer installer;
    Tail tail;
    Dismiss dismiss;
  };
  const Case cases[] = {
      {"no files folder", Installer::NoFilesFolder, Tail::None, Dismiss::OkButton},
      {"no installer", Installer::NoInstaller, Tail::None, Dismiss::CloseButton},
      {"not a program", Installer::NotAProgram, Tail::None, Dismiss::EscapeKey},
      {"command of 1025 bytes", Installer::StandIn, Tail::CommandOf1025Bytes, Dismiss::OkButton},
      {"30000-byte tail", Installer::StandIn, Tail::ThirtyThousandBytes, Dismiss::EscapeKey},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder =
        MakeInstallFolder("kvhush-fails-" + std::to_string(n++), c.installer);
    std::string tail;
    // folder + "files\setup.exe " + tail + terminator
    if (c.tail == Tail::CommandOf1025Bytes) tail.assign(1025 - folder.size() - 16 - 1, 'y');
    if (c.tail == Tail::ThirtyThousandBytes) tail.assign(30000, 'z');
    PROCESS_INFORMATION launcher = Launch(folder, "setup " + tail);
    HWND box = ExpectErrorBox(launcher);
    if (box == nullptr) continue;
    EXPECT_EQ(ExitCodeOf(launcher.hProcess, 300), static_cast<DWORD>(STILL_ACTIVE))
        << "ended before the user closed the box";
    // As a user would, try again if the first click or key press went astray: input reaches
    // a window only once the virtual display has made it active.
    for (int attempt = 0; attempt < 5 && IsWindowVisible(box); ++attempt) {
      SetForegroundWindow(box);
      switch (c.dismiss) {
        case Dismiss::OkButton: {
          RECT r;
          GetWindowRect(GetDlgItem(box, IDOK), &r);
          Click(CenterOf(r));
          break;
        }
        case Dismiss::EscapeKey:
          PressKey(VK_ESCAPE);
          break;
        case Dismiss::CloseButton: {
          // Wine's caption buttons track the mouse in a loop of their own that injected
          // clicks do not reach; the button's command, sent as the caption sends it, is what
          // the box sees when the button is clicked.
          POINT at;
          ASSERT_TRUE(FindCloseButton(box, &at)) << "the box has no close button";
          PostMessageA(box, WM_SYSCOMMAND, SC_CLOSE, MAKELPARAM(at.x, at.y));
          break;
        }
      }
      for (int i = 0; i < 20 && IsWindowVisible(box); ++i) Sleep(100);
    }
    EXPECT_EQ(ExitCodeOf(launcher.hProcess), 0u);
    EXPECT_FALSE(FileExists(folder + "files\\record.txt")) << "an installer started";
  }
}

// A translated string table with texts longer than the launcher's buffers: the box shows them
// cut to 59 and 254 characters.
TEST_F(LauncherTest, CutsTranslatedTextsToItsBuffers) {
  const std::string folder = MakeInstallFolder("kvhush-translated", Installer::NoFilesFolder);
  const std::string caption(80, 'C'), text = std::string(299, 't') + "!";
  // String block 1 holds ids 0 to 15, each a length and UTF-16 characters.
  std::vector<WCHAR> block;
  for (unsigned id = 0; id < 16; ++id) {
    const std::string& entry = id == 1 ? caption : id == 2 ? text : std::string();
    block.push_back(static_cast<WCHAR>(entry.size()));
    block.insert(block.end(), entry.begin(), entry.end());
  }
  HANDLE update = BeginUpdateResourceA((folder + "setup.exe").c_str(), FALSE);
  ASSERT_NE(update, nullptr);
  ASSERT_TRUE(UpdateResourceA(update, MAKEINTRESOURCEA(6), MAKEINTRESOURCEA(1), 1033, block.data(),
                              static_cast<DWORD>(block.size() * sizeof(WCHAR))));
  ASSERT_TRUE(EndUpdateResourceA(update, FALSE));

  PROCESS_INFORMATION launcher = Launch(folder, "setup");
  HWND box = ExpectErrorBox(launcher, caption.substr(0, 59), text.substr(0, 254));
  if (box != nullptr) PostMessageA(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(ExitCodeOf(launcher.hProcess), 0u);
}

// While the box is open, the hidden window still answers: the exit command (in the low 16
// bits of wParam) and WM_DESTROY end the launcher; any other command does nothing.
TEST_F(LauncherTest, HiddenWindowAnswersWhileTheBoxIsOpen) {
  struct Case {
    UINT message;
    WPARAM wParam;
  };
  const Case cases[] = {{WM_COMMAND, 40007}, {WM_COMMAND, MAKEWPARAM(40007, 1)}, {WM_DESTROY, 0}};
  const std::string folder = MakeInstallFolder("kvhush-window", Installer::NoFilesFolder);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "message " << c.message << ", wParam " << c.wParam);
    PROCESS_INFORMATION launcher = Launch(folder, "setup");
    HWND box = ExpectErrorBox(launcher);
    if (box == nullptr) continue;
    HWND owner = GetWindow(box, GW_OWNER);
    for (WPARAM other : {WPARAM{40008}, WPARAM{40006}, WPARAM{MAKEWPARAM(40008, 40007)}}) {
      SendMessageA(owner, WM_COMMAND, other, 0);
    }
    EXPECT_EQ(ExitCodeOf(launcher.hProcess, 500), static_cast<DWORD>(STILL_ACTIVE))
        << "another command ended the launcher";
    EXPECT_TRUE(IsWindow(box));
    SendMessageA(owner, c.message, c.wParam, 0);
    EXPECT_EQ(ExitCodeOf(launcher.hProcess), 0u);
  }
}

}  // namespace
