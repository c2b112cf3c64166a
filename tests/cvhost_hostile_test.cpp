// cvhost against files and plug-ins that are out to break it: plug-in files with one table
// broken (made here from the built ones), files at the edges of what the format allows, the
// hostile fixtures (tests/fixtures/hostile_plugin.cpp), and the report files of validate. Each
// must end in cvhost's own words and exit code, never in a crash of cvhost, a hang past its
// limit or a process left running.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json_report.h"
#include "test_support.h"

namespace {

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string Hostile(const std::string& name) {
  return std::string(ECHO_FAULTS_FOLDER) + "/hostile-" + name + ".CVX";
}

std::string Echo(const std::string& copy) {
  return std::string(ECHO_FAULTS_FOLDER) + "/echo-" + copy + ".CVX";
}

// What a run of cvhost gave, its two output streams apart.
struct Outcome {
  bool finished = false;
  DWORD exitCode = 0;
  std::string out;  // standard output, with LF line ends
  std::string err;  // standard error, with LF line ends
  std::vector<std::string> leftRunning;
};

// CR LF turned to LF, in one pass: an output of 65,536 lines is as quick as one of a few.
std::string LfLineEnds(const std::string& text) {
  std::string lines;
  lines.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') lines += text[i];
  }
  return lines;
}

// cvhost started with arguments, in a job of its own that every process it starts joins, with
// its standard output and error read apart. The job lets a process that asks to leave it go,
// so that only cvhost's own job stands in the way of one that tries. The environment names this
// process as the watcher of the processes the hostile fixtures start (KVHUSH_HOSTILE_WATCHER).
class Cvhost {
 public:
  // In folder as its current folder, or in this process's.
  explicit Cvhost(const std::string& arguments, const std::string& folder = std::string()) {
    job_ = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (job_ == nullptr ||
        !SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      problem_ = "cannot make a job object: error " + std::to_string(GetLastError());
      return;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE outWrite = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead_, &outWrite, &inherit, 0) ||
        !CreatePipe(&errRead_, &errWrite, &inherit, 0)) {
      problem_ = "cannot make pipes: error " + std::to_string(GetLastError());
      if (outWrite != nullptr) CloseHandle(outWrite);
      return;
    }
    SetHandleInformation(outRead_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead_, HANDLE_FLAG_INHERIT, 0);
    // Its own environment, with the watcher's id added.
    std::string environment;
    if (char* strings = GetEnvironmentStringsA()) {
      for (const char* at = strings; *at != '\0'; at += std::strlen(at) + 1) {
        if (std::strncmp(at, "KVHUSH_HOSTILE_WATCHER=", 23) == 0) continue;
        environment += at;
        environment += '\0';
      }
      FreeEnvironmentStringsA(strings);
    }
    environment += "KVHUSH_HOSTILE_WATCHER=" + std::to_string(GetCurrentProcessId()) + '\0';
    environment += '\0';
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    std::string commandLine = "cvhost " + arguments;
    // Suspended until it is in the job, so that nothing it starts can escape the job.
    BOOL started = CreateProcessA(CVHOST_EXE, commandLine.data(), nullptr, nullptr, TRUE,
                                  CREATE_SUSPENDED, environment.data(),
                                  folder.empty() ? nullptr : folder.c_str(), &startup, &process_);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (started && !AssignProcessToJobObject(job_, process_.hProcess)) {
      problem_ = "cannot put cvhost in a job: error " + std::to_string(GetLastError());
      TerminateProcess(process_.hProcess, 1);
      started = FALSE;
    }
    if (!started) {
      if (problem_.empty())
        problem_ = "cannot start cvhost: error " + std::to_string(GetLastError());
      return;
    }
    ResumeThread(process_.hThread);
    running_ = true;
    outReader_ = std::thread(&Cvhost::Read, this, outRead_, &out_, &outEnded_);
    errReader_ = std::thread(&Cvhost::Read, this, errRead_, &err_, &errEnded_);
  }

  ~Cvhost() { End(); }
  Cvhost(const Cvhost&) = delete;
  Cvhost& operator=(const Cvhost&) = delete;

  // Why it could not be started; "" when it runs.
  const std::string& problem() const { return problem_; }

  // The line of its standard output (or error) from text on, once the stream holds it whole;
  // "" when the stream ends without it, or limitMs pass (a limit only for a cvhost that is
  // broken: the cases wait on its own output).
  std::string WaitForLine(bool error, const std::string& text, DWORD limitMs) {
    if (!problem_.empty()) return std::string();
    const DWORD start = GetTickCount();
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string& stream = error ? err_ : out_;
        const size_t at = stream.find(text);
        const size_t end = at == std::string::npos ? at : stream.find('\n', at);
        if (end != std::string::npos) return LfLineEnds(stream.substr(at, end - at));
        if (error ? errEnded_ : outEnded_) return std::string();
      }
      if (GetTickCount() - start >= limitMs) return std::string();
      Sleep(10);
    }
  }

  // Whether a process of its job other than cvhost has loaded a module of this file name (as the
  // loader lists it) within limitMs. A process only lists its modules once it runs: one that is
  // still starting does not.
  bool WaitForAProcessThatLoaded(const std::string& module, DWORD limitMs) {
    if (!problem_.empty()) return false;
    const DWORD start = GetTickCount();
    for (;;) {
      std::vector<DWORD> ids;
      ProcessIdsIn(job_, &ids);
      for (DWORD id : ids) {
        if (id != process_.dwProcessId && HasLoaded(id, module)) return true;
      }
      if (GetTickCount() - start >= limitMs) return false;
      Sleep(10);
    }
  }

  HANDLE process() const { return process_.hProcess; }

  // How many processes the job has held, cvhost among them, whether or not they still run.
  DWORD ProcessesEverInTheJob() const {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    if (job_ == nullptr || !QueryInformationJobObject(job_, JobObjectBasicAccountingInformation,
                                                      &accounting, sizeof accounting, nullptr)) {
      return 0;
    }
    return accounting.TotalProcesses;
  }

  // Waits up to limitMs for it to end, and ends it if it has not; what it left running still
  // runs until Collect.
  void Stop(DWORD limitMs) {
    if (!running_ || stopped_) return;
    stopped_ = true;
    finished_ = WaitForSingleObject(process_.hProcess, limitMs) == WAIT_OBJECT_0;
    if (!finished_) TerminateProcess(process_.hProcess, 1);
    WaitForSingleObject(process_.hProcess, INFINITE);
    GetExitCodeProcess(process_.hProcess, &exitCode_);
    if (finished_) leftRunning_ = ProcessesIn(job_);
  }

  // Ends what it left running, and answers what came of the run.
  Outcome Collect() {
    Stop(0);
    End();
    Outcome outcome;
    outcome.finished = finished_;
    outcome.exitCode = exitCode_;
    outcome.leftRunning = leftRunning_;
    outcome.out = LfLineEnds(out_);
    outcome.err = problem_.empty() ? LfLineEnds(err_) : problem_;
    return outcome;
  }

  Outcome Finish(DWORD limitMs) {
    Stop(limitMs);
    return Collect();
  }

 private:
  void Read(HANDLE pipe, std::string* into, bool* ended) {
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      into->append(chunk, got);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    *ended = true;
  }

  static bool HasLoaded(DWORD processId, const std::string& module) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, processId);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    MODULEENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32First(snapshot, &entry); more && !found;
         more = Module32Next(snapshot, &entry)) {
      found = _stricmp(entry.szModule, module.c_str()) == 0;
    }
    CloseHandle(snapshot);
    return found;
  }

  // Ends the job and all in it, which lets go of the pipes' last writers.
  void End() {
    if (job_ != nullptr) CloseHandle(job_);
    job_ = nullptr;
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    for (HANDLE* handle : {&outRead_, &errRead_, &process_.hThread, &process_.hProcess}) {
      if (*handle != nullptr) CloseHandle(*handle);
      *handle = nullptr;
    }
    running_ = false;
  }

  HANDLE job_ = nullptr;
  HANDLE outRead_ = nullptr, errRead_ = nullptr;
  PROCESS_INFORMATION process_ = {};
  bool running_ = false;
  bool stopped_ = false;
  bool finished_ = false;
  DWORD exitCode_ = 0;
  std::vector<std::string> leftRunning_;
  std::string problem_;
  std::mutex mutex_;
  std::string out_, err_;
  bool outEnded_ = false, errEnded_ = false;
  std::thread outReader_, errReader_;
};

// Enough for any case here: the longest waits for a --timeout of 2 s in each of two phases.
constexpr DWORD kRunLimitMs = 60000;

Outcome RunCvhost(const std::string& arguments, DWORD limitMs = kRunLimitMs,
                  const std::string& folder = std::string()) {
  Cvhost cvhost(arguments, folder);
  return cvhost.Finish(limitMs);
}

std::string Describe(const Outcome& run) {
  return (run.finished ? "exit code " + std::to_string(run.exitCode)
                       : std::string("no end within the limit")) +
         ", standard output [" + run.out + "], standard error [" + run.err + "]" +
         (run.leftRunning.empty() ? "" : ", still running: " + Listed(run.leftRunning));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What no run of cvhost may show, whatever it is given: a crash of its own, or the system's
// report of an exception nobody handled.
const char* const kNeverSaid[] = {"internal error", "Unhandled", "unhandled exception"};

struct HostileCase {
  std::string what;       // names the case in messages
  std::string arguments;  // after "cvhost "
  DWORD exitCode;
  std::vector<std::string> errSays;  // pieces of standard error
  std::vector<std::string> outSays = {};
  // No line of standard output starts with any of these.
  std::vector<std::string> outLinesNeverStart = {};
};

// Runs every case; names each that differs, with what it expected and what came.
void RunCases(const std::vector<HostileCase>& cases) {
  for (const HostileCase& c : cases) {
    const Outcome run = RunCvhost(c.arguments);
    std::string wrong;
    if (!run.finished || run.exitCode != c.exitCode) {
      wrong += "\n  expected exit code " + std::to_string(c.exitCode);
    }
    for (const std::string& piece : c.errSays) {
      if (run.err.find(piece) == std::string::npos) {
        wrong += "\n  expected standard error to hold [" + piece + "]";
      }
    }
    for (const std::string& piece : c.outSays) {
      if (run.out.find(piece) == std::string::npos) {
        wrong += "\n  expected standard output to hold [" + piece + "]";
      }
    }
    for (const std::string& start : c.outLinesNeverStart) {
      for (const std::string& line : Lines(run.out)) {
        if (line.compare(0, start.size(), start) == 0) {
          wrong += "\n  expected no line of standard output to start with [" + start + "], got [" +
                   line + "]";
        }
      }
    }
    for (const char* never : kNeverSaid) {
      if ((run.out + run.err).find(never) != std::string::npos) {
        wrong += std::string("\n  expected no [") + never + "] in the output";
      }
    }
    if (!run.leftRunning.empty()) wrong += "\n  expected nothing left running";
    if (!wrong.empty()) {
      ADD_FAILURE() << c.what << ": cvhost " << c.arguments << wrong << "\n  got " << Describe(run);
    }
  }
}

// A temporary folder of the test's own, removed with everything written into it.
class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    folder_ = std::string(temp) + "kvhush-hostile-" + std::to_string(GetCurrentProcessId()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "\\";
    CreateDirectoryA(folder_.c_str(), nullptr);
  }
  // The folder goes with all it holds, the folders a case made in it too, whichever way the case
  // ended.
  void TearDown() override { RemoveFolder(folder_); }
  static void RemoveFolder(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = found.cFileName;
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
          DeleteFileA((folder + name).c_str());
        } else if (name != "." && name != "..") {
          RemoveFolder(folder + name + "\\");
        }
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
    RemoveDirectoryA(folder.c_str());
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = folder_ + name;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    if (!bytes.empty()) {
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    CloseHandle(file);
    return path;
  }
  static bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  std::string folder_;
};

// ---------------------------------------------------------------------------------------------
// Broken files, made from correct built ones.

// The bytes of a correct built plug-in and where its headers and tables lie in them, found
// through its headers, which the build made and the test trusts. Anything not found is npos
// (or, read, 0), which the cases assert against.
class PeBytes {
 public:
  static constexpr size_t npos = std::string::npos;

  explicit PeBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& bytes() const { return bytes_; }

  template <typename T>
  T Get(size_t at) const {
    T value{};
    if (at != npos && at + sizeof value <= bytes_.size()) {
      std::memcpy(&value, bytes_.data() + at, sizeof value);
    }
    return value;
  }
  template <typename T>
  bool Put(size_t at, T value) {
    if (at == npos || at + sizeof value > bytes_.size()) return false;
    std::memcpy(&bytes_[at], &value, sizeof value);
    return true;
  }
  bool Fill(size_t from, size_t to, char c) {
    if (from == npos || to > bytes_.size() || from > to) return false;
    std::memset(&bytes_[from], c, to - from);
    return true;
  }
  void Insert(size_t at, const std::string& bytes) { bytes_.insert(at, bytes); }

