#include "launcher_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Removes a folder and everything in it; false while something in it is still in use.
bool RemoveTree(const std::string& path) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      // Following these two entries would recurse into the same folder or climb to its parent.
      if (name == "." || name == "..") continue;
      const std::string child = path + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // Failures below are not collected: whatever stays behind makes RemoveDirectoryA fail on
        // this folder, and the final line reports that.
        RemoveTree(child);
      } else {
        DeleteFileA(child.c_str());
      }
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  // A path that does not exist counts as removed, so callers may pass folders that were never
  // made.
  return RemoveDirectoryA(path.c_str()) || !FileExists(path);
}

// Carries the filter into the EnumWindows callback and the matches back out, through its single
// LPARAM.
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
  // TRUE keeps the enumeration going; FALSE would stop it at this window.
  return TRUE;
}

}  // namespace

std::string ClassOf(HWND window) {
  // Zeroed first, so that a window that has vanished since it was listed gives an empty name
  // instead of stray bytes.
  char name[256] = {};
  GetClassNameA(window, name, sizeof name);
  return name;
}

std::string TextOf(HWND window) {
  char text[1024] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

std::vector<HWND> TopLevelWindowsOf(DWORD pid, bool visibleOnly) {
  WindowSearch search = {pid, visibleOnly, {}};
  EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

bool FileExists(const std::string& path) {
  // Folders have attributes too, so this answers true for them; RemoveTree relies on that.
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Takes ownership of both handles and closes the thread's at once, since only the process is
// waited on. The zeroed info of a failed start gives an object without a process: Running is false
// and ExitCode answers STILL_ACTIVE.
StartedProcess::StartedProcess(const PROCESS_INFORMATION& info)
    : process_(info.hProcess), pid_(info.dwProcessId) {
  if (info.hThread != nullptr) CloseHandle(info.hThread);
}

StartedProcess::StartedProcess(StartedProcess&& other) noexcept
    : process_(other.process_), pid_(other.pid_) {
  // Without this the destructor of the moved-from object would end the process and close a handle
  // that now belongs here.
  other.process_ = nullptr;
}

// Swapping hands the process held so far to the other object, whose destructor ends it; nothing is
// ended or closed here.
StartedProcess& StartedProcess::operator=(StartedProcess&& other) noexcept {
  std::swap(process_, other.process_);
  std::swap(pid_, other.pid_);
  return *this;
}

StartedProcess::~StartedProcess() {
  if (process_ == nullptr) return;
  if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_, 99);
    // TerminateProcess only starts the ending. The wait matters because the folder with the
    // program's file is removed afterwards.
    WaitForSingleObject(process_, kLauncherWaitMs);
  }
  CloseHandle(process_);
}

DWORD StartedProcess::ExitCode(DWORD waitMs) const {
  if (process_ == nullptr) return STILL_ACTIVE;
  WaitForSingleObject(process_, waitMs);
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(process_, &code);
  return code;
}

std::string StandInRecord::Get(const std::string& key) const {
  auto it = fields.find(key);
  // A missing field reads differently from one recorded as empty, so a comparison with an expected
  // value fails and shows which of the two it was.
  return it == fields.end() ? std::string("(not recorded)") : it->second;
}

// The launcher the cases copy: the build's, or another copy of it that KVHUSH_SETUP_EXE names
// (the signed one, say).
std::string LauncherUnderTest() {
  char path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("KVHUSH_SETUP_EXE", path, sizeof path);
  // The call answers the length without the terminator when the value fits, and the size needed
  // when it does not. Unset, empty and overlong values therefore all fall back to the build's
  // launcher.
  return length > 0 && length < sizeof path ? std::string(path, length) : std::string(SETUP_EXE);
}

void LauncherTest::SetUp() {
  launcher_ = LauncherUnderTest();
  ASSERT_TRUE(FileExists(launcher_)) << "no launcher at " << launcher_;
  if (launcher_ != SETUP_EXE) std::printf("the launcher under test: %s\n", launcher_.c_str());
  tag_ = std::to_string(GetCurrentProcessId());
  mark_ = "mark-" + tag_;
  // Inherited by the launcher and through it by the installer.
  SetEnvironmentVariableA("KVHUSH_TEST_MARK", mark_.c_str());
  SetEnvironmentVariableA("KVHUSH_TEST_PID", tag_.c_str());

  // A handle the launcher inherits from the test: a mapping that holds a token, which the
  // stand-in can read only if the handle reached it too.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  // INVALID_HANDLE_VALUE backs the mapping with the paging file, so there is no file on disk to
  // remove later.
  inheritable_ =
      CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(inheritable_, nullptr) << "CreateFileMappingA: error " << GetLastError();
  // The tick count tells runs apart that happen to get the same process id.
  const std::string token = "kvhush-token-" + tag_ + "-" + std::to_string(GetTickCount());
  void* view = MapViewOfFile(inheritable_, FILE_MAP_WRITE, 0, 0, token.size());
  ASSERT_NE(view, nullptr);
  std::memcpy(view, token.data(), token.size());
  // The token outlives the view, because the mapping stays open until TearDown closes its handle.
  UnmapViewOfFile(view);
  char handleValue[16];
  std::snprintf(handleValue, sizeof handleValue, "%lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(inheritable_)));
  SetEnvironmentVariableA("KVHUSH_TEST_INHERITABLE", handleValue);
  SetEnvironmentVariableA("KVHUSH_TEST_TOKEN", token.c_str());

  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  temp_ = temp;
  workDirectory_ = MakeDirectory("kvhush-work-" + tag_);

  // The folders of the cases are named "<tag> <name>": started with no application name, the
  // system would look for "<temp><tag>.exe" first, on Windows as under Wine. A stand-in waits
  // there, so that such a start records the wrong program instead of passing by chance.
  ASSERT_EQ(temp_.find(' '), std::string::npos)
      << "the temporary folder " << temp_ << " holds a blank; the decoy would not be found first";
  decoy_ = temp_ + tag_ + ".exe";
  ASSERT_TRUE(CopyFileA(STANDIN_EXE, decoy_.c_str(), FALSE)) << "cannot place " << decoy_;
}

void LauncherTest::TearDown() {
  for (const Start& start : starts_) SetEvent(start.release);
  for (HANDLE standIn : standIns_) {
    if (WaitForSingleObject(standIn, 5000) == WAIT_TIMEOUT) TerminateProcess(standIn, 99);
    WaitForSingleObject(standIn, kLauncherWaitMs);
    CloseHandle(standIn);
  }
  standIns_.clear();
  launched_.clear();  // ends every launcher that still runs
  for (const Start& start : starts_) {
    DeleteFileA(start.record.c_str());
    DeleteFileA((start.record + ".partial").c_str());
    CloseHandle(start.release);
  }
  starts_.clear();
  // A stand-in that started late may still be ending; its folder goes once it has.
  for (int pass = 0; pass < 100 && !madeDirectories_.empty(); ++pass) {
    std::vector<std::string> left;
    // Newest first, so a folder made inside another goes before its parent. Inserting at the front
    // restores the order of creation for the next pass; 100 passes with 100 ms between them give
    // about 10 seconds.
    for (auto it = madeDirectories_.rbegin(); it != madeDirectories_.rend(); ++it) {
      if (!RemoveTree(*it)) left.insert(left.begin(), *it);
    }
    madeDirectories_ = left;
    if (!left.empty()) Sleep(100);
  }
  for (const std::string& left : madeDirectories_) ADD_FAILURE() << "could not remove " << left;
  if (!decoy_.empty()) {
    // Stops as soon as the file is deleted or turns out not to exist, and retries only while
    // something still holds it.
    for (int pass = 0; pass < 100 && !DeleteFileA(decoy_.c_str()) && FileExists(decoy_); ++pass) {
      Sleep(100);
    }
    if (FileExists(decoy_)) ADD_FAILURE() << "could not remove " << decoy_;
  }
  if (inheritable_ != nullptr) CloseHandle(inheritable_);
}

std::string LauncherTest::MakeDirectory(const std::string& name) {
  const std::string path = temp_ + name;
  RemoveTree(path);  // a leftover of an earlier run under the same process id
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns a string.
  EXPECT_TRUE(CreateDirectoryA(path.c_str(), nullptr))
      << "cannot make " << Printable(path) << ": error " << GetLastError();
  madeDirectories_.push_back(path);
  return path;
}

std::string LauncherTest::MakeInstallFolder(const std::string& name, Installer installer,
                                            const std::string& launcherName) {
  // The process id first, so that the name ends as the case wants it to.
  const std::string folder = MakeDirectory(tag_ + " " + name) + "\\";
  EXPECT_TRUE(CopyFileA(launcher_.c_str(), (folder + launcherName).c_str(), FALSE))
      << "cannot copy the launcher to " << Printable(folder + launcherName);
  // NoInstaller takes neither branch further down, so it ends with an empty files folder, while
  // NoFilesFolder lacks even that.
  if (installer != Installer::NoFilesFolder) {
    EXPECT_TRUE(CreateDirectoryA((folder + "files").c_str(), nullptr));
  }
  if (installer == Installer::StandIn) {
    EXPECT_TRUE(CopyFileA(STANDIN_EXE, (folder + "files\\setup.exe").c_str(), FALSE));
  } else if (installer == Installer::NotAProgram) {
    const std::string path = folder + "files\\setup.exe";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written;
    WriteFile(file, "not a program\r\n", 15, &written, nullptr);
    CloseHandle(file);
  }
  return folder;
}

void LauncherTest::PlaceDecoy(const std::string& folder, const std::string& relativePath) {
  const std::string path = folder + relativePath;
  // Everything before the last "\setup.exe" is the folder to make: "files\setup.exe" gives folder
  // + "files". Only that last level is created, and its parent must exist.
  const size_t cut = path.rfind("\\setup.exe");
  ASSERT_NE(cut, std::string::npos);
  CreateDirectoryA(path.substr(0, cut).c_str(), nullptr);
  ASSERT_TRUE(CopyFileA(STANDIN_EXE, path.c_str(), FALSE)) << "cannot place " << Printable(path);
}

void LauncherTest::NewStart() {
  const std::string n = std::to_string(starts_.size());
  Start start;
  start.record = temp_ + "kvhush-record-" + tag_ + "-" + n + ".txt";
  // A leftover record under this name would be taken for the one of the coming start.
  DeleteFileA(start.record.c_str());
  const std::string release = "kvhush-release-" + tag_ + "-" + n;
  start.release = CreateEventA(nullptr, TRUE, FALSE, release.c_str());
  // If an event of this name already exists, CreateEventA opens it in its present state and
  // ignores the initial one asked for.
  ResetEvent(start.release);
  SetEnvironmentVariableA("KVHUSH_TEST_RECORD", start.record.c_str());
  SetEnvironmentVariableA("KVHUSH_TEST_RELEASE", release.c_str());
  starts_.push_back(start);
}

const StartedProcess& LauncherTest::Launch(const std::string& path,
                                           const std::string& commandLine) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // CreateProcessA may write into the command line, so it gets a copy. The program comes from path
  // alone, which leaves a case free to put anything in the line's first word.
  std::string line = commandLine;
  EXPECT_TRUE(CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             workDirectory_.c_str(), &startup, &process))
      << "cannot start " << Printable(path) << ": error " << GetLastError();
  // Adding to the end of a deque leaves references to its elements valid, so the one returned here
  // survives later launches, until TearDown clears the list.
  launched_.emplace_back(process);
  return launched_.back();
}

