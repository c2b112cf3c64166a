#include "tool/run_plugin.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "emulation/exit_codes.h"
#include "emulation/fault_report.h"
#include "emulation/plugin_threads.h"
#include "file/plugin_file.h"
#include "file/printable.h"
#include "tool/child_process.h"
#include "tool/fixed_point.h"

namespace cvhost {

namespace {

// The handles the child says its own lines on: duplicates of this process's standard output
// and error, which the child inherits, while its standard handles are the plug-in's.
struct SayHandles {
  // Null where this process has no such stream: then nothing is passed on, and what is said on it
  // is dropped. The parent closes both once RunChild has returned.
  HANDLE out = nullptr;
  HANDLE err = nullptr;
};

// Answers a new handle that the caller must close, or null. The TRUE below is what makes the copy
// inheritable. GetStdHandle has two ways to give nothing, null for no handle and
// INVALID_HANDLE_VALUE for an error, and both become null here.
HANDLE Inheritable(DWORD which) {
  HANDLE standard = GetStdHandle(which), copy = nullptr;
  if (standard == nullptr || standard == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), standard, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Writes past the C runtime, whose standard output in the child is the plug-in's. The length is
// explicit, so zero bytes go through, and a write that fails is passed over.
void SayOn(HANDLE handle, const std::string& text) {
  if (handle == nullptr) return;
  DWORD written;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// WriteFile translates no line ends, so the carriage return is written out. Text and line end go
// in one write.
void SayLine(HANDLE handle, const std::string& line) { SayOn(handle, line + "\r\n"); }

// The checks of the file that need none of its code: exit code 0, or 3 or 4 with what is
// wrong said.
int CheckTheFile(const std::string& path, const PluginFile& file) {
  if (file.machine()) {
    std::fprintf(stderr, "cvhost: %s %s\n", PrintableWord(path).c_str(), file.problem().c_str());
    return kExitUsage;
  }
  if (!file.problem().empty()) {
    std::fprintf(stderr, "cvhost: cannot load %s: %s\n", PrintableWord(path).c_str(),
                 file.problem().c_str());
    return kExitCannotLoad;
  }
  const std::string problem = EntryPointProblem(path, file);
  if (problem.empty()) return kExitOk;
  std::fprintf(stderr, "cvhost: %s\n", problem.c_str());
  return kExitNoEntry;
}

// How long cvhost waits, once the plug-in's process and job have ended, for the relay of what
// they wrote to end: a copy of the pipe's write end may live on elsewhere (the plug-in can give
// one to any process, cvhost's own among them), and then the pipe never ends.
constexpr DWORD kDrainMs = 2000;

// Copies what the plug-in prints to standard error, each line after "plug-in: ", until every
// writer has let go of the pipe. A line ends at LF or CR LF; any other control character but a
// tab is shown as \xNN, so that nothing the plug-in prints moves the cursor over cvhost's lines.
DWORD WINAPI RelayPluginOutput(void* pipe) {
  std::string line;
  char chunk[4096];
  DWORD got = 0;
  auto flush = [&line] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string shown;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
      shown += PrintableWord(line.substr(from, tab - from)) + "\t";
    }
    shown += PrintableWord(line.substr(from));
    std::fprintf(stderr, "plug-in: %s\n", shown.c_str());
    std::fflush(stderr);
    line.clear();
  };
  while (ReadFile(static_cast<HANDLE>(pipe), chunk, sizeof chunk, &got, nullptr) && got > 0) {
    for (DWORD i = 0; i < got; ++i) {
      if (chunk[i] == '\n') {
        flush();
      } else {
        line += chunk[i];
      }
    }
  }
  if (!line.empty()) flush();
  return 0;
}

// Runs the verb's child with request and says how it ended; answers the exit code.
int RunChild(const std::string& verb, const std::string& request, const SayHandles& say,
             uint32_t timeoutMs) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE pipeRead = nullptr, pipeWrite = nullptr;
  if (!CreatePipe(&pipeRead, &pipeWrite, &inherit, 0)) {
    std::fprintf(stderr,
                 "cvhost: the host failed, not the plug-in: no pipe for the plug-in's "
                 "output\n");
    return kExitHostFailure;
  }
  SetHandleInformation(pipeRead, HANDLE_FLAG_INHERIT, 0);
  std::vector<HANDLE> inherited;
  if (say.out != nullptr) inherited.push_back(say.out);
  if (say.err != nullptr) inherited.push_back(say.err);
  ChildProcess child;
  std::string error;
  const bool started = child.Start(verb, request, pipeWrite, inherited, &error);
  CloseHandle(pipeWrite);
  if (!started) {
    CloseHandle(pipeRead);
    std::fprintf(stderr, "cvhost: the host failed, not the plug-in: %s\n", error.c_str());
    return kExitHostFailure;
  }
  HANDLE relay = CreateThread(nullptr, 0, RelayPluginOutput, pipeRead, CREATE_SUSPENDED, nullptr);
  if (relay != nullptr) {
    ShieldFromChildren(relay, true);
    ResumeThread(relay);
  }
  if (relay == nullptr) {
    child.EndJob();
    std::fprintf(stderr,
                 "cvhost: the host failed, not the plug-in: no thread for the plug-in's "
                 "output\n");
    return kExitHostFailure;
  }
  const ChildProcess::Ending ending = child.Wait(timeoutMs);
  // What the plug-in started ends with it, and so lets go of the pipe, unless a copy of it
  // lives on elsewhere: the relay, which has read all there was, is then left waiting, with the
  // pipe, until cvhost's process ends.
  child.EndJob();
  if (WaitForSingleObject(relay, kDrainMs) == WAIT_OBJECT_0) CloseHandle(pipeRead);
  CloseHandle(relay);
  const ChildProcess::Report report = child.Read();
  const std::string note = report.note.empty() ? std::string() : ", " + report.note;
  switch (ending) {
    case ChildProcess::Ending::CallTooLong:
      std::fprintf(stderr, "cvhost: plug-in fault: did not return within %lu s%s\n",
                   static_cast<unsigned long>(timeoutMs / 1000), note.c_str());
      return kExitPluginFault;
    case ChildProcess::Ending::ClockBroken:
      std::fprintf(stderr, "cvhost: plug-in fault: %s%s\n",
                   ChildProcess::ClockBrokenWords(timeoutMs).c_str(), note.c_str());
      return kExitPluginFault;
    case ChildProcess::Ending::ClockWrong:
      std::fprintf(stderr, "cvhost: plug-in fault: %s%s\n", ChildProcess::ClockWrongWords().c_str(),
                   note.c_str());
      return kExitPluginFault;
    case ChildProcess::Ending::HostSuspended:
      std::fprintf(stderr, "cvhost: plug-in fault: %s%s\n",
                   ChildProcess::HostSuspendedWords(timeoutMs).c_str(), note.c_str());
      return kExitPluginFault;
    case ChildProcess::Ending::HostStuck:
      std::fprintf(stderr,
                   "cvhost: the host failed, not the plug-in: it did no work for the plug-in for "
                   "%lu s%s\n",
                   static_cast<unsigned long>(ChildProcess::kHostLimitMs / 1000), note.c_str());
      return kExitHostFailure;
    case ChildProcess::Ending::NeverBegan:
      std::fprintf(stderr,
                   "cvhost: the host failed, not the plug-in: its process did not begin "
                   "within a minute\n");
      return kExitHostFailure;
    case ChildProcess::Ending::Ended:
      break;
  }
  const DWORD code = child.ExitCode();
  if (!report.broken.empty()) {
    std::fprintf(stderr,
                 "cvhost: plug-in fault: the process's record holds no result of the host's "
                 "(%s): code of the plug-in's wrote over it\n",
                 report.broken.c_str());
    return kExitPluginFault;
  }
  // A fault, or the host's failure, was said by the child itself.
  if (!report.done && !report.message.empty() &&
      (code == static_cast<DWORD>(kExitPluginFault) ||
       code == static_cast<DWORD>(kExitHostFailure))) {
    return static_cast<int>(code);
  }
  if (!report.done) {
    const std::string how = code >= 0xC0000000u
                                ? "with an exception that the host's handlers did not see"
                                : "with exit code " + std::to_string(code);
    std::fprintf(stderr, "cvhost: plug-in fault: the plug-in ended cvhost's process %s%s\n",
                 how.c_str(), note.c_str());
    return kExitPluginFault;
  }
  return report.exitCode <= kExitHostFailure ? static_cast<int>(report.exitCode) : kExitPluginFault;
}

// Loads the plug-in in the child; 0, or the exit code with what went wrong said.
int LoadInChild(EmulatedHost& host, const std::string& path, HANDLE err) {
  std::string error;
  // The note names the phase while the plug-in's code has control, and is cleared as soon as
  // control is back, so that a later message does not blame this phase.
  SetCallNote("while the system loaded the plug-in (in its DllMain)");
  const EmulatedHost::LoadResult loaded = host.Load(path, &error);
  SetCallNote("");
  if (loaded == EmulatedHost::LoadResult::CannotLoad) {
    SayLine(err, "cvhost: " + error);
    return kExitCannotLoad;
  }
  if (loaded == EmulatedHost::LoadResult::NoEntry) {
    SayLine(err, "cvhost: " + error);
    return kExitNoEntry;
  }
  // The load itself succeeded, but it left the thread's floating-point state changed, which is a
  // fault and not a failed load.
  if (!host.LoadChangedFloatState().empty()) {
    PluginFault("loading the plug-in " + host.LoadChangedFloatState() +
                " of the host's thread (in its DllMain or its runtime's start-up)");
  }
  return kExitOk;
}

// The host of a child, ended as EmulatedHost::End ends one.
struct KeptHost {
  std::unique_ptr<EmulatedHost> host = std::make_unique<EmulatedHost>();
  // Runs on either way out of the block that holds it, the return after a failed load included, so
  // the host is handed to End without a call at each exit.
  ~KeptHost() { EmulatedHost::End(std::move(host)); }
};

// Makes the host's CallInit; answers whether the plug-in wrote a reply at all (the result
// field holds something else than the host's noise), and the reply. A broken calling
// convention or floating-point state ends cvhost as a fault.
bool Initialise(EmulatedHost& host, int16_t version, int32_t* reply) {
  SetCallNote("in CallInit, announcing host interface version " + std::to_string(version));
  const EmulatedHost::InitResult init = host.Initialise(version);
  // The two findings are joined with "; " just when both are there; one alone stands without it.
  std::string broken = DescribeBrokenConvention(init.registers);
  const std::string floats = DescribeChangedFloatState(init.registers);
  broken += (broken.empty() || floats.empty() ? "" : "; ") + floats;
  if (!broken.empty()) PluginFault(broken);
  SetCallNote("");
  *reply = init.reply;
  // When this is false, *reply holds no answer of the plug-in's, so callers have to test this
  // before they read it.
  return init.replied;
}

}  // namespace