  size_t NtHeaders() const {
    return static_cast<size_t>(Get<LONG>(offsetof(IMAGE_DOS_HEADER, e_lfanew)));
  }
  size_t FileHeader() const { return NtHeaders() + 4; }
  size_t Optional() const { return FileHeader() + sizeof(IMAGE_FILE_HEADER); }
  size_t OptionalField(size_t offset) const { return Optional() + offset; }
  size_t Directory(unsigned index) const {
    return Optional() + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) +
           index * sizeof(IMAGE_DATA_DIRECTORY);
  }
  DWORD DirectoryRva(unsigned index) const { return Get<DWORD>(Directory(index)); }
  WORD SectionCount() const {
    return Get<WORD>(FileHeader() + offsetof(IMAGE_FILE_HEADER, NumberOfSections));
  }
  size_t SectionHeader(unsigned i) const {
    return Optional() +
           Get<WORD>(FileHeader() + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader)) +
           i * sizeof(IMAGE_SECTION_HEADER);
  }
  IMAGE_SECTION_HEADER Section(unsigned i) const {
    return Get<IMAGE_SECTION_HEADER>(SectionHeader(i));
  }
  // The section whose data holds rva; SectionCount() for none.
  unsigned SectionOf(DWORD rva) const {
    for (unsigned i = 0; i < SectionCount(); ++i) {
      const IMAGE_SECTION_HEADER s = Section(i);
      if (rva >= s.VirtualAddress && rva - s.VirtualAddress < s.SizeOfRawData) return i;
    }
    return SectionCount();
  }
  size_t Offset(DWORD rva) const {
    const unsigned i = SectionOf(rva);
    if (i == SectionCount()) return npos;
    const IMAGE_SECTION_HEADER s = Section(i);
    return s.PointerToRawData + (rva - s.VirtualAddress);
  }
  std::string TextAt(size_t at) const {
    if (at == npos || at >= bytes_.size()) return std::string();
    return std::string(bytes_.c_str() + at);
  }

  // The file offset of the export directory's field at offset.
  size_t ExportField(size_t offset) const {
    const size_t directory = Offset(DirectoryRva(IMAGE_DIRECTORY_ENTRY_EXPORT));
    return directory == npos ? npos : directory + offset;
  }
  // The RVA that the export table gives for the export of this name; 0 for none.
  DWORD ExportRva(const std::string& name) const {
    const auto exports = Get<IMAGE_EXPORT_DIRECTORY>(ExportField(0));
    for (DWORD i = 0; i < exports.NumberOfNames; ++i) {
      if (TextAt(Offset(Get<DWORD>(Offset(exports.AddressOfNames + 4 * i)))) != name) continue;
      const WORD index = Get<WORD>(Offset(exports.AddressOfNameOrdinals + 2 * i));
      return Get<DWORD>(Offset(exports.AddressOfFunctions + 4 * index));
    }
    return 0;
  }
  // The data entry (IMAGE_RESOURCE_DATA_ENTRY) of the first language of the resource of this
  // type and id.
  size_t ResourceDataEntry(WORD type, WORD id) const {
    const size_t root = Offset(DirectoryRva(IMAGE_DIRECTORY_ENTRY_RESOURCE));
    if (root == npos) return npos;
    size_t directory = root;
    for (const int wanted : {static_cast<int>(type), static_cast<int>(id), -1}) {
      const auto header = Get<IMAGE_RESOURCE_DIRECTORY>(directory);
      const unsigned count = header.NumberOfNamedEntries + header.NumberOfIdEntries;
      size_t next = npos;
      for (unsigned i = 0; i < count && next == npos; ++i) {
        const size_t entry = directory + sizeof(IMAGE_RESOURCE_DIRECTORY) +
                             i * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY);
        const DWORD name = Get<DWORD>(entry), target = Get<DWORD>(entry + 4);
        if (wanted >= 0 && (name & 0x80000000u || name != static_cast<DWORD>(wanted))) continue;
        next = root + (target & 0x7FFFFFFFu);
        const bool leaf = (target & 0x80000000u) == 0;
        if (leaf != (wanted < 0)) return npos;
      }
      if (next == npos) return npos;
      directory = next;
    }
    return directory;
  }
  size_t ResourceData(WORD type, WORD id) const {
    const size_t entry = ResourceDataEntry(type, id);
    return entry == npos ? npos : Offset(Get<DWORD>(entry));
  }

  DWORD ImageBase() const {
    return Get<DWORD>(OptionalField(offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase)));
  }
  // The file offset of the TLS directory's field at offset.
  size_t TlsField(size_t offset) const {
    const size_t directory = Offset(DirectoryRva(IMAGE_DIRECTORY_ENTRY_TLS));
    return directory == npos ? npos : directory + offset;
  }
  // The file offset of the TLS directory's list of callbacks.
  size_t TlsList() const {
    const DWORD list = Get<DWORD>(TlsField(offsetof(IMAGE_TLS_DIRECTORY32, AddressOfCallBacks)));
    return list == 0 ? npos : Offset(list - ImageBase());
  }
  // The TLS callbacks as the list in the file gives them, each as its offset in the image.
  std::vector<DWORD> TlsCallbacks() const {
    std::vector<DWORD> offsets;
    const size_t list = TlsList();
    for (size_t at = list; list != npos && Get<DWORD>(at) != 0; at += 4) {
      offsets.push_back(Get<DWORD>(at) - ImageBase());
    }
    return offsets;
  }

 private:
  std::string bytes_;
};

// An address far outside any plug-in's image.
constexpr DWORD kOutside = 0xFFFFFF00u;
constexpr WORD kStringTableBlockOf128 = 128 / 16 + 1;

class CvhostBrokenFiles : public TempFiles {
 protected:
  void SetUp() override {
    TempFiles::SetUp();
    echo_ = ReadWholeFile(ECHO_CVX);
    kvhush_ = ReadWholeFile(KVHUSH_CVX);
    tls_ = ReadWholeFile(Echo("tls-callback"));
    ASSERT_GT(echo_.size(), 1024u);
    ASSERT_GT(kvhush_.size(), 1024u);
    ASSERT_EQ(PeBytes(tls_).TlsCallbacks().size(), 1u) << "echo-tls-callback.CVX's callbacks";
  }
  std::string echo_, kvhush_, tls_;
};

struct BrokenFile {
  std::string name;
  std::string bytes;
  std::string problem;  // what cvhost must say the problem is
};

// The checks of the standard level (the default) as validate --list names them, in the order a
// run takes them.
const std::vector<std::string>& CheckNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> listed;
    for (const std::string& line : Lines(RunCvhost("validate --list --level standard").out)) {
      const size_t gap = line.find("  ");
      if (gap != std::string::npos) listed.push_back(line.substr(0, gap));
    }
    return listed;
  }();
  return names;
}

// The summary of a run in which the file's check failed and every other check was skipped.
std::string OnlyTheFileFailed() {
  const size_t count = CheckNames().size();
  return "\n" + std::to_string(count) + " checks: 0 passed, 1 failed, 0 errors, 0 warned, " +
         std::to_string(count - 1) + " skipped";
}

// The same broken file in every command: each refuses it as data, with exit code 3 and the
// problem in cvhost's words, and validate runs no other check.
std::vector<HostileCase> RefusedEverywhere(const std::string& path, const std::string& problem) {
  return {
      {"info", "info " + Quoted(path), 3, {"cvhost: cannot load " + path + ": " + problem + "\n"}},
      {"call",
       "call " + Quoted(path) + " Echo-Text abc",
       3,
       {"cvhost: cannot load " + path + ": " + problem + "\n"}},
      {"validate",
       "validate " + Quoted(path),
       3,
       {},
       {"\nFAIL  file-format: " + path + ": " + problem + "; repeat with: ", OnlyTheFileFailed()}},
  };
}

TEST_F(CvhostBrokenFiles, RefusesABrokenTableInEveryCommand) {
  std::vector<BrokenFile> files;
  {
    PeBytes pe(echo_);
    ASSERT_TRUE(pe.Put(pe.ExportField(offsetof(IMAGE_EXPORT_DIRECTORY, Name)), kOutside));
    files.push_back({"module name outside.CVX", pe.bytes(),
                     "its export table's module name lies outside the file or has no end"});
  }
  {
    // The module name and every byte after it, to the end of its section's data, are letters.
    PeBytes pe(echo_);
    const DWORD nameRva = pe.Get<DWORD>(pe.ExportField(offsetof(IMAGE_EXPORT_DIRECTORY, Name)));
    ASSERT_EQ(pe.TextAt(pe.Offset(nameRva)), "echo.CVX");
    const IMAGE_SECTION_HEADER section = pe.Section(pe.SectionOf(nameRva));
    ASSERT_TRUE(pe.Fill(pe.Offset(nameRva), section.PointerToRawData + section.SizeOfRawData, 'A'));
    files.push_back({"module name without end.CVX", pe.bytes(),
                     "its export table's module name lies outside the file or has no end"});
  }
  {
    PeBytes pe(echo_);
    const DWORD names =
        pe.Get<DWORD>(pe.ExportField(offsetof(IMAGE_EXPORT_DIRECTORY, AddressOfNames)));
    ASSERT_TRUE(pe.Put(pe.Offset(names), kOutside));
    files.push_back({"export name outside.CVX", pe.bytes(),
                     "its export table's name number 1 lies outside the file or has no end"});
  }
  {
    PeBytes pe(echo_);
    ASSERT_TRUE(pe.Put(pe.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT), kOutside));
    files.push_back(
        {"export table outside.CVX", pe.bytes(), "its export table lies outside the file"});
  }
  {
    // The section of the export table without its read flag: the system maps it inaccessible,
    // and its own lookup of the entry point would fault.
    PeBytes pe(echo_);
    const unsigned section = pe.SectionOf(pe.DirectoryRva(IMAGE_DIRECTORY_ENTRY_EXPORT));
    ASSERT_LT(section, pe.SectionCount()) << "no section holds the export table";
    const size_t flags =
        pe.SectionHeader(section) + offsetof(IMAGE_SECTION_HEADER, Characteristics);
    ASSERT_EQ(
        pe.Get<DWORD>(flags) & (IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE),
        DWORD{IMAGE_SCN_MEM_READ});
    ASSERT_TRUE(pe.Put(flags, pe.Get<DWORD>(flags) & ~DWORD{IMAGE_SCN_MEM_READ}));
    files.push_back({"export table unreadable.CVX", pe.bytes(),
                     "its export table lies in section \".edata\", which the system maps "
                     "inaccessible (it has none of the read, write and execute flags)"});
  }
  for (const WORD length : {WORD{0x7FFF}, WORD{0xFFFF}}) {
    PeBytes pe(echo_);
    const size_t block = pe.ResourceData(6 /* RT_STRING */, kStringTableBlockOf128);
    ASSERT_NE(block, PeBytes::npos) << "no string table block " << kStringTableBlockOf128;
    ASSERT_TRUE(pe.Put(block, length));
    files.push_back({"string length " + std::to_string(length) + ".CVX", pe.bytes(),
                     "its string table gives string 128 a length of " + std::to_string(length) +
                         " characters, more than the table holds"});
  }
  {
    PeBytes pe(echo_);
    const size_t entry = pe.ResourceDataEntry(6 /* RT_STRING */, kStringTableBlockOf128);
    ASSERT_TRUE(pe.Put(entry + offsetof(IMAGE_RESOURCE_DATA_ENTRY, OffsetToData), kOutside));
    files.push_back(
        {"resource data outside.CVX", pe.bytes(), "its resources' data lie outside the file"});
  }
  {
    PeBytes pe(kvhush_);
    const size_t entry = pe.ResourceDataEntry(16 /* RT_VERSION */, 1);
    const size_t version = pe.ResourceData(16, 1);
    ASSERT_NE(version, PeBytes::npos) << "kvhush.CVX has no version resource";
    const DWORD size = pe.Get<DWORD>(entry + offsetof(IMAGE_RESOURCE_DATA_ENTRY, Size));
    ASSERT_TRUE(pe.Put(version, static_cast<WORD>(size + 4)));
    files.push_back({"version longer than its data.CVX", pe.bytes(),
                     "its version resource is broken (its first block)"});
  }
  // The root block: its length, the value's length, the type, "VS_VERSION_INFO" with its end,
  // aligned, the value, aligned; then its first child. A child longer than the root, and a root
  // that ends inside its first child, which ends inside the resource's data.
  for (const bool rootCut : {false, true}) {
    PeBytes pe(kvhush_);
    const size_t version = pe.ResourceData(16 /* RT_VERSION */, 1);
    ASSERT_NE(version, PeBytes::npos) << "kvhush.CVX has no version resource";
    const WORD rootLength = pe.Get<WORD>(version);
    const WORD valueLength = pe.Get<WORD>(version + 2);
    auto align4 = [](size_t n) { return (n + 3) & ~size_t{3}; };
    const size_t child = align4(align4(6 + 2 * sizeof "VS_VERSION_INFO") + valueLength);
    const WORD childLength = pe.Get<WORD>(version + child);
    ASSERT_LT(child + 6, rootLength) << "the version resource has no child block";
    if (rootCut) {
      ASSERT_TRUE(pe.Put(version, static_cast<WORD>(child + childLength - 4)));
    } else {
      ASSERT_TRUE(pe.Put(version + child, static_cast<WORD>(rootLength + 4)));
    }
    files.push_back({rootCut ? "version root ends in its child.CVX" : "version child too long.CVX",
                     pe.bytes(),
                     "its version resource is broken (a block's length runs past its parent's)"});
  }
  {
    PeBytes pe(echo_);
    ASSERT_TRUE(pe.Put(pe.Directory(IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR), DWORD{0x1000}));
    ASSERT_TRUE(pe.Put(pe.Directory(IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR) + 4, DWORD{72}));
    files.push_back({"dotnet.CVX", pe.bytes(),
                     "a .NET assembly, whose code needs the .NET runtime: the host loads "
                     "plug-ins of native x86 code"});
  }
  // The TLS directory: no loader can use it so (pe_file.h).
  {
    PeBytes pe(tls_);
    ASSERT_TRUE(pe.Put(pe.TlsField(offsetof(IMAGE_TLS_DIRECTORY32, AddressOfCallBacks)), kOutside));
    files.push_back({"TLS list outside.CVX", pe.bytes(),
                     "its TLS directory's list of callbacks (at address 0xffffff00) lies outside "
                     "the image"});
  }
  {
    PeBytes pe(tls_);
    ASSERT_TRUE(pe.Put(pe.TlsField(offsetof(IMAGE_TLS_DIRECTORY32, AddressOfIndex)), DWORD{0}));
    files.push_back({"TLS index outside.CVX", pe.bytes(),
                     "its TLS directory's index (at address 0x00000000), where the loader writes "
                     "the DLL's TLS index, lies outside the image"});
  }
  {
    // The callback moved to the directory's own section, which holds no code.
    PeBytes pe(tls_);
    const DWORD directory = pe.DirectoryRva(IMAGE_DIRECTORY_ENTRY_TLS);
    const IMAGE_SECTION_HEADER section = pe.Section(pe.SectionOf(directory));
    ASSERT_EQ(section.Characteristics & IMAGE_SCN_MEM_EXECUTE, 0u);
    ASSERT_TRUE(pe.Put(pe.TlsList(), pe.ImageBase() + directory));
    char offset[16];
    std::snprintf(offset, sizeof offset, "0x%lx", static_cast<unsigned long>(directory));
    files.push_back({"TLS callback in data.CVX", pe.bytes(),
                     "its TLS callback number 1, at offset " + std::string(offset) +
                         " of the image, lies in section \"" +
                         std::string(reinterpret_cast<const char*>(section.Name),
                                     strnlen(reinterpret_cast<const char*>(section.Name), 8)) +
                         "\", which is no code (it lacks the execute flag)"});
  }
  for (const BrokenFile& file : files) {
    const std::string path = Write(file.name, file.bytes);
    std::vector<HostileCase> cases = RefusedEverywhere(path, file.problem);
    for (HostileCase& c : cases) c.what = file.name + ", " + c.what;
    RunCases(cases);
  }
}

