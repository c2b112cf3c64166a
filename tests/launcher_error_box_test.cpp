// The real setup.exe's error box under Wine and the virtual display, found, read and closed the
// way a user would. These cases inject real input, which goes to whichever window is active,
// so they hold the display to themselves (RESOURCE_LOCK) and never run beside one another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_recorder.h"
#include "launcher_support.h"

namespace {

BOOL CALLBACK CollectChild(HWND child, LPARAM context) {
  reinterpret_cast<std::vector<HWND>*>(context)->push_back(child);
  return TRUE;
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

class LauncherErrorBoxTest : public LauncherTest {
 protected:
  // Waits for the error box of the launcher process and checks everything about it.
  HWND ExpectErrorBox(const std::string& what, const StartedProcess& launcher,
                      const std::string& caption = "Setup Error",
                      const std::string& text = "Setup cannot find the necessary files.");
};

// Everything about the box of a launcher that could not start the installer: caption, text,
// one OK button, the hidden window that owns it, and nothing else visible.
HWND LauncherErrorBoxTest::ExpectErrorBox(const std::string& what, const StartedProcess& launcher,
                                          const std::string& caption, const std::string& text) {
  HWND box = nullptr;
  const DWORD start = GetTickCount();
  while (box == nullptr && launcher.Running() && GetTickCount() - start < kLauncherWaitMs) {
    for (HWND window : TopLevelWindowsOf(launcher.pid(), true)) {
      if (ClassOf(window) == "#32770") box = window;
    }
    if (box == nullptr) WaitForSingleObject(launcher.handle(), 20);
  }
  if (box == nullptr) {
    const DWORD code = launcher.ExitCode(0);
    ADD_FAILURE() << what << ": expected the error box, but none appeared; the launcher "
                  << (code == STILL_ACTIVE ? "still runs"
                                           : "had ended with exit code " + std::to_string(code));
    return nullptr;
  }
  EXPECT_EQ(TextOf(box), caption) << what << ": the box's caption";
  std::vector<std::string> texts, buttons;
  for (HWND child : ChildrenOf(box)) {
    if (!IsWindowVisible(child)) continue;
    if (ClassOf(child) == "Button") buttons.push_back(TextOf(child));
    if (ClassOf(child) == "Static" && !TextOf(child).empty()) texts.push_back(TextOf(child));
  }
  EXPECT_EQ(texts, std::vector<std::string>{text}) << what << ": the box's text";
  EXPECT_EQ(buttons, std::vector<std::string>{"OK"}) << what << ": the box's buttons";

  HWND owner = GetWindow(box, GW_OWNER);
  if (owner == nullptr) {
    ADD_FAILURE() << what << ": expected the box to have the hidden window as owner, it has none";
    return box;
  }
  EXPECT_EQ(ClassOf(owner) + "/" + TextOf(owner), "Who Cares/Why Me")
      << what << ": the owner's class and title";
  EXPECT_FALSE(IsWindowVisible(owner)) << what << ": the owner became visible";
  // The open box disables its owner; the system adds WS_CLIPSIBLINGS to every top-level window.
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(owner, GWL_STYLE)) &
                ~static_cast<DWORD>(WS_CLIPSIBLINGS | WS_DISABLED),
            static_cast<DWORD>(WS_OVERLAPPEDWINDOW))
      << what << ": the owner's style";
  // Of the class, only its style can be read from another process.
  EXPECT_EQ(GetClassLongA(owner, GCL_STYLE), static_cast<DWORD>(CS_HREDRAW | CS_VREDRAW))
      << what << ": the class style";
  std::vector<std::string> others;
  for (HWND window : TopLevelWindowsOf(launcher.pid(), true)) {
    if (window != box) others.push_back(ClassOf(window) + "/" + TextOf(window));
  }
  EXPECT_TRUE(others.empty()) << what << ": something besides the box became visible: "
                              << (others.empty() ? "" : others.front());
  return box;
}

