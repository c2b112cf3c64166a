#include "test_support.h"

// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

bool ProcessIdsIn(HANDLE job, std::vector<DWORD>* ids) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[255];
  } listed = {};
  ids->clear();
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &listed, sizeof listed,
                                 nullptr)) {
    return false;
  }
  for (DWORD i = 0; i < listed.list.NumberOfProcessIdsInList; ++i) {
    ids->push_back(static_cast<DWORD>(listed.list.ProcessIdList[i]));
  }
  return true;
}

std::vector<std::string> ProcessesIn(HANDLE job) {
  std::vector<DWORD> ids;
  std::vector<std::string> names;
  if (!ProcessIdsIn(job, &ids)) {
    names.push_back("(the job's processes cannot be listed: error " +
                    std::to_string(GetLastError()) + ")");
    return names;
  }
  // A process in the job is alive, so its id is its own for now.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  for (DWORD id : ids) {
    std::string name = "process " + std::to_string(id);
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
      if (entry.th32ProcessID == id) name = entry.szExeFile;
    }
    names.push_back(name);
  }
  CloseHandle(snapshot);
  return names;
}

ProcessResult RunProcess(const std::string& applicationName, const std::string& commandLine,
                         DWORD timeoutMs, const std::string& input, bool errorsApart) {
  ProcessResult result;
  // Whatever is left in it ends when it is closed, on every path.
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job == nullptr ||
      !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    result.output = "cannot make a job object: error " + std::to_string(GetLastError());
    if (job != nullptr) CloseHandle(job);
    return result;
  }
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr, inputRead = nullptr, inputWrite = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    CloseHandle(job);
    return result;
  }
  if (!CreatePipe(&inputRead, &inputWrite, &inherit, 0)) {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    CloseHandle(job);
    return result;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
  HANDLE errorRead = nullptr, errorWrite = nullptr;
  if (errorsApart && !CreatePipe(&errorRead, &errorWrite, &inherit, 0)) {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    CloseHandle(inputRead);
    CloseHandle(inputWrite);
    CloseHandle(job);
    return result;
  }
  if (errorRead != nullptr) SetHandleInformation(errorRead, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inputRead;
  startup.hStdOutput = writeEnd;
  startup.hStdError = errorWrite != nullptr ? errorWrite : writeEnd;
  PROCESS_INFORMATION process = {};
  std::string mutableLine = commandLine;
  // Suspended until it is in the job, so that nothing it starts can escape the job.
  BOOL started = CreateProcessA(applicationName.c_str(), mutableLine.data(), nullptr, nullptr, TRUE,
                                CREATE_SUSPENDED, nullptr, nullptr, &startup, &process);
  CloseHandle(writeEnd);
  CloseHandle(inputRead);
  if (errorWrite != nullptr) CloseHandle(errorWrite);
  if (started && !AssignProcessToJobObject(job, process.hProcess)) {
    result.output = "cannot put the process in a job: error " + std::to_string(GetLastError());
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    started = FALSE;
  }
  if (!started) {
    CloseHandle(readEnd);
    if (errorRead != nullptr) CloseHandle(errorRead);
    CloseHandle(inputWrite);
    CloseHandle(job);
    if (result.output.empty()) result.output = "CreateProcessA failed";
    return result;
  }
  ResumeThread(process.hThread);
  const auto readAll = [](HANDLE pipe, std::string* into) {
    char chunk[4096];
    DWORD got = 0;
    while (pipe != nullptr && ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
      into->append(chunk, got);
    }
  };
  std::thread reader([&] { readAll(readEnd, &result.output); });
  std::thread errorReader([&] { readAll(errorRead, &result.errors); });
  // Written from a thread of its own, so that a child that prints before it reads cannot
  // block both sides.
  std::thread writer([&] {
    DWORD written = 0;
    for (size_t at = 0; at < input.size(); at += written) {
      if (!WriteFile(inputWrite, input.data() + at, static_cast<DWORD>(input.size() - at), &written,
                     nullptr)) {
        break;
      }
    }
    CloseHandle(inputWrite);
  });
  result.finished = WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0;
  if (!result.finished) TerminateProcess(process.hProcess, 1);
  GetExitCodeProcess(process.hProcess, &result.exitCode);
  if (result.finished) result.leftRunning = ProcessesIn(job);
  // Ends what is left, so that the pipe's last writer goes and the reader sees its end.
  CloseHandle(job);
  writer.join();
  reader.join();
  errorReader.join();
  CloseHandle(readEnd);
  if (errorRead != nullptr) CloseHandle(errorRead);
  // The C runtime writes text with CR LF; the tests compare plain lines.
  for (std::string* text : {&result.output, &result.errors}) {
    for (size_t at; (at = text->find("\r\n")) != std::string::npos;) text->erase(at, 1);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

// Shares every access: a file that another process renames into place (the stand-in's record)
// stays open with delete access for a moment after its new name shows under Wine, and an open
// that does not share delete access then fails (841 of 23,448 opens in a loop against a
// renaming writer).
std::string ReadWholeFile(const std::string& path) {
  std::string text;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return text;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  CloseHandle(file);
  return text;
}

std::string ShippedText(const std::string& key) {
  const std::string text = ReadWholeFile(SHIPPED_TEXTS);
  const std::string wanted = "\n" + key + ": ";
  const size_t at = ("\n" + text).find(wanted);
  if (at == std::string::npos) return "(no \"" + key + "\" in " SHIPPED_TEXTS ")";
  const size_t begin = at + wanted.size() - 1;
  const size_t end = text.find_first_of("\r\n", begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

double WallMs() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

namespace {

// The calling thread's CPU time as Linux counts it, when this runs under Wine on Linux: the
// kernel's clock_gettime(CLOCK_THREAD_CPUTIME_ID), called through its 32-bit system call gate.
// (Not a file under /proc: Wine's server opens files, so "thread-self" there is the server's.)
bool LinuxThreadCpuMs(double* ms) {
  static const bool underWine =
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  if (!underWine) return false;
  struct {
    int32_t seconds;
    int32_t nanoseconds;
  } time = {0, 0};
  constexpr int32_t kClockGettime = 265;
  constexpr int32_t kClockThreadCpuTime = 3;
  int32_t result;
  asm volatile("int $0x80"
               : "=a"(result)
               : "a"(kClockGettime), "b"(kClockThreadCpuTime), "c"(&time)
               : "memory");
  if (result != 0) return false;
  *ms = time.seconds * 1000.0 + time.nanoseconds / 1e6;
  return true;
}

}  // namespace

double ThreadCpuMs() {
  double ms = 0;
  if (LinuxThreadCpuMs(&ms)) return ms;
  FILETIME ignored, kernel, user;
  GetThreadTimes(GetCurrentThread(), &ignored, &ignored, &kernel, &user);
  auto units = [](FILETIME t) {
    return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  return (units(kernel) + units(user)) / 10000.0;
}

TimedCall TimedPause(cvhost::EmulatedHost& host, const std::string& parameterText) {
  cvhost::HostHandle parameter = host.NewHandle(parameterText);
  cvhost::HostHandle result = host.NewHandle("");
  const double cpu0 = ThreadCpuMs();
  const double wall0 = WallMs();
  host.CallExternal(1, parameter, result);
  const double wall1 = WallMs();
  const double cpu1 = ThreadCpuMs();
  return {host.Contents(result), wall1 - wall0, cpu1 - cpu0};
}

std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "[" : " [") + name + "]";
  return text;
}

std::string Trace(const std::vector<cvhost::HostEvent>& log) {
  std::string text;
  for (const auto& event : log) text += cvhost::EmulatedHost::Describe(event) + "; ";
  return text;
}