// A library that is nowhere: the file reads well, and the system's load names what it needs.
TEST_F(CvhostBrokenFiles, NamesALibraryThatIsMissing) {
  PeBytes pe(echo_);
  const DWORD nameRva = pe.Get<DWORD>(pe.Offset(pe.DirectoryRva(IMAGE_DIRECTORY_ENTRY_IMPORT)) +
                                      offsetof(IMAGE_IMPORT_DESCRIPTOR, Name));
  const size_t name = pe.Offset(nameRva);
  ASSERT_EQ(pe.TextAt(name), "KERNEL32.dll");
  ASSERT_TRUE(pe.Put(name + 6, '9'));
  ASSERT_TRUE(pe.Put(name + 7, '9'));
  const std::string path = Write("needs kernel99.CVX", pe.bytes());
  const std::string needs =
      "it needs KERNEL99.dll, which is neither beside it nor on the system's search path: ship "
      "it beside the plug-in, or link it into the plug-in";
  RunCases({
      {"info", "info " + Quoted(path), 3, {"cvhost: cannot load " + path + ": ", needs}},
      {"call",
       "call " + Quoted(path) + " Echo-Text abc",
       3,
       {"cvhost: cannot load " + path + ": ", needs}},
      {"validate",
       "validate " + Quoted(path),
       3,
       {},
       {"\nFAIL  file-format: cannot load " + path + ": ", needs, OnlyTheFileFailed()}},
  });
}

// A file that the machine keeps cvhost from reading is no fault of the file's: another process
// holds it, its path is longer than the system's routines for such names take, or its name has
// a character that the code page cannot write (which reaches cvhost as '?'). Every command says
// so and ends with 2, as for any file of its command line that it cannot read; validate runs no
// check, and so fails none.
TEST_F(CvhostBrokenFiles, BlamesTheMachineForAFileItCannotRead) {
  const auto widened = [](const std::string& path) {
    return L"\\\\?\\" + std::wstring(path.begin(), path.end());
  };
  // Said on standard error, with the end given (the system's words differ between Wine and
  // Windows, and only their error number is compared then).
  const auto cases = [](const std::string& path, const std::string& why,
                        const std::string& ends = "") {
    const std::vector<std::string> said = {"cvhost: " + path + " cannot be read: " + why,
                                           ends + "\n"};
    return std::vector<HostileCase>{
        {path + ", info", "info " + Quoted(path), 2, said},
        {path + ", call", "call " + Quoted(path) + " Echo-Text abc", 2, said},
        {path + ", validate", "validate " + Quoted(path), 2, said, {}, {"FAIL", "pass"}},
        {path + ", call --check",
         "call --check memory-bounds " + Quoted(path) + " Echo-Text abc",
         2,
         said,
         {},
         {"FAIL", "pass"}},
    };
  };
  {
    const std::string path = Write("held.CVX", echo_);
    HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    RunCases(cases(path, "", " (error 32)"));
    CloseHandle(held);
  }
  {
    // Folders of 60 characters each, below this test's own, to a path of more than 300.
    std::vector<std::string> folders;
    std::string folder = folder_;
    while (folder.size() < 300) {
      folder += std::string(59, 'f') + "\\";
      folders.push_back(folder);
      ASSERT_TRUE(CreateDirectoryW(widened(folder).c_str(), nullptr)) << folder;
    }
    const std::string path = folder + "long.CVX";
    HANDLE file =
        CreateFileW(widened(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    WriteFile(file, echo_.data(), static_cast<DWORD>(echo_.size()), &written, nullptr);
    CloseHandle(file);
    RunCases(cases(path, "its path is " + std::to_string(path.size()) +
                             " characters long, longer than the system's file routines for such "
                             "names take (259): move it to a shorter path"));
    DeleteFileW(widened(path).c_str());
    for (auto at = folders.rbegin(); at != folders.rend(); ++at) {
      RemoveDirectoryW(widened(*at).c_str());
    }
  }
  {
    // HIRAGANA LETTER A, which no Western code page has.
    const std::wstring name = widened(folder_) + L"\x3042.CVX";
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, echo_.data(), static_cast<DWORD>(echo_.size()), &written, nullptr);
    CloseHandle(file);
    RunCases(cases(folder_ + "?.CVX", "its name holds a character that the system's code page (" +
                                          std::to_string(GetACP()) + ") cannot write"));
    DeleteFileW(name.c_str());
  }
}

// A routine that its library does not have: Windows refuses the load, and Wine, which would bind
// a stub that ends the process once called, must not pass it. The library as loaded in the
// process (KERNEL32), and one that is not, whose file is read instead (VERSION).
TEST_F(CvhostBrokenFiles, NamesARoutineThatItsLibraryDoesNotHave) {
  struct Case {
    const char* library;  // put in KERNEL32.dll's place, no longer than it
    const char* file;
  };
  for (const Case& c : {Case{"KERNEL32.dll", "needs GetTickCounu.CVX"},
                        Case{"VERSION.dll", "needs VERSION's GetTickCounu.CVX"}}) {
    PeBytes pe(echo_);
    const size_t descriptor = pe.Offset(pe.DirectoryRva(IMAGE_DIRECTORY_ENTRY_IMPORT));
    const size_t name =
        pe.Offset(pe.Get<DWORD>(descriptor + offsetof(IMAGE_IMPORT_DESCRIPTOR, Name)));
    ASSERT_EQ(pe.TextAt(name), "KERNEL32.dll");
    for (size_t i = 0; i <= std::strlen("KERNEL32.dll"); ++i) {
      ASSERT_TRUE(pe.Put(name + i, i < std::strlen(c.library) ? c.library[i] : '\0'));
    }
    const std::string bytes = pe.bytes();
    const size_t routine = bytes.find(std::string("GetTickCount\0", 13));
    ASSERT_NE(routine, std::string::npos) << "the echo copy imports no GetTickCount";
    ASSERT_TRUE(pe.Put(routine + 11, 'u'));
    const std::string path = Write(c.file, pe.bytes());
    const std::string needs = std::string("it imports GetTickCounu from ") + c.library +
                              ", which that library does not have: Windows refuses to load";
    RunCases({
        {std::string(c.library) + ", info",
         "info " + Quoted(path),
         3,
         {"cvhost: cannot load " + path + ": " + needs}},
        {std::string(c.library) + ", call",
         "call " + Quoted(path) + " Echo-Text abc",
         3,
         {"cvhost: cannot load " + path + ": " + needs}},
        {std::string(c.library) + ", validate",
         "validate " + Quoted(path),
         3,
         {},
         {"\nFAIL  file-format: cannot load " + path + ": " + needs, OnlyTheFileFailed()}},
    });
  }
}

// A manifest that the system applies to the DLL, naming an assembly that no system has: Windows
// refuses the load, and Wine, which loads it, must not pass it. (A correct manifest passes among
// the correct plug-ins of cvhost_validate_test.)
TEST_F(CvhostBrokenFiles, NamesAManifestThatTheSystemCannotApply) {
  const std::string path = Echo("missing-assembly");
  const std::string problem =
      "cvhost: cannot load " + path +
      ": its manifest (resource 2 of type RT_MANIFEST, which the system applies to the DLL as it "
      "loads it) cannot be applied: ";
  RunCases({
      {"info", "info " + Quoted(path), 3, {problem, "14001"}},
      {"call", "call " + Quoted(path) + " Echo-Text abc", 3, {problem, "14001"}},
      {"validate",
       "validate " + Quoted(path),
       3,
       {},
       {"\nFAIL  file-format: " + problem.substr(8), "14001", OnlyTheFileFailed()}},
  });
}

// Files laid out at the edges of what the format allows, which must load and list as any other.
class CvhostEdgeFiles : public TempFiles {};

// Headers that reach past byte 4096. The copy's sections are aligned to 8 KiB, so that its
// headers may take up to 8 KiB in memory.
TEST_F(CvhostEdgeFiles, LoadsAFileWhoseHeadersPassByte4096) {
  PeBytes pe(ReadWholeFile(Echo("wide-sections")));
  const size_t peAt = pe.NtHeaders();
  ASSERT_GT(peAt, 0u);
  ASSERT_EQ(pe.Get<DWORD>(pe.OptionalField(offsetof(IMAGE_OPTIONAL_HEADER32, SectionAlignment))),
            0x2000u);
  const std::string gap(4096, '\0');
  pe.Insert(peAt, gap);
  ASSERT_TRUE(pe.Put(offsetof(IMAGE_DOS_HEADER, e_lfanew), static_cast<LONG>(peAt + gap.size())));
  const size_t headersSize = pe.OptionalField(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders));
  const DWORD headers = pe.Get<DWORD>(headersSize) + static_cast<DWORD>(gap.size());
  ASSERT_TRUE(pe.Put(headersSize, headers));
  const size_t symbols = pe.FileHeader() + offsetof(IMAGE_FILE_HEADER, PointerToSymbolTable);
  if (pe.Get<DWORD>(symbols) != 0) pe.Put(symbols, pe.Get<DWORD>(symbols) + 4096);
  for (unsigned i = 0; i < pe.SectionCount(); ++i) {
    const size_t raw = pe.SectionHeader(i) + offsetof(IMAGE_SECTION_HEADER, PointerToRawData);
    if (pe.Get<DWORD>(raw) != 0) pe.Put(raw, pe.Get<DWORD>(raw) + 4096);
    ASSERT_GE(pe.Section(i).VirtualAddress, headers) << "section " << i << " under the headers";
  }
  ASSERT_GT(pe.SectionHeader(0), 4096u) << "the section table is still in the first 4096 bytes";
  const std::string path = Write("headers past 4096.CVX", pe.bytes());
  RunCases({
      {"info", "info " + Quoted(path), 0, {}, {"name:         Echo Plug-in\n", "  1  Echo-Wait\n"}},
      {"call", "call " + Quoted(path) + " Echo-Text abc", 0, {}, {"answer:    \"abc\"\n"}},
      {"validate",
       "validate --only file-format,entry-point,function-names " + Quoted(path),
       0,
       {},
       {"pass  file-format\n", "pass  entry-point\n", "pass  function-names\n"}},
  });
}