enum class Dismiss { OkButton, EscapeKey, CloseButton };
enum class Tail { None, CommandOf1025Bytes, ThirtyThousandBytes };

TEST_F(LauncherErrorBoxTest, ShowsTheErrorBoxWhenTheInstallerCannotStart) {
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
    const std::string folder =
        MakeInstallFolder("kvhush-fails-" + std::to_string(n++), c.installer);
    std::string tail;
    // folder + "files\setup.exe " + tail + terminator
    if (c.tail == Tail::CommandOf1025Bytes) tail.assign(1025 - folder.size() - 16 - 1, 'y');
    if (c.tail == Tail::ThirtyThousandBytes) tail.assign(30000, 'z');
    NewStart();
    const StartedProcess& launcher = Launch(folder + "setup.exe", "setup " + tail);
    HWND box = ExpectErrorBox(c.what, launcher);
    if (box == nullptr) continue;
    EXPECT_EQ(launcher.ExitCode(300), static_cast<DWORD>(STILL_ACTIVE))
        << c.what << ": expected the launcher to wait for the box, but it ended";
    // As a user would, try again if the first click or key press went astray: input reaches
    // a window only once the virtual display has made it active, which a loaded machine may take
    // many seconds to do. Each try waits up to 2 s for the box to go.
    for (int attempt = 0; attempt < 30 && IsWindowVisible(box); ++attempt) {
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
          if (!FindCloseButton(box, &at)) {
            ADD_FAILURE() << c.what << ": expected a close button on the box, found none";
            break;
          }
          PostMessageA(box, WM_SYSCOMMAND, SC_CLOSE, MAKELPARAM(at.x, at.y));
          break;
        }
      }
      for (int i = 0; i < 20 && IsWindowVisible(box); ++i) Sleep(100);
    }
    const DWORD code = launcher.ExitCode();
    EXPECT_EQ(code, 0u) << c.what << ": expected exit code 0 once the box was closed, got " << code
                        << (code == STILL_ACTIVE ? " (still running)" : "");
    const StandInRecord record = ReadCurrentRecord();
    EXPECT_FALSE(record.present) << c.what << ": expected no installer to start, but "
                                 << Printable(record.Get("path")) << " did";
  }
}

// The stop sound, then the box with one OK button and the stop icon, owned by the hidden
// window: neither the sound nor the kind of icon leaves a trace that could be looked at
// afterwards, so the launcher's calls themselves are recorded.
TEST_F(LauncherErrorBoxTest, SoundsTheStopBeepThenShowsTheBoxWithTheStopIcon) {
  const std::string folder = MakeInstallFolder("kvhush-stop", Installer::NoFilesFolder);
  CallRecorder recorder({{"user32.dll", "MessageBeep", "x"},
                         {"user32.dll", "MessageBoxA", "wttx"},
                         {"user32.dll", "MessageBoxW", "wttx"},
                         {"user32.dll", "MessageBoxExA", "wttxx"},
                         {"user32.dll", "MessageBoxIndirectA", "x"}});
  // Closes the box as a user would, once it is up.
  auto closeTheBox = [](DWORD pid) {
    for (HWND window : TopLevelWindowsOf(pid, true)) {
      if (ClassOf(window) == "#32770") PostMessageA(window, WM_COMMAND, IDOK, 0);
    }
  };
  ASSERT_TRUE(recorder.Run(folder + "setup.exe", "setup", closeTheBox, kLauncherWaitMs))
      << recorder.error();
  std::string calls;
  for (const std::string& call : recorder.calls()) calls += call + "; ";
  // 0x10 is MB_ICONHAND: as MessageBeep's argument the stop sound, as the box's type one OK
  // button (MB_OK is 0) and the stop icon.
  EXPECT_EQ(calls,
            "MessageBeep(0x10); MessageBoxA(Who Cares/Why Me, \"Setup cannot find the necessary "
            "files.\", \"Setup Error\", 0x10); ")
      << "the launcher's calls of the sound and the box, in their order";
  EXPECT_EQ(recorder.exitCode(), 0u) << "the launcher's exit code once the box was closed";
}