std::vector<std::string> LauncherTest::WatchUntilEnded(const StartedProcess& launcher) {
  std::vector<std::string> seen;
  const DWORD start = GetTickCount();
  // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
  // ms.
  while (launcher.Running() && GetTickCount() - start < kLauncherWaitMs) {
    std::vector<std::string> now;
    for (HWND window : TopLevelWindowsOf(launcher.pid(), true)) {
      now.push_back(ClassOf(window) + "/" + TextOf(window));
    }
    // The process id names the launcher only while it runs: once it has ended, another
    // process may have it.
    if (!launcher.Running()) break;
    for (const std::string& window : now) {
      if (std::find(seen.begin(), seen.end(), window) == seen.end()) seen.push_back(window);
    }
    // Pauses up to 5 ms between looks, but returns at once when the launcher ends.
    WaitForSingleObject(launcher.handle(), 5);
  }
  return seen;
}

StandInRecord LauncherTest::ReadCurrentRecord() const {
  StandInRecord record;
  if (starts_.empty() || !FileExists(starts_.back().record)) return record;
  const std::string text = ReadWholeFile(starts_.back().record);
  size_t begin = 0;
  // Only lines closed by a newline count, so a process id still being written is not read as a
  // shorter number.
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = text.substr(begin, end - begin);
    // The first equals sign splits the line, so a command such as "setup.exe /D=C:\x" keeps its
    // own in the value.
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      record.fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  // The stand-in writes its process id last: a record without it is not all there.
  record.present = record.fields.count("pid") != 0;
  return record;
}

