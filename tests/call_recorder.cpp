/*
 * Runs a program as its debugger and records, as text, the calls that its own image makes to
 * chosen library routines. The constructor works out where each routine lies within its library;
 * Run adds that offset to the library's base in the other process and plants an int3 there. Each
 * hit stops the program while Run reads the arguments from the stack; then the original
 * instruction is stepped through and the int3 put back. breakpoints_ carries the offsets from one
 * to the other, and error_ holds the reason when either fails.
 */
#include "call_recorder.h"

#include <cstdio>
#include <cstring>

#include "launcher_support.h"

namespace {

constexpr unsigned char kBreakpointInstruction = 0xCC;  // int3
constexpr DWORD kTrapFlag = 0x100;

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// The name a loaded library's export table gives itself, read from the other process.
std::string ExportName(HANDLE process, uintptr_t base) {
  IMAGE_DOS_HEADER dos = {};
  IMAGE_NT_HEADERS32 nt = {};
  IMAGE_EXPORT_DIRECTORY exports = {};
  char name[128] = {};
  SIZE_T got = 0;
  if (!ReadProcessMemory(process, reinterpret_cast<void*>(base), &dos, sizeof dos, &got) ||
      !ReadProcessMemory(process, reinterpret_cast<void*>(base + dos.e_lfanew), &nt, sizeof nt,
                         &got)) {
    return std::string();
  }
  const IMAGE_DATA_DIRECTORY& dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.Size == 0 ||
      !ReadProcessMemory(process, reinterpret_cast<void*>(base + dir.VirtualAddress), &exports,
                         sizeof exports, &got) ||
      !ReadProcessMemory(process, reinterpret_cast<void*>(base + exports.Name), name,
                         sizeof name - 1, &got)) {
    return std::string();
  }
  return LowerCase(name);
}

// The lower bound is tested before the subtraction, which would otherwise wrap. With a base of
// 0x400000 and a size of 0x5000, 0x404FFF is inside and 0x405000 is not.
bool InImageAt(HANDLE process, uintptr_t base, uintptr_t address) {
  IMAGE_DOS_HEADER dos = {};
  IMAGE_NT_HEADERS32 nt = {};
  SIZE_T got = 0;
  return ReadProcessMemory(process, reinterpret_cast<void*>(base), &dos, sizeof dos, &got) &&
         ReadProcessMemory(process, reinterpret_cast<void*>(base + dos.e_lfanew), &nt, sizeof nt,
                           &got) &&
         address >= base && address - base < nt.OptionalHeader.SizeOfImage;
}

// Reads byte by byte, so a text that ends just before unreadable memory still comes whole; it
// stops after 4096 characters. A null pointer gives NULL without quotes, which tells it from a
// text.
std::string TextAt(HANDLE process, uintptr_t address) {
  if (address == 0) return "NULL";
  std::string text;
  char c = 0;
  SIZE_T got = 0;
  while (text.size() < 4096 &&
         ReadProcessMemory(process, reinterpret_cast<void*>(address + text.size()), &c, 1, &got) &&
         c != '\0') {
    text += c;
  }
  return "\"" + Printable(text) + "\"";
}

bool Patch(HANDLE process, uintptr_t address, unsigned char byte) {
  SIZE_T written = 0;
  const bool ok = WriteProcessMemory(process, reinterpret_cast<void*>(address), &byte, 1, &written);
  FlushInstructionCache(process, reinterpret_cast<void*>(address), 1);
  return ok;
}

}  // namespace

CallRecorder::CallRecorder(std::vector<RecordedRoutine> routines) : routines_(std::move(routines)) {
  // Where each routine's code is in this process: in the same library, at the same offset, in
  // the other one. A routine that its library only forwards lives in the library it forwards to.
  for (const RecordedRoutine& routine : routines_) {
    HMODULE library = LoadLibraryA(routine.library);
    const auto code =
        reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(GetProcAddress(library, routine.name)));
    HMODULE holder = nullptr;
    if (code == 0 || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                         reinterpret_cast<LPCSTR>(code), &holder)) {
      error_ = std::string("no routine ") + routine.library + "!" + routine.name;
      continue;
    }
    // Code at 0x75A01230 in a library based at 0x75A00000 gives the offset 0x1230. The entry
    // points into routines_, so that vector must not change size after this.
    breakpoints_.push_back({&routine,
                            ExportName(GetCurrentProcess(), reinterpret_cast<uintptr_t>(holder)),
                            code - reinterpret_cast<uintptr_t>(holder)});
  }
}