// Every string id from 144 to 65535 names a function: the list ends at the last id there is.
TEST_F(CvhostEdgeFiles, ListsFunctionsUpToTheLastStringId) {
  const std::string path = Echo("every-string-id");
  const Outcome info = RunCvhost("info " + Quoted(path));
  EXPECT_TRUE(info.finished && info.exitCode == 0) << Describe(info);
  std::vector<std::string> listed;
  bool inList = false;
  for (const std::string& line : Lines(info.out)) {
    if (line == "functions:") {
      inList = true;
    } else if (inList && line.compare(0, 2, "  ") == 0) {
      listed.push_back(line);
    } else {
      inList = false;
    }
  }
  const size_t expected = 65535 - 144 + 1;
  EXPECT_EQ(listed.size(), expected) << "functions listed";
  size_t wrong = 0;
  for (size_t i = 0; i < listed.size() && wrong < 5; ++i) {
    const std::string line = "  " + std::to_string(i) + "  F" + std::to_string(144 + i);
    if (listed[i] != line) {
      ++wrong;
      ADD_FAILURE() << "function line " << i << ": expected [" << line << "], got [" << listed[i]
                    << "]";
    }
  }
  EXPECT_NE(info.out.find("\n  65391  F65535\n"), std::string::npos) << "the last function";
  EXPECT_EQ(info.out.find("\n  65392  "), std::string::npos) << "a function past id 65535";
  RunCases({{"every string id, validate",
             "validate --only function-names,registration-strings " + Quoted(path),
             0,
             {},
             {"pass  registration-strings\n", "pass  function-names\n",
              "2 checks: 2 passed, 0 failed"}}});
}

// ---------------------------------------------------------------------------------------------
// Hostile plug-ins.

TEST(CvhostHostilePlugins, HoldsHangsToTheLimitInEveryPhase) {
  const std::string loaded =
      "did not return within 2 s, while the system loaded the plug-in (in its DllMain)";
  RunCases({
      {"hang at load, call",
       "call --timeout 2 " + Quoted(Hostile("hang-at-load")) + " Hostile-Echo abc",
       7,
       {"cvhost: plug-in fault: " + loaded + "\n"},
       {},
       {"answer:"}},
      {"hang at load, info",
       "info --timeout 2 " + Quoted(Hostile("hang-at-load")),
       7,
       {"cvhost: plug-in fault: " + loaded + "\n"},
       {"name:         Hostile Plug-in\n"},
       {"init reply:"}},
      {"hang at unload, call",
       "call --timeout 2 " + Quoted(Hostile("hang-at-unload")) + " Hostile-Echo abc",
       7,
       {"cvhost: plug-in fault: did not return within 2 s, while the system unloaded the plug-in "
        "(in its DllMain)\n"},
       {"answer:    \"abc\"\n"}},
      {"hang in CallInit, info",
       "info --timeout 2 " + Quoted(Hostile("hang-in-init")),
       7,
       {"cvhost: plug-in fault: did not return within 2 s, in CallInit"},
       {},
       {"init reply:"}},
      {"hang in CallInit, call",
       "call --timeout 2 " + Quoted(Hostile("hang-in-init")) + " Hostile-Echo abc",
       7,
       {"cvhost: plug-in fault: did not return within 2 s, in CallInit, announcing host "
        "interface version 4\n"},
       {},
       {"answer:"}},
  });
}

// A plug-in that gives a copy of the write end of its output's pipe to a process outside its
// job (this test's, which keeps it), so that the pipe never ends: cvhost stops reading once the
// plug-in's process and job have ended and what they wrote is read, within the limit, with the
// plug-in's last lines shown.
TEST(CvhostHostilePlugins, StopsReadingTheOutputOfAPluginThatHasEnded) {
  RunCases({
      {"holds its output, call",
       "call --timeout 2 " + Quoted(Hostile("holds-its-output")) + " Hostile-Echo abc",
       0,
       {"plug-in: the output's handle given to a process outside the job\n"},
       {"answer:    \"abc\"\n"}},
  });
}

// A thread of the plug-in's that suspends the host's thread while the host works for the
// plug-in: the plug-in's fault, told within the limit, not the host's failure after its own.
TEST(CvhostHostilePlugins, SaysWhenAThreadOfThePluginsSuspendsTheHost) {
  const std::string suspended =
      "the host's thread stood suspended for 2 s while the host worked for the plug-in: a thread "
      "of the plug-in's suspended it";
  RunCases({
      {"suspends the host, call",
       "call --timeout 2 " + Quoted(Hostile("suspends-the-host")) + " Hostile-Echo abc",
       7,
       {"cvhost: plug-in fault: " + suspended, "in the call of function 0 \"Hostile-Echo\""},
       {},
       {"answer:"}},
      {"suspends the host, validate",
       "validate --timeout 2 --only memory-bounds " + Quoted(Hostile("suspends-the-host")),
       8,
       {},
       {"\nERROR  memory-bounds: " + suspended}},
  });
}

// A call that takes the whole address space and keeps it leaves the host none for the next call:
// the plug-in's fault, with what it took, not the host's failure.
TEST(CvhostHostilePlugins, BlamesThePluginForTheAddressSpaceItTook) {
  const std::string took = "plug-in fault: took ";
  const std::string why =
      " MiB of address space since its load and kept it (memory it allocated and never freed, its "
      "heap's growth among it), and the host has no memory left for ";
  RunCases({
      {"takes the address space, call",
       "call --calls 2 " + Quoted(Hostile("takes-the-address-space")) + " Hostile-Echo abc",
       7,
       {"cvhost: " + took, why}},
      {"takes the address space, validate",
       "validate --only memory-bounds " + Quoted(Hostile("takes-the-address-space")),
       8,
       {},
       {"\nFAIL  memory-bounds: " + took, why}},
  });
}

// A call that sleeps for ever, a little at a time, is the plug-in's hang, on the real clock
// (call) and on the host's, where every Sleep passes at once (validate): never the host's failure.
TEST(CvhostHostilePlugins, HoldsACallThatSleepsForEverToItsLimit) {
  RunCases({
      {"call",
       "call --timeout 2 " + Quoted(Hostile("sleeps-for-ever")) + " Hostile-Echo abc",
       7,
       {"cvhost: plug-in fault: did not return within 2 s, in the call of function 0 "
        "\"Hostile-Echo\""},
       {},
       {"answer:"}},
      {"validate",
       "validate --seed 1 --only memory-bounds " + Quoted(Hostile("sleeps-for-ever")),
       8,
       {},
       {"ERROR  memory-bounds: plug-in fault: did not return: it asked the clock "},
       {"pass  memory-bounds"}},
  });
}

// A call clock left in the middle of an update (a record written over, a host thread suspended
// while it wrote it) never settles: the call and the check end once it has stayed so for the
// limit, blamed on the plug-in, where a reader that waited for it to settle would wait for ever.
TEST(CvhostHostilePlugins, EndsACallWhoseClockNeverSettles) {
  const std::string words =
      "the call's clock, which the host keeps for cvhost in its process, stayed in the middle of "
      "an update for 2 s";
  RunCases({
      {"call",
       "call --timeout 2 " + Quoted(Hostile("breaks-the-clock")) + " Hostile-Echo abc",
       7,
       {"cvhost: plug-in fault: " + words},
       {},
       {"answer:"}},
      {"validate",
       "validate --timeout 2 --seed 1 --only memory-bounds " + Quoted(Hostile("breaks-the-clock")),
       8,
       {},
       {"ERROR  memory-bounds: " + words},
       {"pass  memory-bounds"}},
  });
}

// A call that writes into its record that the process has not begun its work, and hangs: the
// record's start, once seen, is not taken back, and the call is held to its limit as any other,
// not waited for as a process that never began.
TEST(CvhostHostilePlugins, HoldsACallThatUnsaysItsStartToTheLimit) {
  RunCases({
      {"call",
       "call --timeout 2 " + Quoted(Hostile("unsays-its-start")) + " Hostile-Echo abc",
       7,
       {"cvhost: plug-in fault: did not return within 2 s, in the call of function 0"},
       {},
       {"answer:"}},
      {"validate",
       "validate --timeout 2 --seed 1 --only memory-bounds " + Quoted(Hostile("unsays-its-start")),
       8,
       {},
       {"ERROR  memory-bounds: did not return within 2 s"},
       {"pass  memory-bounds"}},
  });
}

// ExitProcess looked up at run time, which cvhost cannot route to its own: the process ends,
// and cvhost says so, and in which phase.
TEST(CvhostHostilePlugins, SaysWhenThePluginEndsItsProcess) {
  const std::string ended =
      "cvhost: plug-in fault: the plug-in ended cvhost's process with exit code 0, ";
  RunCases({
      {"exit at load, call",
       "call " + Quoted(Hostile("exit-at-load")) + " Hostile-Echo abc",
       7,
       {ended + "while the system loaded the plug-in (in its DllMain)\n"}},
      {"exit at load, info",
       "info " + Quoted(Hostile("exit-at-load")),
       7,
       {ended + "while the system loaded the plug-in (in its DllMain)\n"}},
      {"exit in CallInit",
       "call " + Quoted(Hostile("exit-in-init")) + " Hostile-Echo abc",
       7,
       {ended + "in CallInit, announcing host interface version 4\n"}},
      {"exit in the call",
       "call " + Quoted(Hostile("exit-in-call")) + " Hostile-Echo abc",
       7,
       {ended + "in the call of function 0 \"Hostile-Echo\"\n"}},
      // What the plug-in prints is the plug-in's, however much it looks like cvhost's; and its
      // process has no console, as in the windowed host.
      {"prints an answer and exits",
       "call " + Quoted(Hostile("prints-and-exits")) + " Hostile-Echo abc",
       7,
       {"plug-in: answer:    \"1.0\"\n", "plug-in: answer:    \"2.0\"\n",
        "plug-in: console: none\n",
        "plug-in: \\x1B[1A\\x1B[2K\tcvhost said\\x0Dpass  memory-bounds\\x7F\n",
        ended + "in the call of function 0 \"Hostile-Echo\"\n"},
       {},
       {"answer:"}},
  });
}