// A translated string table with texts longer than the launcher's buffers: the box shows them
// cut to 59 and 254 characters.
TEST_F(LauncherErrorBoxTest, CutsTranslatedTextsToItsBuffers) {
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

  const StartedProcess& launcher = Launch(folder + "setup.exe", "setup");
  HWND box = ExpectErrorBox("an 80-character caption and a 300-character text", launcher,
                            caption.substr(0, 59), text.substr(0, 254));
  if (box != nullptr) PostMessageA(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(launcher.ExitCode(), 0u) << "the launcher once the box was closed";
}

// A path that the system reports cut though it is shorter than the buffer, as Windows does when
// a double-byte character would not fit whole at its end: only the error code says so, and the
// launcher shows its box rather than start the installer that the path seems to lead to. Under
// Wine no path is reported cut that way, so a copy of the launcher imports its KERNEL32
// routines through KVHCUT32.dll, whose GetModuleFileNameA says "cut" on request; first, with
// nothing cut, the copy must start the installer as the launcher does.
TEST_F(LauncherErrorBoxTest, ShowsTheErrorBoxWhenTheSystemSaysItsPathIsCut) {
  const std::string folder = MakeInstallFolder("kvhush-cut", Installer::StandIn);
  const std::string copy = folder + "setup.exe";
  HANDLE file = CreateFileA(copy.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::string bytes(GetFileSize(file, nullptr), '\0');
  DWORD done = 0;
  ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  const std::string from("KERNEL32.dll\0", 13), to("KVHCUT32.dll\0", 13);
  const size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << "the launcher names no KERNEL32.dll";
  ASSERT_EQ(bytes.find(from, at + 1), std::string::npos) << "KERNEL32.dll named twice";
  bytes.replace(at, to.size(), to);
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  CloseHandle(file);
  ASSERT_EQ(done, bytes.size());
  ASSERT_TRUE(CopyFileA(CUT_PATH_KERNEL32, (folder + "KVHCUT32.dll").c_str(), FALSE));
  struct CutFlag {
    ~CutFlag() { SetEnvironmentVariableA("KVHUSH_TEST_CUT", nullptr); }
  } flag;

  ExpectInstallerStarted("the copy through KVHCUT32.dll, with its path whole", copy, "setup /S",
                         folder, "/S");
  SetEnvironmentVariableA("KVHUSH_TEST_CUT", "1");
  NewStart();
  const StartedProcess& launcher = Launch(copy, "setup /S");
  HWND box = ExpectErrorBox("a path the system says it cut", launcher);
  if (box != nullptr) PostMessageA(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(launcher.ExitCode(), 0u) << "the launcher once the box was closed";
  const StandInRecord record = WaitForRecord(2000);
  EXPECT_FALSE(record.present) << "a path the system says it cut: expected nothing started, but "
                               << Printable(record.Get("path")) << " was";
  if (record.present) ReleaseStandIn(record);
}

// While the box is open, the hidden window still answers: the exit command (in the low 16
// bits of wParam) and WM_DESTROY end the launcher; any other command does nothing.
TEST_F(LauncherErrorBoxTest, HiddenWindowAnswersWhileTheBoxIsOpen) {
  struct Case {
    const char* what;
    UINT message;
    WPARAM wParam;
  };
  const Case cases[] = {
      {"WM_COMMAND 40007", WM_COMMAND, 40007},
      {"WM_COMMAND 40007 with notification code 1", WM_COMMAND, MAKEWPARAM(40007, 1)},
      {"WM_DESTROY", WM_DESTROY, 0}};
  const std::string folder = MakeInstallFolder("kvhush-window", Installer::NoFilesFolder);
  for (const Case& c : cases) {
    const StartedProcess& launcher = Launch(folder + "setup.exe", "setup");
    HWND box = ExpectErrorBox(c.what, launcher);
    if (box == nullptr) continue;
    HWND owner = GetWindow(box, GW_OWNER);
    for (WPARAM other : {WPARAM{40008}, WPARAM{40006}, WPARAM{MAKEWPARAM(40008, 40007)}}) {
      SendMessageA(owner, WM_COMMAND, other, 0);
    }
    EXPECT_EQ(launcher.ExitCode(500), static_cast<DWORD>(STILL_ACTIVE))
        << c.what
        << ": expected commands 40006 and 40008 to leave the launcher running, but it "
           "ended";
    EXPECT_TRUE(IsWindow(box)) << c.what << ": the box closed on commands 40006 and 40008";
    SendMessageA(owner, c.message, c.wParam, 0);
    const DWORD code = launcher.ExitCode();
    EXPECT_EQ(code, 0u) << c.what << ": expected the launcher to end with exit code 0, got " << code
                        << (code == STILL_ACTIVE ? " (still running)" : "");
  }
}

// A folder whose name code page 1252 cannot write (Cyrillic here): the launcher's own path
// reaches it with "?" for each such character, so no installer can be found there, even one
// that is present, and the box appears. A program that uses the ANSI forms sees its own path
// the same way.
TEST_F(LauncherErrorBoxTest, ShowsTheErrorBoxInAFolderItsCodePageCannotWrite) {
  const std::wstring name =
      L"kvhush-\x041F\x0440\x0438\x0432\x0435\x0442-" + std::wstring(tag_.begin(), tag_.end());
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + name + L"\\";
  // Made and removed through the wide forms, which keep the name.
  struct Folder {
    std::wstring path;
    ~Folder() {
      for (const wchar_t* file : {L"files\\setup.exe", L"setup.exe"}) {
        for (int i = 0; i < 50 && !DeleteFileW((path + file).c_str()) &&
                        GetLastError() != ERROR_FILE_NOT_FOUND;
             ++i) {
          Sleep(100);  // a stand-in may still be ending
        }
      }
      RemoveDirectoryW((path + L"files").c_str());
      RemoveDirectoryW(path.c_str());
    }
  } made{folder};
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((folder + L"files").c_str(), nullptr));
  const std::string setup = launcher_, standIn = STANDIN_EXE;
  ASSERT_TRUE(CopyFileW(std::wstring(setup.begin(), setup.end()).c_str(),
                        (folder + L"setup.exe").c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(std::wstring(standIn.begin(), standIn.end()).c_str(),
                        (folder + L"files\\setup.exe").c_str(), FALSE));

  auto start = [&](const std::wstring& program) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::wstring line = L"setup";
    EXPECT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process))
        << "CreateProcessW: error " << GetLastError();
    return StartedProcess(process);
  };

  NewStart();
  const StartedProcess launcher = start(folder + L"setup.exe");
  HWND box = ExpectErrorBox("a launcher in a Cyrillic folder", launcher);
  if (box != nullptr) PostMessageA(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(launcher.ExitCode(), 0u) << "the launcher once the box was closed";
  EXPECT_FALSE(ReadCurrentRecord().present) << "expected no installer to start";

  // The stand-in, started straight, reads its own path through the ANSI forms.
  NewStart();
  const StartedProcess direct = start(folder + L"files\\setup.exe");
  const StandInRecord record = WaitForRecord();
  ASSERT_TRUE(record.present) << "the stand-in started straight wrote no record";
  EXPECT_NE(record.Get("path").find("kvhush-" + std::string(6, '?') + "-"), std::string::npos)
      << "expected its ANSI path to show ? for each Cyrillic character, got "
      << Printable(record.Get("path"));
  ReleaseStandIn(record);
}

}  // namespace