// True means that the program was seen to end, whatever its exit code. whileRunning is called on
// this thread whenever 20 ms pass without an event, so it must not wait for the program to get
// past a recorded routine: that event is answered only after it returns. Addresses stay set
// afterwards, so each run needs a recorder of its own.
bool CallRecorder::Run(const std::string& program, const std::string& commandLine,
                       const std::function<void(DWORD pid)>& whileRunning, DWORD waitMs) {
  if (!error_.empty()) return false;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  std::string line = commandLine;
  // Only this program is debugged: a process that it starts runs freely, and its calls are not
  // recorded.
  if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                      DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, &info)) {
    error_ = "cannot start " + program + ": error " + std::to_string(GetLastError());
    return false;
  }
  // Closed when this returns; ended first should it still run.
  const StartedProcess process(info);
  uintptr_t image = 0;
  Breakpoint* stepping = nullptr;  // the routine whose first instruction runs without its int3
  const DWORD start = GetTickCount();
  for (;;) {
    DEBUG_EVENT event = {};
    if (!WaitForDebugEvent(&event, 20)) {
      if (GetTickCount() - start > waitMs) {
        error_ = program + " did not end within " + std::to_string(waitMs / 1000) + " s";
        // A process being debugged ends only once its debugger has seen it end.
        TerminateProcess(info.hProcess, 1);
        for (const DWORD stop = GetTickCount(); GetTickCount() - stop < 5000;) {
          if (!WaitForDebugEvent(&event, 100)) continue;
          ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
          if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) break;
        }
        return false;
      }
      if (whileRunning) whileRunning(info.dwProcessId);
      continue;
    }
    // DBG_CONTINUE tells the system that an exception has been dealt with. That suits the
    // recorder's own int3 and single step; other exceptions change it below, so that the program's
    // handlers get to see them.
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        image = reinterpret_cast<uintptr_t>(event.u.CreateProcessInfo.lpBaseOfImage);
        if (event.u.CreateProcessInfo.hFile != nullptr)
          CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT: {
        const auto base = reinterpret_cast<uintptr_t>(event.u.LoadDll.lpBaseOfDll);
        // The program stands still during this event, before the library's code has run, so the
        // int3 is in place for the first call.
        const std::string name = ExportName(info.hProcess, base);
        for (Breakpoint& breakpoint : breakpoints_) {
          if (breakpoint.address != 0 || breakpoint.library != name) continue;
          breakpoint.address = base + breakpoint.offset;
          // Read before the patch, or the byte put back later would be the int3 itself.
          SIZE_T got = 0;
          ReadProcessMemory(info.hProcess, reinterpret_cast<void*>(breakpoint.address),
                            &breakpoint.original, 1, &got);
          Patch(info.hProcess, breakpoint.address, kBreakpointInstruction);
        }
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        break;
      }
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_RECORD& exception = event.u.Exception.ExceptionRecord;
        const auto at = reinterpret_cast<uintptr_t>(exception.ExceptionAddress);
        Breakpoint* hit = nullptr;
        for (Breakpoint& breakpoint : breakpoints_) {
          if (breakpoint.address != 0 && breakpoint.address == at) hit = &breakpoint;
        }
        HANDLE thread =
            OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, event.dwThreadId);
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_FULL;
        if (exception.ExceptionCode == EXCEPTION_BREAKPOINT && hit != nullptr && thread &&
            GetThreadContext(thread, &context)) {
          // Entered the routine: the return address, then the arguments, are on the stack.
          uint32_t stack[9] = {};
          SIZE_T got = 0;
          ReadProcessMemory(info.hProcess, reinterpret_cast<void*>(context.Esp), stack,
                            sizeof stack, &got);
          // The return address tells who called: calls that come from a library are stepped
          // through in the same way but not recorded.
          if (InImageAt(info.hProcess, image, stack[0])) {
            std::string call = std::string(hit->routine->name) + "(";
            // One letter for each 32-bit argument: t reads a text, w describes a window, another
            // letter gives the number in hex. Eight at most, as stack holds the return address and
            // eight words.
            const char* kinds = hit->routine->arguments;
            for (size_t i = 0; kinds[i] != '\0' && i < 8; ++i) {
              char text[16];
              std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(stack[i + 1]));
              if (i > 0) call += ", ";
              if (kinds[i] == 't') {
                call += TextAt(info.hProcess, stack[i + 1]);
              } else if (kinds[i] == 'w') {
                const HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(stack[i + 1]));
                call += window == nullptr ? "no window" : ClassOf(window) + "/" + TextOf(window);
              } else {
                call += text;
              }
            }
            // Noted on entry, before the routine has run, so neither its answer nor what it writes
            // through its arguments appears.
            calls_.push_back(call + ")");
          }
          // Run the routine's first instruction as it was, then put the breakpoint back.
          Patch(info.hProcess, hit->address, hit->original);
          // The int3 has moved Eip one byte on; it goes back so that the restored instruction runs
          // from its start. The trap flag then stops the thread after that one instruction, which
          // arrives as EXCEPTION_SINGLE_STEP below.
          context.Eip = static_cast<DWORD>(hit->address);
          context.EFlags |= kTrapFlag;
          SetThreadContext(thread, &context);
          stepping = hit;
        } else if (exception.ExceptionCode == EXCEPTION_SINGLE_STEP && stepping != nullptr) {
          Patch(info.hProcess, stepping->address, kBreakpointInstruction);
          stepping = nullptr;
        } else if (exception.ExceptionCode != EXCEPTION_BREAKPOINT) {
          // The program's own exceptions are its own business. (The loader's breakpoint at the
          // start is passed over.)
          status = DBG_EXCEPTION_NOT_HANDLED;
        }
        if (thread != nullptr) CloseHandle(thread);
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT:
        exitCode_ = event.u.ExitProcess.dwExitCode;
        // The exit event has to be continued too, since the process finishes ending only then.
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
        return true;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
}