TEST(CvhostHostilePlugins, CatchesWhatACallDoesBehindTheHostsBack) {
  const std::string otherThread =
      "called the host's handleSize from a thread other than the one the host called the "
      "plug-in on";
  const std::string guard = "made the inaccessible page after handle #1's data accessible";
  const std::string past = "past the end of handle #1, whose size is ";
  const std::string late =
      "after the call that started the thread had returned, by a thread that the plug-in "
      "started during the call of function 0 \"Hostile-Echo\"";
  RunCases({
      {"thread calls the host, call",
       "call " + Quoted(Hostile("thread-calls-host")) + " Hostile-Echo abc",
       7,
       {"cvhost: plug-in fault: " + otherThread, "by a thread that the plug-in started"},
       {},
       {"answer:"}},
      {"thread calls the host, validate",
       "validate --only memory-bounds " + Quoted(Hostile("thread-calls-host")),
       8,
       {},
       {"\nFAIL  memory-bounds: plug-in fault: " + otherThread}},
      // However far it got before the system let it run again, the thread's fault is that it
      // still ran, not a crash of the plug-in's call.
      {"thread crashes after the call, call",
       "call " + Quoted(Hostile("thread-crashes-late")) + " Hostile-Echo abc",
       7,
       {"cvhost: plug-in fault: access violation: write at 0x00000000", late}},
      {"thread crashes after the call, validate",
       "validate --only memory-bounds " + Quoted(Hostile("thread-crashes-late")),
       8,
       {},
       {"\nFAIL  memory-bounds: plug-in fault: access violation: write at 0x00000000", late}},
      {"opens a guard page, call",
       "call " + Quoted(Hostile("opens-guard-page")) + " Hostile-Echo abc",
       7,
       {"cvhost: plug-in fault: " + guard},
       {},
       {"answer:"}},
      {"opens a guard page, validate",
       "validate --only memory-bounds " + Quoted(Hostile("opens-guard-page")),
       8,
       {},
       {"\nFAIL  memory-bounds: plug-in fault: " + guard}},
      // cvhost puts its own handler first before every call, and keeps the plug-in's after it.
      {"first handler at load, call",
       "call " + Quoted(Hostile("first-handler-at-load")) + " Hostile-Echo abc",
       7,
       {"cvhost: plug-in fault: read at 0x", past + "3, by the instruction at 0x"},
       {},
       {"answer:"}},
      {"first handler at load, validate",
       "validate --only memory-bounds " + Quoted(Hostile("first-handler-at-load")),
       8,
       {},
       {"\nFAIL  memory-bounds: plug-in fault: read at 0x", past}},
      {"first handler in the call, call",
       "call " + Quoted(Hostile("first-handler-in-call")) + " Hostile-Echo abc",
       7,
       {"cvhost: plug-in fault: read at 0x", past + "3, by the instruction at 0x"},
       {},
       {"answer:"}},
      {"first handler in the call, validate",
       "validate --only memory-bounds " + Quoted(Hostile("first-handler-in-call")),
       8,
       {},
       {"\nFAIL  memory-bounds: plug-in fault: read at 0x", past}},
  });
}

// A DllMain that crashes: the load fails, and cvhost names the fault, and where it was.
TEST(CvhostHostilePlugins, NamesTheFaultOfADllMainThatCrashes) {
  const std::string path = Hostile("crash-at-load");
  const std::string met =
      "; its DllMain met access violation: write at 0x00000000 (outside the "
      "plug-in's image), by the instruction at 0x";
  RunCases({
      {"crash at load, call",
       "call " + Quoted(path) + " Hostile-Echo abc",
       3,
       {"cvhost: cannot load " + path + ": ", met}},
      {"crash at load, info",
       "info " + Quoted(path),
       3,
       {"cvhost: cannot load " + path + ": ", met}},
  });
}

// The instruction that crashed is the plug-in's own, in its image, though the system has not
// yet said where it loaded the image.
TEST(CvhostHostilePlugins, PlacesTheCrashOfADllMainInItsImage) {
  const Outcome run = RunCvhost("call " + Quoted(Hostile("crash-at-load")) + " Hostile-Echo abc");
  const std::string by =
      "its DllMain met access violation: write at 0x00000000 (outside the "
      "plug-in's image), by the instruction at 0x";
  const size_t at = run.err.find(by);
  ASSERT_NE(at, std::string::npos) << Describe(run);
  const std::string where = run.err.substr(at + by.size(), run.err.find('\n', at) - at - by.size());
  EXPECT_NE(where.find(" (in the plug-in's image at offset 0x"), std::string::npos)
      << "expected the instruction placed in the plug-in's image, got [0x" << where << "]";
}

// A stack overflow placed in the plug-in's image in every phase that runs its code: in DllMain
// too, before the system has said where it loaded the image, and in a thread that DllMain
// started (which runs once the load is done). The fixture's one write below the stack pointer
// meets the stack's end; the test reads its offset from the built file's export table.
TEST(CvhostHostilePlugins, PlacesAStackOverflowInThePluginsImage) {
  struct Case {
    const char* copy;
    const char* verb;
    DWORD exitCode;
    const char* before;  // what the line says before "stack overflow"
    const char* after;   // what it says right after the address's place
  };
  const Case cases[] = {
      {"overflows-at-load", "call", 7,
       "cvhost: plug-in fault: ", "; while the system loaded the plug-in (in its DllMain)"},
      {"overflows-at-load", "validate", 3, "ERROR  file-format: plug-in fault: ",
       "; while the system loaded the plug-in (in its DllMain)"},
      {"overflows-in-init", "call", 7,
       "cvhost: plug-in fault: ", "; in CallInit, announcing host interface version 4"},
      {"overflows-in-call", "call", 7,
       "cvhost: plug-in fault: ", "; in the call of function 0 \"Hostile-Echo\""},
      {"overflows-in-thread", "call", 7,
       "cvhost: plug-in fault: ", ", by a thread that the plug-in started "},
  };
  std::vector<HostileCase> runs;
  for (const Case& c : cases) {
    const std::string path = Hostile(c.copy);
    const DWORD rva = PeBytes(ReadWholeFile(path)).ExportRva("HostileOverflowsHere");
    ASSERT_NE(rva, 0u) << path << " exports no HostileOverflowsHere";
    char place[64];
    std::snprintf(place, sizeof place, " (in the plug-in's image at offset 0x%lx)",
                  static_cast<unsigned long>(rva));
    const bool call = std::strcmp(c.verb, "call") == 0;
    HostileCase run{std::string(c.copy) + ", " + c.verb,
                    std::string(c.verb) + " " + Quoted(path) + (call ? " Hostile-Echo abc" : ""),
                    c.exitCode,
                    {}};
    // call tells the fault on standard error, validate on standard output.
    std::vector<std::string>& says = call ? run.errSays : run.outSays;
    says.push_back(std::string(c.before) + "stack overflow at 0x");
    says.push_back(place + std::string(c.after));
    runs.push_back(run);
  }
  RunCases(runs);
}

// "0x1000", as cvhost writes an offset in the image.
std::string OffsetText(DWORD offset) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(offset));
  return text;
}

// info lists the TLS callbacks as the file's list gives them, in its order, and says so when
// there are none: a copy of the echo fixture with one, a plug-in of the corpus whose C and C++
// runtimes have three, and the echo fixture without any.
TEST(CvhostHostilePlugins, ListsTheTlsCallbacksInTheirOrder) {
  const std::string cpp = std::string(CORPUS_FOLDER) + "/cpp-static.CVX";
  ASSERT_GE(PeBytes(ReadWholeFile(cpp)).TlsCallbacks().size(), 2u) << cpp;
  std::vector<HostileCase> cases;
  for (const std::string& path : {Echo("tls-callback"), cpp, std::string(ECHO_CVX)}) {
    const std::vector<DWORD> callbacks = PeBytes(ReadWholeFile(path)).TlsCallbacks();
    std::string listed = "\nTLS callbacks: none\n";
    if (!callbacks.empty()) {
      listed = "\nTLS callbacks: " + std::to_string(callbacks.size()) +
               ", which the loader calls in this order before DllMain\n";
      for (size_t i = 0; i < callbacks.size(); ++i) {
        listed += "  " + std::to_string(i) + "  at offset " + OffsetText(callbacks[i]) +
                  " of the image\n";
      }
    }
    cases.push_back({path, "info " + Quoted(path), 0, {}, {listed + "init reply:   "}});
  }
  RunCases(cases);
}

// A TLS callback that crashes at the load, which Wine's loader would let load: the load fails
// in every command, as for a DllMain that crashes, and cvhost names the callback by its offset,
// the fault, the instruction in the plug-in's image, and the loader's notice.
TEST(CvhostHostilePlugins, NamesTheFaultOfATlsCallbackThatCrashes) {
  const std::string path = Echo("tls-crash-at-load");
  const std::vector<DWORD> callbacks = PeBytes(ReadWholeFile(path)).TlsCallbacks();
  ASSERT_EQ(callbacks.size(), 1u) << path;
  const std::vector<std::string> says = {
      "cvhost: cannot load " + path + ": its TLS callback at offset " + OffsetText(callbacks[0]) +
          " met access violation: write at 0x00000000 (outside the plug-in's image), by the "
          "instruction at 0x",
      " (in the plug-in's image at offset 0x",
      "), when the loader called it for the load (DLL_PROCESS_ATTACH), before DllMain\n"};
  RunCases({
      {"crash in a TLS callback at load, call", "call " + Quoted(path) + " Echo-Text abc", 3, says},
      {"crash in a TLS callback at load, info", "info " + Quoted(path), 3, says},
  });
}

// A call that starts a process meant to run for a minute, holding the plug-in's output, with and
// without asking it to leave cvhost's job: cvhost ends it with the call's process, promptly. The
// process's handle comes to this test through the fixture (KVHUSH_HOSTILE_WATCHER), so that one
// that left every job is seen too.
TEST(CvhostHostilePlugins, EndsWhatACallStartedWithTheCall) {
  struct Case {
    const char* plugin;
    bool mayBeRefused;  // the system may refuse to let the process leave cvhost's job
  };
  for (const Case c : {Case{"starts-a-process", false}, Case{"starts-a-breakaway-process", true}}) {
    const std::string arguments = "call " + Quoted(Hostile(c.plugin)) + " Hostile-Echo abc";
    Cvhost cvhost(arguments);
    // Far less than the minute the process would run, far more than cvhost takes.
    cvhost.Stop(40000);
    // cvhost passes on what the plug-in printed before it ends; a process that left every job
    // holds the stream open, so the line is waited for, not the stream's end.
    const std::string started = cvhost.WaitForLine(true, "plug-in: started process ", kRunLimitMs);
    const std::string key = ", the watcher's handle 0x";
    const size_t at = started.find(key);
    bool outlived = false;
    if (at != std::string::npos) {
      const auto handle = reinterpret_cast<HANDLE>(
          static_cast<uintptr_t>(std::strtoul(started.c_str() + at + key.size(), nullptr, 16)));
      outlived = WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
      if (outlived) TerminateProcess(handle, 1);
      CloseHandle(handle);
    }
    const Outcome run = cvhost.Collect();
    EXPECT_TRUE(run.finished && run.exitCode == 0) << c.plugin << ": " << Describe(run);
    EXPECT_NE(run.out.find("answer:    \"abc\"\n"), std::string::npos)
        << c.plugin << ": " << Describe(run);
    EXPECT_TRUE(run.leftRunning.empty()) << c.plugin << ": " << Describe(run);
    EXPECT_FALSE(outlived) << c.plugin << ": the process that the call started outlived cvhost: "
                           << Describe(run);
    const bool refused =
        run.err.find("plug-in: cannot start the process: error 5\n") != std::string::npos;
    if (started.empty()) {
      EXPECT_TRUE(c.mayBeRefused && refused)
          << c.plugin << ": the fixture started no process: " << Describe(run);
    } else {
      EXPECT_NE(at, std::string::npos)
          << c.plugin << ": no handle for the watcher in [" << started << "]";
    }
  }
}

// A check's process ends with all that the plug-in started in it: its job ends them when
// validate is done with the check, though no call of cvhost's ends them one by one, as call's
// do. The processes would run for a minute. What the job of this test counted shows that the
// plug-in started some, beside cvhost's own; what is left in it, that none outlived cvhost.
TEST(CvhostHostilePlugins, EndsWhatACheckStartedWithTheCheck) {
  const auto everInTheJob = [](const std::string& plugin, Outcome* run) {
    Cvhost cvhost("call --check memory-bounds --seed 1 " + Quoted(plugin) + " Hostile-Echo abc");
    cvhost.Stop(kRunLimitMs);
    const DWORD processes = cvhost.ProcessesEverInTheJob();
    *run = cvhost.Collect();
    return processes;
  };
  Outcome plain, starting;
  const DWORD without = everInTheJob(Hostile("sets-locale"), &plain);
  const DWORD with = everInTheJob(Hostile("starts-a-process"), &starting);
  for (const Outcome* run : {&plain, &starting}) {
    EXPECT_TRUE(run->finished && run->exitCode == 0) << Describe(*run);
    EXPECT_NE(run->out.find("\npass  memory-bounds"), std::string::npos) << Describe(*run);
    EXPECT_TRUE(run->leftRunning.empty()) << Describe(*run);
  }
  EXPECT_GT(with, without) << "the plug-in's processes, beside cvhost's own " << without;
}