int CallPlugin(const CallOptions& options, const std::string& path, const std::string& function,
               const std::string& parameter) {
  const PluginFile file(path);
  if (int rc = CheckTheFile(path, file)) return rc;
  const int64_t index = file.FunctionIndex(function);
  if (index < 0) {
    std::fprintf(stderr, "cvhost: %s\n", NoSuchFunctionMessage(path, file, function).c_str());
    return kExitUnknownFunction;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const SayHandles say = {Inheritable(STD_OUTPUT_HANDLE), Inheritable(STD_ERROR_HANDLE)};
  Packer request;
  request.Text(path).Number(index).Text(function).Text(parameter);
  request.Number(options.log).Number(options.move).Number(options.moveOnSize);
  request.Number(options.moveOnMemoryError);
  request.Number(options.underrunGuard).Number(options.failResize);
  request.Number(static_cast<uint16_t>(options.failCode));
  request.Number(static_cast<uint16_t>(options.hostVersion)).Number(options.calls);
  request.Number(reinterpret_cast<uintptr_t>(say.out)).Number(reinterpret_cast<uintptr_t>(say.err));
  const int rc = RunChild("run-call", request.bytes(), say, options.timeoutMs);
  if (say.out != nullptr) CloseHandle(say.out);
  if (say.err != nullptr) CloseHandle(say.err);
  return rc;
}

int ShowPluginInfo(const std::string& path, uint32_t timeoutMs) {
  const PluginFile file(path);
  if (int rc = CheckTheFile(path, file)) return rc;
  // The file's texts as they are, but for control characters, which would move the cursor.
  std::printf("module name:  %s\n", PrintableWord(file.ModuleName()).c_str());
  std::printf("name:         %s\n", PrintableWord(file.String(128)).c_str());
  std::printf("description:  %s\n", PrintableWord(file.String(129)).c_str());
  std::printf("features:     %s\n", PrintableWord(file.String(131)).c_str());
  std::printf("functions:\n");
  // In one write: a pipe that another process reads takes each of tens of thousands of small
  // writes at a cost of its own.
  std::string list;
  const std::vector<std::string> names = file.FunctionNames();
  for (size_t i = 0; i < names.size(); ++i) {
    list += "  " + std::to_string(i) + "  " + PrintableWord(names[i]) + "\n";
  }
  std::fwrite(list.data(), 1, list.size(), stdout);
  std::printf("file version: %s\n", PrintableWord(file.FileVersion()).c_str());
  const std::vector<uint32_t>& callbacks = file.TlsCallbacks();
  if (callbacks.empty()) {
    std::printf("TLS callbacks: none\n");
  } else {
    std::printf("TLS callbacks: %u, which the loader calls in this order before DllMain\n",
                static_cast<unsigned>(callbacks.size()));
    list.clear();
    for (size_t i = 0; i < callbacks.size(); ++i) {
      char line[48];
      std::snprintf(line, sizeof line, "  %u  at offset 0x%lx of the image\n",
                    static_cast<unsigned>(i), static_cast<unsigned long>(callbacks[i]));
      list += line;
    }
    std::fwrite(list.data(), 1, list.size(), stdout);
  }
  std::fflush(stdout);
  const SayHandles say = {Inheritable(STD_OUTPUT_HANDLE), Inheritable(STD_ERROR_HANDLE)};
  Packer request;
  request.Text(path);
  request.Number(reinterpret_cast<uintptr_t>(say.out)).Number(reinterpret_cast<uintptr_t>(say.err));
  const int rc = RunChild("run-info", request.bytes(), say, timeoutMs);
  if (say.out != nullptr) CloseHandle(say.out);
  if (say.err != nullptr) CloseHandle(say.err);
  return rc;
}

int RunCallInChild(const std::string& name) {
  std::string request;
  ChildRecord* record = OpenChildRecord(name, &request);
  if (record == nullptr) return kExitUsage;
  Unpacker in(request);
  const std::string path = in.Text();
  const auto index = static_cast<uint32_t>(in.Number());
  const std::string function = in.Text();
  const std::string parameter = in.Text();
  CallOptions options;
  options.log = in.Number() != 0;
  options.move = in.Number() != 0;
  options.moveOnSize = in.Number() != 0;
  options.moveOnMemoryError = in.Number() != 0;
  options.underrunGuard = in.Number() != 0;
  options.failResize = in.Number() != 0;
  options.failCode = static_cast<int16_t>(in.Number());
  options.hostVersion = static_cast<int16_t>(in.Number());
  options.calls = static_cast<uint32_t>(in.Number());
  const auto out = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(in.Number()));
  const auto err = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(in.Number()));
  if (!in.ok()) return kExitUsage;
  SetReportHandle(err);
  int rc = kExitOk;
  {
    KeptHost kept;
    EmulatedHost& host = *kept.host;
    rc = LoadInChild(host, path, err);
    if (rc != kExitOk) {
      FinishInChild(record, static_cast<uint32_t>(rc), 0, std::string());
    }
    const uint32_t threads = ThreadMark();
    int32_t reply = 0;
    const bool replied = Initialise(host, options.hostVersion, &reply);
    if (!replied) {
      SayLine(err,
              "cvhost: warning: the plug-in wrote no reply to CallInit; a host would read "
              "whatever its block held there");
    } else if (reply == -1) {
      SayLine(err, "cvhost: the plug-in refused host interface version " +
                       std::to_string(options.hostVersion));
      rc = kExitRefused;
    }
    if (rc == kExitOk) {
      if (options.log) host.SetClock(ClockMode::Watched);
      host.SetMoveOnResize(options.move);
      host.SetMoveOnSizeQuery(options.moveOnSize);
      host.SetMoveOnMemoryError(options.moveOnMemoryError);
      host.SetDataAfterGuard(options.underrunGuard);
      for (uint32_t call = 1; call <= options.calls; ++call) {
        if (options.failResize) host.FailNextResize(options.failCode);
        HostHandle parameterHandle = host.NewHandle(parameter);
        HostHandle result = host.NewHandle("");
        if (parameterHandle == nullptr || result == nullptr) {
          host.NoMemoryLeft("a parameter of " + std::to_string(parameter.size()) + " bytes");
        }
        // Each call in a block of its own, as the host may pass: the one before is inaccessible.
        if (call > 1) host.RenewBlock();
        host.PrepareBlock(kCallExternal);
        std::memcpy(host.Block() + kOffsetFunctionIndex, &index, 4);
        std::memcpy(host.Block() + kOffsetParameter, &parameterHandle, 4);
        std::memcpy(host.Block() + kOffsetResult, &result, 4);
        host.ClearLog();
        const std::string which = options.calls > 1 ? " (call " + std::to_string(call) + " of " +
                                                          std::to_string(options.calls) + ")"
                                                    : std::string();
        SetCallNote("in the call of function " + std::to_string(index) + " \"" +
                    Printable(function) + "\"" + which);
        LARGE_INTEGER frequency, start, end;
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&start);
        const EntryRegisters registers = host.Call();
        QueryPerformanceCounter(&end);
        // The answer is what the handle holds the moment the call returns: a thread the call
        // started waits while it is copied, without the heap, which such a thread may hold.
        std::vector<HANDLE> frozen;
        FreezePluginThreads(&frozen);
        const uint32_t size = host.Size(result);
        char* copy = size == 0 ? nullptr
                               : static_cast<char*>(VirtualAlloc(
                                     nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        const size_t copied = copy != nullptr ? host.CopyContents(result, copy, size) : 0;
        ThawPluginThreads(frozen);
        if (size != 0 && copy == nullptr) {
          host.NoMemoryLeft("a copy of the answer of " + std::to_string(size) + " bytes");
        }
        const std::string answer(copy != nullptr ? copy : "", copied);
        if (copy != nullptr) VirtualFree(copy, 0, MEM_RELEASE);
        // Its memory then becomes inaccessible, so that whatever the plug-in touches of it later
        // faults.
        const std::vector<HostEvent> log = host.Log();
        host.SetEndReleasedData(true);
        host.ReleaseHandles();
        host.CloseBlock();
        std::string broken = DescribeBrokenConvention(registers);
        const std::string floats = DescribeChangedFloatState(registers);
        broken += (broken.empty() || floats.empty() ? "" : "; ") + floats;
        if (!broken.empty()) PluginFault(broken);
        SetCallNote("");
        if (options.log) {
          for (const HostEvent& event : log) SayLine(out, "host: " + EmulatedHost::Describe(event));
        }
        // As C would write it: every byte shows, a zero byte included, and the answer ends at
        // its size.
        SayLine(out, "answer:    \"" + Printable(answer) + "\"");
        SayLine(out, "wall time: " +
                         FixedPoint(1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
                                        static_cast<double>(frequency.QuadPart),
                                    1) +
                         " ms");
      }
      // A thread the call started that touches the call's memory does so in the time it gets.
      const std::vector<PluginThread> running = ThreadsStillRunning(threads, 2000);
      if (!running.empty()) {
        SayLine(err, "cvhost: warning: a thread that the plug-in started " +
                         running.front().origin +
                         " still ran 2 s after the call returned; a host may unload the "
                         "plug-in as soon as a call has returned");
      }
    }
  }
  FinishInChild(record, static_cast<uint32_t>(rc), 0, std::string());
}

int RunInfoInChild(const std::string& name) {
  std::string request;
  ChildRecord* record = OpenChildRecord(name, &request);
  if (record == nullptr) return kExitUsage;
  Unpacker in(request);
  const std::string path = in.Text();
  const auto out = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(in.Number()));
  const auto err = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(in.Number()));
  if (!in.ok()) return kExitUsage;
  SetReportHandle(err);
  int rc = kExitOk;
  {
    KeptHost kept;
    EmulatedHost& host = *kept.host;
    rc = LoadInChild(host, path, err);
    if (rc == kExitOk) {
      int32_t reply = 0;
      if (Initialise(host, kHostInterfaceVersion, &reply)) {
        SayLine(out, "init reply:   " + std::to_string(reply) + " (host interface version " +
                         std::to_string(kHostInterfaceVersion) + ")");
      } else {
        SayLine(out,
                "init reply:   none: the plug-in wrote no reply to CallInit (host interface "
                "version " +
                    std::to_string(kHostInterfaceVersion) + ")");
      }
    }
  }
  FinishInChild(record, static_cast<uint32_t>(rc), 0, std::string());
}

}  // namespace cvhost
