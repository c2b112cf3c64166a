// run_and_wait: runs a program and waits until it and everything it started have ended, then
// answers the program's exit code. For trying the setup launcher by hand under Wine
// (tools/try-setup): the launcher ends at once, and a Wine session that ended with it would take
// the installer it started along.
//
// usage: run_and_wait.exe PROGRAM [ARGUMENTS]
// The arguments reach the program as they stand on this command line, byte for byte.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The command tail after this program's name and its first argument, as the C runtime would
// cut them: quoted or up to the first blank.
const char* AfterTwoArguments(const char* line) {
  for (int skipped = 0; skipped < 2; ++skipped) {
    while (*line == ' ' || *line == '\t') ++line;
    bool quoted = false;
    while (*line != '\0' && (quoted || (*line != ' ' && *line != '\t'))) {
      if (*line == '"') quoted = !quoted;
      ++line;
    }
  }
  while (*line == ' ' || *line == '\t') ++line;
  return line;
}

std::vector<std::string> NamesOf(const JOBOBJECT_BASIC_PROCESS_ID_LIST& ids) {
  std::vector<std::string> names;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  for (DWORD i = 0; i < ids.NumberOfProcessIdsInList; ++i) {
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
      if (entry.th32ProcessID == ids.ProcessIdList[i]) names.push_back(entry.szExeFile);
    }
  }
  CloseHandle(snapshot);
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: run_and_wait.exe PROGRAM [ARGUMENTS]\n");
    return 2;
  }
  const std::string program = argv[1];
  std::string commandLine = "\"" + program + "\"";
  const char* tail = AfterTwoArguments(GetCommandLineA());
  if (*tail != '\0') commandLine += std::string(" ") + tail;

  // Everything the program starts joins its job; closing the job, when this ends or is
  // stopped, ends whatever is left.
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "run_and_wait: cannot start %s (error %lu)\n", program.c_str(),
                 GetLastError());
    return 2;
  }
  AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  std::printf("%s ended with exit code %lu\n", program.c_str(), exitCode);
  std::fflush(stdout);

  bool told = false;
  for (;;) {
    struct {
      JOBOBJECT_BASIC_PROCESS_ID_LIST list;
      ULONG_PTR more[255];
    } ids = {};
    QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr);
    if (ids.list.NumberOfProcessIdsInList == 0) break;
    if (!told) {
      std::string names;
      for (const std::string& name : NamesOf(ids.list)) names += " " + name;
      std::printf("waiting for what it started:%s\n", names.c_str());
      std::fflush(stdout);
      told = true;
    }
    Sleep(100);
  }
  std::printf("everything it started has ended\n");
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(job);
  return static_cast<int>(exitCode);
}