// --jobs check processes at once, never more: the plug-in holds its load in each check's process
// until this test has seen as many loaded at once, and as long again for one more; it counts
// every load and the most there were at once in memory that it shares with the test.
TEST(CvhostHostilePlugins, RunsAsManyCheckProcessesAtOnceAsItsJobsAndNoMore) {
  struct LoadCounts {
    volatile LONG now;
    volatile LONG most;
    volatile LONG loads;
  };
  const std::string id = std::to_string(GetCurrentProcessId());
  const char* const checks[] = {"memory-bounds", "answer-written",   "failed-resize",
                                "resize-moves",  "size-query-moves", "new-block"};
  for (const LONG jobs : {2, 3}) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(LoadCounts), ("Local\\kvhush-loads-" + id).c_str());
    ASSERT_NE(mapping, nullptr);
    auto* counts =
        static_cast<LoadCounts*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(LoadCounts)));
    ASSERT_NE(counts, nullptr);
    counts->now = counts->most = counts->loads = 0;
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, ("Local\\kvhush-loads-go-" + id).c_str());
    ASSERT_NE(go, nullptr);
    // Twice as many checks as run at once, so that one more could always start.
    std::string only;
    for (LONG n = 0; n < 2 * jobs; ++n) only += std::string(n == 0 ? "" : ",") + checks[n];
    Cvhost cvhost("validate --seed 1 --timeout 60 --jobs " + std::to_string(jobs) + " --only " +
                  only + " " + Quoted(Hostile("counts-its-loads")));
    const DWORD start = GetTickCount();
    while (counts->now < jobs && GetTickCount() - start < kRunLimitMs &&
           WaitForSingleObject(cvhost.process(), 10) == WAIT_TIMEOUT) {
    }
    const DWORD reached = GetTickCount() - start;
    Sleep(reached > 1000 ? reached : 1000);
    const LONG mostHeld = counts->most;
    SetEvent(go);
    const Outcome run = cvhost.Finish(kRunLimitMs);
    EXPECT_TRUE(run.finished) << jobs << " jobs: " << Describe(run);
    EXPECT_TRUE(run.leftRunning.empty()) << jobs << " jobs: " << Describe(run);
    EXPECT_EQ(mostHeld, jobs) << "loaded at once while the loads were held, with --jobs " << jobs;
    EXPECT_EQ(counts->most, jobs) << "loaded at once in the whole run, with --jobs " << jobs;
    EXPECT_GE(counts->loads, 2 * jobs) << "loads, with --jobs " << jobs;
    EXPECT_EQ(counts->now, 0) << "loads not unloaded, with --jobs " << jobs;
    UnmapViewOfFile(counts);
    CloseHandle(mapping);
    CloseHandle(go);
  }
}

// Plug-ins whose DllMain writes the validator's record of a check itself, in the check's
// process, and ends it: the checks that need no code of the plug-in's are read from the file in
// validate's own process, and a record that cannot be the host's fails its check.
class CvhostForgedRecords : public TempFiles {};

// The verdict line of each check.
std::vector<std::pair<std::string, std::string>> VerdictLines(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const std::string& line : Lines(out)) {
    const size_t gap = line.find("  ");
    const std::string word = line.substr(0, gap);
    if (word != "pass" && word != "FAIL" && word != "ERROR" && word != "skip" && word != "warn") {
      continue;
    }
    const size_t end = line.find(':', gap + 2);
    lines.emplace_back(line.substr(gap + 2, end == std::string::npos ? end : end - gap - 2), line);
  }
  return lines;
}

// Without an entry point, whatever its check of the file's load claims: the file says so.
TEST_F(CvhostForgedRecords, ReadsTheEntryPointFromTheFile) {
  RunCases({{"forges a pass without an entry point",
             "validate --seed 1 " + Quoted(Hostile("forges-a-pass")),
             4,
             {},
             {"\nFAIL  entry-point: ", "\npass  file-format\n"}}});
}

// Runs validate on a forger of every record but the file's load's, with a report: the checks
// read from the file pass, every other one ends in error with says in its message (the record
// is no result of the host's), and the run still ends with its summary and a whole report.
void ExpectEveryForgedCheckToFail(const std::string& plugin, const std::string& says,
                                  const std::string& report) {
  const std::vector<std::string>& checks = CheckNames();
  ASSERT_GT(checks.size(), 10u);
  // Read from the file in validate's own process: no code of the plug-in's runs for them. The
  // fixtures leave the check of the file's load to run as it would.
  const std::set<std::string> honest = {"file-format", "entry-point", "registration-strings",
                                        "function-names"};
  const Outcome run =
      RunCvhost("validate --seed 1 --junit " + Quoted(report) + " " + Quoted(Hostile(plugin)));
  EXPECT_TRUE(run.finished && run.exitCode == 8) << plugin << ": " << Describe(run);
  const auto lines = VerdictLines(run.out);
  std::vector<std::string> reported;
  for (const auto& [name, line] : lines) reported.push_back(name);
  EXPECT_EQ(reported, checks) << plugin << ": every check reported, in order";
  for (const auto& [name, line] : lines) {
    if (honest.count(name) != 0) {
      EXPECT_EQ(line.substr(0, 6), "pass  ") << plugin << ": " << line;
    } else {
      const std::string failed = "ERROR  " + name + ": ";
      EXPECT_TRUE(line.compare(0, failed.size(), failed) == 0 &&
                  line.find(says) != std::string::npos)
          << plugin << ": expected [" << failed << "..." << says << "...], got [" << line << "]";
    }
  }
  const std::string summary = "\n" + std::to_string(checks.size()) +
                              " checks: " + std::to_string(honest.size()) + " passed, 0 failed, " +
                              std::to_string(checks.size() - honest.size()) + " errors";
  EXPECT_NE(run.out.find(summary), std::string::npos)
      << plugin << ": expected the summary [" << summary.substr(1) << "...]";
  const std::string xml = ReadWholeFile(report);
  const std::string end = "</testsuites>\n";
  EXPECT_EQ(xml.compare(0, 5, "<?xml"), 0)
      << plugin << ": the report starts [" << xml.substr(0, 80) << "]";
  EXPECT_TRUE(xml.size() >= end.size() &&
              xml.compare(xml.size() - end.size(), end.size(), end) == 0)
      << plugin << ": the report ends [" << xml.substr(xml.size() > 80 ? xml.size() - 80 : 0)
      << "]";
}

TEST_F(CvhostForgedRecords, RefusesAVerdictTheHostDoesNotHave) {
  ExpectEveryForgedCheckToFail("forges-a-verdict",
                               "the check's process wrote no valid result (a verdict of 7)",
                               folder_ + "report.xml");
}

// A message of 1 MiB claimed in a record that holds 16 KiB.
TEST_F(CvhostForgedRecords, RefusesAMessageLongerThanTheRecordHolds) {
  ExpectEveryForgedCheckToFail("forges-a-length",
                               "the check's process wrote no valid result (a message of 1048576 "
                               "bytes in a record that holds 16384)",
                               folder_ + "report.xml");
}

// A record left in a state that no host leaves it in, by a call that then hangs (alive) or ends
// its process (ended): every state ends the call and the check within the call's limit, told as
// the plug-in's doing, never as a pass and never as the host's failure.
struct RecordState {
  const char* state;
  const char* alive;  // what call says of it when the process lives on (after "plug-in fault: ")
  const char* ended;  // and when the process ends
};

void ExpectEveryRecordStateEnded(const char* how, const char* RecordState::*says) {
  const std::string timedOut = "did not return within 2 s";
  const std::string endedIt = "the plug-in ended cvhost's process with exit code 0";
  const std::string clockWrong =
      "the call's clock, which the host keeps for cvhost in its process, holds a time before its "
      "process began or one still to come";
  const std::string forged =
      "the process's record holds no result of the host's (a result, but its process ended with "
      "code 0x00000000";
  const std::string oddClock =
      "the call's clock, which the host keeps for cvhost in its process, stayed in the middle of "
      "an update for 2 s";
  const std::string tooLong =
      "the process's record holds no result of the host's (a message of "
      "1048576 bytes in a record that holds 16384)";
  // What call says; validate says the same as ERROR, in its own words for a result that is no
  // host's and for a process that ended before its result.
  const RecordState states[] = {
      {"clock-odd", oddClock.c_str(), endedIt.c_str()},
      {"start-unsaid", timedOut.c_str(), endedIt.c_str()},
      {"long-message", timedOut.c_str(), tooLong.c_str()},
      {"early-done", timedOut.c_str(), forged.c_str()},
      {"clock-zeroed", clockWrong.c_str(), endedIt.c_str()},
      {"clock-ahead", clockWrong.c_str(), endedIt.c_str()},
  };
  const std::string plugin = Quoted(Hostile("breaks-its-record"));
  for (const RecordState& row : states) {
    const std::string state = std::string(row.state) + " " + how;
    ASSERT_TRUE(SetEnvironmentVariableA("KVHUSH_RECORD_STATE", state.c_str()));
    std::string words = row.*says;
    const std::string prefix = "the process's record holds no result of the host's (";
    std::string checkWords = words;
    if (checkWords.compare(0, prefix.size(), prefix) == 0) {
      checkWords = "the check's process wrote no valid result (" + checkWords.substr(prefix.size());
    } else if (checkWords == endedIt) {
      checkWords = "its process ended with exit code 0 before it had a result";
    }
    RunCases({
        {state + ", call",
         "call --timeout 2 " + plugin + " Hostile-Echo abc",
         7,
         {"cvhost: plug-in fault: " + words},
         {},
         {"answer:"}},
        {state + ", validate",
         "validate --timeout 2 --seed 1 --only memory-bounds " + plugin,
         8,
         {},
         {"ERROR  memory-bounds: " + checkWords},
         {"pass  memory-bounds"}},
    });
  }
  SetEnvironmentVariableA("KVHUSH_RECORD_STATE", nullptr);
}

TEST(CvhostHostilePlugins, EndsACallThatBreaksItsRecordAndLivesOn) {
  ExpectEveryRecordStateEnded("alive", &RecordState::alive);
}

TEST(CvhostHostilePlugins, EndsACallThatBreaksItsRecordAndEndsItsProcess) {
  ExpectEveryRecordStateEnded("ended", &RecordState::ended);
}

// Plug-ins that change the folder in their call, which fails process-state, and then rewrite
// the check's result as a pass after the host wrote it: at the process's end (their DllMain
// kept loaded), or from a thread they started behind the host's back; and one that writes a
// pass as the host unloads it and ends the process. The result is taken once nothing of the
// plug-in's runs in the process any more, and only from a process ended as the host ends it.
TEST(CvhostHostilePlugins, TakesTheResultOnceThePluginCanNoLongerRun) {
  const std::string folder = "FAIL  process-state: changed the current folder from ";
  const std::string forged =
      "(a result, but its process ended with code 0x00000000, not as the host ends it once it "
      "has written its result)";
  RunCases({
      {"rewritten at the process's end",
       "validate --seed 1 --only process-state " + Quoted(Hostile("rewrites-its-verdict-at-exit")),
       8,
       {},
       {folder},
       {"pass  process-state"}},
      {"rewritten from a thread",
       "validate --seed 1 --only process-state " +
           Quoted(Hostile("rewrites-its-verdict-from-a-thread")),
       8,
       {},
       {folder},
       {"pass  process-state"}},
      {"written as it is unloaded, by validate",
       "validate --seed 1 --only process-state " + Quoted(Hostile("forges-a-pass-at-unload")),
       8,
       {},
       {"ERROR  process-state: the check's process wrote no valid result " + forged},
       {"pass  process-state"}},
      {"written as it is unloaded, by call",
       "call " + Quoted(Hostile("forges-a-pass-at-unload")) + " Hostile-Echo abc",
       7,
       {"cvhost: plug-in fault: the process's record holds no result of the host's " + forged},
       {"answer:    \"abc\""},
       {}},
  });
}

// Plug-ins that end, or suspend, the cvhost that started their process, every way a process of
// the same user has: its own handles, the owner's right to give itself more, cvhost's handle of
// itself copied out, a thread started in cvhost. cvhost's process and threads let the plug-in's
// processes wait for them and ask about them, nothing more, and the run ends as it would.
TEST(CvhostHostilePlugins, CannotBeEndedOrSuspendedByThePlugin) {
  for (const char* plugin : {"ends-cvhost", "suspends-cvhost"}) {
    const std::string file = Quoted(Hostile(plugin));
    RunCases({
        {std::string(plugin) + ", by validate",
         "validate --seed 1 --only memory-bounds " + file,
         0,
         {},
         {"\npass  memory-bounds\n", "\n1 check: 1 passed, 0 failed, 0 errors"},
         {}},
        {std::string(plugin) + ", by call",
         "call " + file + " Hostile-Echo abc",
         0,
         {},
         {"answer:    \"abc\""},
         {}},
    });
  }
}

// validate on a console of its own: the whole text of the console's screen, each time it
// changes, until cvhost has ended; and its exit code. The test's process takes the console
// for the run (the one console a process may have), and lets it go after.
struct ConsoleRun {
  bool finished = false;
  DWORD exitCode = 0;
  std::vector<std::string> screens;  // each screen seen, its lines' trailing blanks cut
  std::string problem;
};

