// setup.exe: starts files\setup.exe from its own folder with its own command tail and ends at
// once; when the system will not start it, beeps and shows an error box.
#include <windows.h>

#include "command_line.h"

constexpr int kCaptionCapacity = 60;
constexpr int kMessageCapacity = 255;
constexpr UINT kErrorCaptionId = 1;
constexpr UINT kErrorTextId = 2;
constexpr WORD kExitCommandId = 40007;
constexpr char kClassName[] = "Who Cares";
constexpr char kWindowTitle[] = "Why Me";

// The command tail that WinMain receives; LaunchInstaller hands it on.
static const char* gCommandTail = "";

static_assert(sizeof(STARTUPINFOA) == 68, "the start-up information the system expects");

// The image's own base, which is its instance handle; provided by the linker.
extern "C" IMAGE_DOS_HEADER __ImageBase;

static LRESULT CALLBACK LauncherWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wParam) == kExitCommandId) {
        DestroyWindow(window);
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

static ATOM RegisterLauncherClass(HINSTANCE instance) {
  WNDCLASSA windowClass;
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = LauncherWndProc;
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(1));
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszMenuName = nullptr;
  windowClass.lpszClassName = kClassName;
  return RegisterClassA(&windowClass);
}

static void ReportLaunchFailure(HINSTANCE instance, HWND owner) {
  char caption[kCaptionCapacity];
  char text[256];
  LoadStringA(instance, kErrorCaptionId, caption, kCaptionCapacity);
  LoadStringA(instance, kErrorTextId, text, kMessageCapacity);
  MessageBeep(MB_ICONHAND);
  MessageBoxA(owner, text, caption, MB_OK | MB_ICONHAND);
}

// Whether a byte begins a double-byte character in the system's ANSI code page.
static bool IsAnsiLeadByte(unsigned char byte) { return IsDBCSLeadByte(byte) != FALSE; }

static int LaunchInstaller(HINSTANCE instance) {
  // Hidden for good: it only owns the error box.
  HWND window = CreateWindowExA(0, kClassName, kWindowTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                                CW_USEDEFAULT, 0, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 0;

  // No window placement, title, show state or standard handles are passed on.
  STARTUPINFOA startup;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&startup);
  for (unsigned i = 0; i < sizeof startup; ++i) bytes[i] = 0;
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;

  char command[kCommandCapacity];
  char applicationName[kCommandCapacity];
  // A path that does not fit is cut, and then the answer may be shorter than the buffer: in a
  // double-byte code page it stops before a character that would not fit whole. Only the
  // error code tells, and a call that works need not clear it.
  SetLastError(ERROR_SUCCESS);
  const DWORD pathLength = GetModuleFileNameA(instance, command, kCommandCapacity);
  const bool pathCut = GetLastError() == ERROR_INSUFFICIENT_BUFFER;
  // The process and thread handles are released when this process ends, right after.
  if (!ComposeInstallerCommand(command, pathLength, pathCut, gCommandTail, IsAnsiLeadByte,
                               applicationName) ||
      !CreateProcessA(applicationName, command, nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP,
                      nullptr, nullptr, &startup, &process)) {
    ReportLaunchFailure(instance, window);
  }
  return 0;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandTail, int) {
  gCommandTail = commandTail;
  if (RegisterLauncherClass(instance) == 0) return 0;
  LaunchInstaller(instance);
  return 0;
}

// The process starts here rather than in a C runtime, whose start-up cuts the command tail by
// other rules.
extern "C" void LauncherStartup() {
  const char* tail = FindCommandTail(GetCommandLineA(), IsAnsiLeadByte);
  ExitProcess(WinMain(reinterpret_cast<HINSTANCE>(&__ImageBase), nullptr, const_cast<char*>(tail),
                      SW_SHOWDEFAULT));
}