StandInRecord LauncherTest::WaitForRecord(DWORD waitMs) {
  const DWORD start = GetTickCount();
  StandInRecord record = ReadCurrentRecord();
  while (!record.present && GetTickCount() - start < waitMs) {
    Sleep(20);
    record = ReadCurrentRecord();
  }
  if (record.present) {
    const DWORD pid = std::strtoul(record.Get("pid").c_str(), nullptr, 10);
    HANDLE standIn = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (standIn != nullptr) standIns_.push_back(standIn);
  }
  return record;
}

void LauncherTest::ReleaseStandIn(const StandInRecord& record) {
  SetEvent(starts_.back().release);
  // Without a record, the last handle in the list may belong to an earlier start, so it is not
  // waited on.
  if (!record.present || standIns_.empty()) return;
  EXPECT_EQ(WaitForSingleObject(standIns_.back(), kLauncherWaitMs),
            static_cast<DWORD>(WAIT_OBJECT_0))
      << "the stand-in installer did not end once released";
}

void LauncherTest::ExpectInstallerStarted(const std::string& what, const std::string& launcherPath,
                                          const std::string& commandLine, const std::string& folder,
                                          const std::string& tail) {
  NewStart();
  const StartedProcess& launcher = Launch(launcherPath, commandLine);
  const std::vector<std::string> windows = WatchUntilEnded(launcher);
  const DWORD exitCode = launcher.ExitCode(0);  // the watch has waited already
  EXPECT_EQ(exitCode, 0u) << what << ": expected the launcher to end with exit code 0, got "
                          << exitCode << (exitCode == STILL_ACTIVE ? " (still running)" : "");
  if (!windows.empty()) {
    std::string list;
    for (const std::string& window : windows) list += " [" + window + "]";
    ADD_FAILURE() << what << ": expected no visible window while the launcher ran, got" << list;
  }
  const StandInRecord record = WaitForRecord();
  if (!record.present) {
    ADD_FAILURE() << what << ": expected the installer " << Printable(folder)
                  << "files\\\\setup.exe to start, but it did not within " << kLauncherWaitMs / 1000
                  << " s";
    // The release event is not set on this path; TearDown sets it for every start.
    return;
  }
  // What the stand-in records, what a sound start gives, and what a difference means.
  const struct {
    const char* key;
    std::string want;
    const char* meaning;
  } fields[] = {
      {"command", folder + "files\\setup.exe " + tail, "the installer's command line"},
      {"path", folder + "files\\setup.exe", "the program that started"},
      {"directory", workDirectory_, "its current directory (the launcher's)"},
      {"mark", mark_, "a variable of the launcher's environment"},
      {"console flags", "1", "1: the root of a new process group"},
      {"startup flags", "0x0", "0x0: started with an all-zero STARTUPINFOA"},
      {"show window", "0", "0: no show state passed on"},
      {"inherited handle", "absent", "absent: started without handle inheritance"},
      {"code page", std::to_string(GetACP()), "the ANSI code page, the same as the launcher's"},
  };
  // Each mismatch is a failure of its own and the loop goes on, so one run shows all the differing
  // fields. With an empty tail the expected command still ends in the blank after setup.exe.
  for (const auto& field : fields) {
    const std::string got = record.Get(field.key);
    if (got != field.want) {
      ADD_FAILURE() << what << ": " << field.key << " (" << field.meaning << "): expected ["
                    << Printable(field.want) << "], got [" << Printable(got) << "]";
    }
  }
  // The launcher has ended while the installer still runs.
  if (!standIns_.empty()) {
    EXPECT_EQ(WaitForSingleObject(standIns_.back(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << what << ": expected the installer to run on after the launcher ended, but it had ended";
  }
  ReleaseStandIn(record);
}