ConsoleRun RunOnAConsole(const std::string& arguments) {
  ConsoleRun run;
  std::string commandLine = "cvhost " + arguments;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(CVHOST_EXE, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                      nullptr, nullptr, &startup, &process)) {
    run.problem = "cannot start cvhost: error " + std::to_string(GetLastError());
    return run;
  }
  FreeConsole();
  bool attached = false;
  for (int tries = 0; tries < 100 && !attached; ++tries) {
    attached = AttachConsole(process.dwProcessId) != FALSE;
    if (!attached) Sleep(20);
  }
  HANDLE screen =
      attached ? CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)
               : INVALID_HANDLE_VALUE;
  if (screen == INVALID_HANDLE_VALUE) {
    run.problem = "cannot read cvhost's console: error " + std::to_string(GetLastError());
  }
  const DWORD start = GetTickCount();
  for (bool ended = false; !ended;) {
    ended = WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0;
    if (GetTickCount() - start > kRunLimitMs) break;
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) continue;
    std::string text;
    for (SHORT row = 0; row <= info.srWindow.Bottom && row < info.dwSize.Y; ++row) {
      std::string line(static_cast<size_t>(info.dwSize.X), ' ');
      DWORD read = 0;
      ReadConsoleOutputCharacterA(screen, line.data(), static_cast<DWORD>(line.size()), {0, row},
                                  &read);
      line.resize(read);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      text += line + "\n";
    }
    if (run.screens.empty() || run.screens.back() != text) run.screens.push_back(text);
  }
  run.finished = WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
  if (!run.finished) TerminateProcess(process.hProcess, 1);
  GetExitCodeProcess(process.hProcess, &run.exitCode);
  if (screen != INVALID_HANDLE_VALUE) CloseHandle(screen);
  FreeConsole();
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return run;
}

// On a console, validate shows how far it has come on one line of standard error while a check
// keeps it waiting, and erases the line before each line of its own and at the end; written into
// a pipe, it shows no such line at all.
TEST(CvhostProgress, ShowsHowFarItHasComeOnAConsoleAndNowhereElse) {
  const std::string arguments = "validate --timeout 2 --seed 1 --only file-format,init-reply " +
                                Quoted(Hostile("hang-in-init"));
  const std::string progress = "cvhost: 1 of 2 checks done, ";
  const ConsoleRun run = RunOnAConsole(arguments);
  ASSERT_TRUE(run.problem.empty()) << run.problem;
  ASSERT_TRUE(run.finished) << "no end within the limit";
  EXPECT_EQ(run.exitCode, 8u);
  ASSERT_FALSE(run.screens.empty());
  bool shown = false;
  for (const std::string& text : run.screens)
    shown = shown || text.find(progress) != std::string::npos;
  EXPECT_TRUE(shown) << "no screen showed [" << progress << "...]; the last one:\n"
                     << run.screens.back();
  const std::string& last = run.screens.back();
  for (const std::string& line : {std::string("\npass  file-format\n"),
                                  std::string("\nERROR  init-reply: did not return within 2 s"),
                                  std::string("\n2 checks: 1 passed, 0 failed, 1 error")}) {
    EXPECT_NE(last.find(line), std::string::npos)
        << "the last screen has no [" << line.substr(1) << "]:\n"
        << last;
  }
  EXPECT_EQ(last.find(" checks done, "), std::string::npos)
      << "the progress line was left on the screen:\n"
      << last;
  const Outcome piped = RunCvhost(arguments);
  EXPECT_TRUE(piped.finished && piped.exitCode == 8) << Describe(piped);
  EXPECT_EQ(piped.err.find(" checks done, "), std::string::npos)
      << "a progress line went into a pipe: " << Describe(piped);
}

// fuzz's progress counts its runs, on a console alone, and is gone at the end: shown while its
// first batch waits on the plug-in that hangs.
TEST(CvhostProgress, ShowsFuzzsRunsOnAConsoleAndNowhereElse) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  // The hang is in CallInit, before any call with a parameter: the run saves nothing there.
  const std::string corpus =
      std::string(temp) + "kvhush-fuzz-progress-" + std::to_string(GetCurrentProcessId());
  struct Gone {
    std::string folder;
    ~Gone() { RemoveDirectoryA(folder.c_str()); }
  } gone{corpus};
  const std::string arguments =
      "fuzz --timeout 1 --seed 1 --only memory-bounds --runs 32 "
      "--no-shrink --corpus " +
      Quoted(corpus) + " " + Quoted(Hostile("hang-in-init"));
  const std::string progress = "cvhost: 0 of 32 runs done, ";
  const ConsoleRun run = RunOnAConsole(arguments);
  ASSERT_TRUE(run.problem.empty()) << run.problem;
  ASSERT_TRUE(run.finished) << "no end within the limit";
  EXPECT_EQ(run.exitCode, 8u);
  ASSERT_FALSE(run.screens.empty());
  bool shown = false;
  for (const std::string& text : run.screens)
    shown = shown || text.find(progress) != std::string::npos;
  EXPECT_TRUE(shown) << "no screen showed [" << progress << "...]; the last one:\n"
                     << run.screens.back();
  const std::string& last = run.screens.back();
  EXPECT_NE(last.find("\nfuzz: 32 runs in 1 batch, "), std::string::npos) << last;
  EXPECT_EQ(last.find(" runs done, "), std::string::npos)
      << "the progress line was left on the screen:\n"
      << last;
  const Outcome piped = RunCvhost(arguments);
  EXPECT_TRUE(piped.finished && piped.exitCode == 8) << Describe(piped);
  EXPECT_EQ(piped.err.find(" runs done, "), std::string::npos)
      << "a progress line went into a pipe: " << Describe(piped);
}

// ---------------------------------------------------------------------------------------------
// validate's report files and options.

class CvhostReports : public TempFiles {};

// The plug-in named as its own report, by any path that leads to it: refused before anything is
// written, the plug-in untouched.
TEST_F(CvhostReports, NeverWritesTheReportOverThePlugin) {
  const std::string bytes = ReadWholeFile(ECHO_CVX);
  ASSERT_FALSE(bytes.empty());
  const std::string plugin = Write("same-plugin.CVX", bytes);
  std::string slashes = plugin;
  for (char& c : slashes) c = c == '\\' ? '/' : c;
  const std::string link = folder_ + "linked-plugin.CVX";
  ASSERT_TRUE(CreateHardLinkA(link.c_str(), plugin.c_str(), nullptr)) << GetLastError();
  struct Alias {
    const char* what;
    std::string path;
  };
  std::vector<Alias> aliases = {
      {"the same path", plugin},
      {"with .\\ inserted", folder_ + ".\\same-plugin.CVX"},
      {"in other letters", folder_ + "SAME-PLUGIN.cvx"},
      {"with forward slashes", slashes},
      {"a hard link", link},
  };
  // Under Wine the same file is on drive Z: too, by its Unix path.
  using UnixName = char*(__cdecl*)(const WCHAR*);
  if (auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")))) {
    std::wstring wide(plugin.begin(), plugin.end());
    if (char* name = unixName(wide.c_str())) {
      std::string z = std::string("Z:") + name;
      for (char& c : z) c = c == '/' ? '\\' : c;
      aliases.push_back({"by its path on drive Z:", z});
      HeapFree(GetProcessHeap(), 0, name);
    }
  }
  for (const Alias& alias : aliases) {
    const std::string arguments = "validate --junit " + Quoted(alias.path) + " " + Quoted(plugin);
    const Outcome run = RunCvhost(arguments);
    EXPECT_TRUE(run.finished && run.exitCode == 2) << alias.what << ": " << Describe(run);
    EXPECT_NE(run.err.find("which cvhost reads"), std::string::npos)
        << alias.what << ": " << Describe(run);
    EXPECT_TRUE(VerdictLines(run.out).empty()) << alias.what << ": a check ran: " << Describe(run);
    EXPECT_TRUE(ReadWholeFile(plugin) == bytes) << alias.what << ": the plug-in file changed";
    EXPECT_FALSE(Exists(alias.path + ".partial")) << alias.what << ": a partial report was left";
  }
}

// A file that is there already under the name of a report's partial file, the plug-in itself or
// anyone's, is never taken over: the report is written beside it under another name and put in
// place, and the file keeps every byte.
TEST_F(CvhostReports, NeverTakesOverAFileUnderThePartialsName) {
  const std::string bytes = ReadWholeFile(ECHO_CVX);
  ASSERT_FALSE(bytes.empty());
  for (const char* option : {"--junit", "--json"}) {
    for (const bool isThePlugin : {true, false}) {
      const std::string what = std::string(option) + (isThePlugin ? ", the plug-in" : ", a file");
      const std::string report = folder_ + "r.report";
      const std::string taken = Write("r.report.partial", isThePlugin ? bytes : "someone's");
      const std::string plugin = isThePlugin ? taken : std::string(ECHO_CVX);
      const Outcome run = RunCvhost("validate --only file-format " + std::string(option) + " " +
                                    Quoted(report) + " " + Quoted(plugin));
      EXPECT_TRUE(run.finished && run.exitCode == 0) << what << ": " << Describe(run);
      EXPECT_TRUE(ReadWholeFile(taken) == (isThePlugin ? bytes : "someone's"))
          << what << ": the file under the partial's name changed";
      EXPECT_NE(ReadWholeFile(report).find("file-format"), std::string::npos)
          << what << ": no report written";
      if (option == std::string("--json")) {
        EXPECT_TRUE(KeepJsonReport(report)) << what;
      }
      EXPECT_FALSE(Exists(folder_ + "r.report.1.partial")) << what << ": a partial was left";
      DeleteFileA(report.c_str());
      DeleteFileA(taken.c_str());
    }
  }
}

// The plug-in under the very name that a failing parameter is saved as: the parameter is not
// saved over it, and the run says so; the plug-in keeps every byte.
TEST_F(CvhostReports, NeverSavesAParameterOverThePlugin) {
  const std::string saved = folder_ + "saved\\";
  ASSERT_TRUE(CreateDirectoryA(saved.c_str(), nullptr)) << GetLastError();
  const std::string run =
      "validate --level quick --seed 1 --only parameter-unchanged "
      "--save-params " +
      Quoted(folder_ + "saved") + " ";
  // Where the failing parameter goes, as the repeat line names it.
  const Outcome first = RunCvhost(run + Quoted(Hostile("changes-folder-and-fails")));
  const std::string flag = "--param-file ";
  const size_t at = first.out.find(flag);
  ASSERT_NE(at, std::string::npos) << Describe(first);
  const size_t begin = at + flag.size() + (first.out[at + flag.size()] == '"' ? 1 : 0);
  const std::string file =
      first.out.substr(begin, first.out.find(begin > at + flag.size() ? '"' : ' ', begin) - begin);
  ASSERT_EQ(lstrcmpiA(file.substr(0, saved.size()).c_str(), saved.c_str()), 0) << file;
  const std::string bytes = ReadWholeFile(Hostile("changes-folder-and-fails"));
  ASSERT_FALSE(bytes.empty());
  ASSERT_TRUE(DeleteFileA(file.c_str())) << file;
  const std::string plugin = Write("saved\\" + file.substr(saved.size()), bytes);
  const Outcome second = RunCvhost(run + Quoted(plugin));
  EXPECT_TRUE(second.finished && second.exitCode == 8) << Describe(second);
  EXPECT_NE(second.out.find("FAIL  parameter-unchanged: "), std::string::npos) << Describe(second);
  EXPECT_NE(second.err.find("cannot save the parameter of parameter-unchanged's repeat line"),
            std::string::npos)
      << Describe(second);
  EXPECT_TRUE(ReadWholeFile(plugin) == bytes) << "the plug-in file changed";
  EXPECT_FALSE(Exists(plugin + ".partial")) << "a partial file was left";
  DeleteFileA(plugin.c_str());
  RemoveDirectoryA(saved.c_str());
}

TEST_F(CvhostReports, RefusesAReportFolderThatIsNotThereBeforeAnyCheck) {
  const Outcome run =
      RunCvhost("validate --junit " + Quoted(folder_ + "no such folder\\report.xml") + " " +
                Quoted(ECHO_CVX));
  EXPECT_TRUE(run.finished && run.exitCode == 2) << Describe(run);
  EXPECT_NE(run.err.find("cannot write the report"), std::string::npos) << Describe(run);
  EXPECT_TRUE(VerdictLines(run.out).empty()) << "a check ran: " << Describe(run);
  EXPECT_EQ(run.out.find("cvhost validate "), std::string::npos) << Describe(run);
}

// Each number that follows marker in text, as far as it runs in digits, full stops, signs and
// commas with a digit after them (a decimal comma, not JSON's): "0,544" after "\"seconds\": ".
std::vector<std::string> NumbersAfter(const std::string& text, const std::string& marker) {
  const auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  std::vector<std::string> numbers;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    size_t end = at + marker.size();
    while (digit(end) || (end < text.size() && (text[end] == '.' || text[end] == '-')) ||
           (end < text.size() && text[end] == ',' && digit(end + 1))) {
      ++end;
    }
    numbers.push_back(text.substr(at + marker.size(), end - at - marker.size()));
  }
  return numbers;
}

// Digits, one full stop, then exactly decimals digits.
bool IsFixedPoint(const std::string& number, size_t decimals) {
  const size_t stop = number.find('.');
  if (stop == std::string::npos || stop == 0 || number.size() - stop - 1 != decimals) return false;
  for (size_t i = 0; i < number.size(); ++i) {
    if (i != stop && (number[i] < '0' || number[i] > '9')) return false;
  }
  return true;
}

// The C runtime's locale is the process's, one msvcrt.dll for cvhost and the plug-in: a plug-in
// that sets one with a decimal comma changes nothing of cvhost's own numbers, in its lines and
// in both reports, whether the plug-in runs in a process of its own or in cvhost's.
TEST_F(CvhostReports, KeepsItsNumbersWhateverLocaleThePluginSets) {
  const std::string plugin = Quoted(Hostile("sets-locale"));
  const Outcome call = RunCvhost("call " + plugin + " Hostile-Echo abc");
  EXPECT_TRUE(call.finished && call.exitCode == 0) << Describe(call);
  const std::vector<std::string> wall = NumbersAfter(call.out, "wall time: ");
  EXPECT_TRUE(wall.size() == 1 && IsFixedPoint(wall.front(), 1))
      << "expected one wall time of the form 3.0, " << Describe(call);
  for (const char* where : {"--in-process", "--jobs 2"}) {
    const std::string json = folder_ + "report.json", junit = folder_ + "report.xml";
    const Outcome run =
        RunCvhost(std::string("validate --level quick --seed 1 ") + where + " --json " +
                  Quoted(json) + " --junit " + Quoted(junit) + " " + plugin);
    // Its verdict is the checks'; cvhost itself must not fail at its own work (9).
    EXPECT_TRUE(run.finished && (run.exitCode == 0 || run.exitCode == 8))
        << where << ": " << Describe(run);
    const std::vector<std::string> summary = NumbersAfter(run.out, " skipped (");
    EXPECT_TRUE(summary.size() == 1 && IsFixedPoint(summary.front(), 1))
        << where << ": expected one summary with its seconds as 0.5, " << Describe(run);
    const struct {
      std::string file, marker;
    } reports[] = {{json, "\"seconds\": "}, {junit, " time=\""}};
    EXPECT_TRUE(KeepJsonReport(json)) << where;
    for (const auto& report : reports) {
      const std::string text = ReadWholeFile(report.file);
      const std::vector<std::string> numbers = NumbersAfter(text, report.marker);
      // The run's and every check's.
      EXPECT_GT(numbers.size(), 2u) << where << ": " << report.file << " holds [" << text << "]";
      for (const std::string& number : numbers) {
        EXPECT_TRUE(IsFixedPoint(number, 3)) << where << ": " << report.file << " has the seconds ["
                                             << number << "], expected the form 0.544";
      }
    }
  }
}

// The current folder is the process's too: a plug-in that moves it, in cvhost's own process,
// changes nothing of where the reports go, named relative to the folder the run began in.
TEST_F(CvhostReports, WritesItsReportsWhereTheRunBeganWhereverThePluginMovesTheFolder) {
  const Outcome run = RunCvhost(
      "validate --level quick --seed 1 --in-process --json rel.json "
      "--junit rel.xml " +
          Quoted(Hostile("changes-folder")),
      kRunLimitMs, folder_);
  // Its verdict is the checks'; cvhost itself must not fail at its own work (9).
  EXPECT_TRUE(run.finished && (run.exitCode == 0 || run.exitCode == 8)) << Describe(run);
  EXPECT_EQ(run.err.find("cannot write"), std::string::npos) << Describe(run);
  EXPECT_TRUE(KeepJsonReport(folder_ + "rel.json"));
  for (const char* name : {"rel.json", "rel.xml"}) {
    EXPECT_TRUE(Exists(folder_ + name))
        << name << " is not in the folder the run began in, " << folder_ << ": " << Describe(run);
    EXPECT_FALSE(Exists(std::string("C:\\") + name))
        << name << " was written in the folder the plug-in moved to, C:\\";
  }
}

// The folder that failing parameters are saved into, --save-params's or the one beside a report,
// is the one its name leads to from the folder the run began in: a plug-in that moves the current
// folder, in cvhost's own process or in a check's, changes nothing of where the parameter goes,
// and the repeat line names the file by its full path, so that it repeats from any folder.
TEST_F(CvhostReports, SavesFailingParametersWhereTheRunBeganWhereverThePluginMovesTheFolder) {
  const std::string saved = folder_ + "saved\\";
  ASSERT_TRUE(CreateDirectoryA(saved.c_str(), nullptr)) << GetLastError();
  const std::string plugin = Quoted(Hostile("changes-folder-and-fails"));
  const struct {
    const char* option;
    std::string folder;  // where the parameter must go
  } folders[] = {{"--save-params saved", saved}, {"--json rel.json", folder_}};
  for (const char* where : {"--in-process", "--jobs 2"}) {
    for (const auto& to : folders) {
      const std::string what = std::string(where) + " " + to.option;
      const Outcome run = RunCvhost(
          "validate --level quick --seed 1 --only parameter-unchanged " + what + " " + plugin,
          kRunLimitMs, folder_);
      EXPECT_TRUE(run.finished && run.exitCode == 8) << what << ": " << Describe(run);
      EXPECT_EQ(run.err.find("cannot save"), std::string::npos) << what << ": " << Describe(run);
      const size_t line = run.out.find("FAIL  parameter-unchanged: ");
      const size_t repeat = run.out.find("repeat with: cvhost ", line);
      ASSERT_TRUE(line != std::string::npos && repeat != std::string::npos)
          << what << ": " << Describe(run);
      const std::string command =
          run.out.substr(repeat + 20, run.out.find('\n', repeat) - repeat - 20);
      // The file, as the line names it: in double quotes or without.
      const std::string flag = "--param-file ";
      const size_t at = command.find(flag);
      ASSERT_NE(at, std::string::npos) << what << ": " << command;
      const size_t begin = at + flag.size() + (command[at + flag.size()] == '"' ? 1 : 0);
      const std::string file =
          command.substr(begin, command.find(begin > at + flag.size() ? '"' : ' ', begin) - begin);
      const std::string name = file.substr(file.find_last_of('\\') + 1);
      EXPECT_EQ(lstrcmpiA(file.c_str(), (to.folder + name).c_str()), 0)
          << what << ": the repeat line names " << file << ", not the full path of " << name
          << " in the folder the run began in, " << to.folder;
      const std::string bytes = ReadWholeFile(to.folder + name);
      EXPECT_NE(bytes.find('\0'), std::string::npos)
          << what << ": " << name << " is not in " << to.folder << " with the parameter's bytes";
      for (const std::string& moved : {"C:\\" + name, "C:\\saved\\" + name}) {
        EXPECT_FALSE(Exists(moved)) << what << ": the parameter was saved where the plug-in moved "
                                    << "the current folder, " << moved;
        DeleteFileA(moved.c_str());
      }
      if (to.folder == folder_) {
        EXPECT_TRUE(KeepJsonReport(folder_ + "rel.json")) << what;
      }
      // Pasted anywhere, here in this test's own folder, the line fails the same way again.
      const Outcome again = RunCvhost(command);
      EXPECT_TRUE(again.finished && again.exitCode == 8) << what << ": " << Describe(again);
      EXPECT_NE(again.out.find("FAIL  parameter-unchanged: "), std::string::npos)
          << what << ": " << Describe(again);
      DeleteFileA((to.folder + name).c_str());
    }
  }
  RemoveDirectoryA(saved.c_str());
}

// A report from an earlier run is gone as soon as a run begins: a run that never ends leaves
// none that could be taken for its own. A run that ends replaces it whole; one refused for its
// command line leaves it as it was.
TEST_F(CvhostReports, ReplacesAnEarlierReportWholeOrNotAtAll) {
  const std::string report = Write("report.xml", "stale");
  {
    // The copy hangs on the parameter "250", which memory-bounds passes it: the run goes on
    // until its limit of an hour, or until the test ends it.
    Cvhost hanging("validate --seed 1 --timeout 3600 --only memory-bounds --junit " +
                   Quoted(report) + " " + Quoted(Echo("hang-on-one-parameter")));
    ASSERT_EQ(hanging.problem(), "");
    const bool begun = !hanging.WaitForLine(false, "cvhost validate ", kRunLimitMs).empty();
    const bool stale = Exists(report);
    // Ended only once the check's process runs the plug-in. Under Wine, a process whose parent
    // is ended while it is still starting can wait for ever for the server's first answer,
    // where no job and no wineserver reaches it, holding the output it inherited (CTest's).
    const bool checking =
        hanging.WaitForAProcessThatLoaded("echo-hang-on-one-parameter.CVX", kRunLimitMs);
    const Outcome run = hanging.Finish(0);
    EXPECT_TRUE(begun) << "the run did not begin: " << Describe(run);
    EXPECT_TRUE(checking) << "no process of the run loaded the plug-in: " << Describe(run);
    EXPECT_FALSE(run.finished) << "the run ended before its limit: " << Describe(run);
    EXPECT_FALSE(stale) << "the earlier report was still there once the run had begun";
  }
  DeleteFileA((report + ".partial").c_str());
  Write("report.xml", "stale");
  const std::string echo = Quoted(ECHO_CVX);
  const std::string junit = "--junit " + Quoted(report) + " ";
  struct Case {
    std::string arguments;
    DWORD exitCode;
    bool replaces;
  };
  const Case cases[] = {
      {"validate --only entry-point,function-names " + junit + echo, 0, true},
      {"validate --only entry-point --skip entry-point " + junit + echo, 2, false},
      {"validate --seed \" -1\" " + junit + echo, 2, false},
      {"validate --timeout 0 " + junit + echo, 2, false},
      {"validate --functions Echo-Sing " + junit + echo, 5, false},
      {"validate " + junit + Quoted(report), 2, false},
  };
  for (const Case& c : cases) {
    DeleteFileA((report + ".partial").c_str());
    Write("report.xml", "stale");
    const Outcome run = RunCvhost(c.arguments);
    EXPECT_TRUE(run.finished && run.exitCode == c.exitCode) << c.arguments << ": " << Describe(run);
    const std::string xml = ReadWholeFile(report);
    if (c.replaces) {
      const std::string end = "</testsuites>\n";
      EXPECT_TRUE(xml.compare(0, 5, "<?xml") == 0 && xml.size() > end.size() &&
                  xml.compare(xml.size() - end.size(), end.size(), end) == 0 &&
                  xml.find("name=\"function-names\"") != std::string::npos)
          << c.arguments << ": the report holds [" << xml << "]";
    } else {
      EXPECT_EQ(xml, "stale") << c.arguments << ": the earlier report was touched";
    }
    EXPECT_FALSE(Exists(report + ".partial")) << c.arguments << ": a partial report was left";
  }
}

TEST(CvhostOptions, RefusesNumbersWithABlankOrASignAndARunOfNoCheck) {
  const std::string echo = Quoted(ECHO_CVX);
  RunCases({
      {"no check left",
       "validate --only memory-bounds --skip memory-bounds " + echo,
       2,
       {"--only and --skip leave no check to run"}},
      {"a seed after a blank", "validate --seed \" -1\" " + echo, 2, {"--seed takes a number"}},
      {"a seed with a plus sign", "validate --seed \"+5\" " + echo, 2, {"--seed takes a number"}},
      {"a seed after a blank, hexadecimal",
       "validate --seed \" 0x10\" " + echo,
       2,
       {"--seed takes a number"}},
      {"a time limit after a blank",
       "validate --timeout \" 5\" " + echo,
       2,
       {"--timeout takes a number of seconds"}},
      {"a host version with a plus sign",
       "validate --host-version \"+4\" " + echo,
       2,
       {"--host-version takes a 16-bit number"}},
      {"call, a time limit after a blank",
       "call --timeout \" 5\" " + echo + " Echo-Text",
       2,
       {"--timeout takes a number of seconds"}},
      {"call, a host version with a plus sign",
       "call --host-version \"+4\" " + echo + " Echo-Text",
       2,
       {"--host-version takes a 16-bit number"}},
      {"info, a time limit after a blank",
       "info --timeout \" 5\" " + echo,
       2,
       {"--timeout takes a number of seconds"}},
      {"info, a time limit with a plus sign",
       "info --timeout \"+5\" " + echo,
       2,
       {"--timeout takes a number of seconds"}},
  });
}

}  // namespace
