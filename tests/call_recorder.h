// Runs a program under the system's debugging interface and records the calls that its own
// image makes of chosen routines of the system's libraries, with their arguments: for what a
// program does that leaves no trace a test could see afterwards (a beep, the kind of an icon).
//
// A breakpoint goes on the first instruction of each routine once its library is loaded; each
// hit is recorded, with the arguments read off the stack, and the routine then runs on as usual.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

struct RecordedRoutine {
  const char* library;  // as its export table names itself, e.g. "user32.dll"
  const char* name;
  // One letter an argument, in order: 'x' a number, shown in hexadecimal; 't' a pointer to a
  // zero-terminated text, shown quoted; 'w' a window, shown as "class/title".
  const char* arguments;
};

class CallRecorder {
 public:
  explicit CallRecorder(std::vector<RecordedRoutine> routines);

  // Starts program with commandLine and records until it ends; whileRunning is called every
  // 20 ms or so while the program runs (to close a box it shows, say). False, with error()
  // saying why, when it cannot start or does not end within waitMs; it is ended then.
  bool Run(const std::string& program, const std::string& commandLine,
           const std::function<void(DWORD pid)>& whileRunning, DWORD waitMs);

  // The calls in the order they were made, one a line, as "MessageBeep(0x10)".
  const std::vector<std::string>& calls() const { return calls_; }
  DWORD exitCode() const { return exitCode_; }
  const std::string& error() const { return error_; }

 private:
  struct Breakpoint {
    const RecordedRoutine* routine;
    std::string library;  // the library that holds the routine's code
    uintptr_t offset;     // of the routine in that library
    uintptr_t address = 0;
    unsigned char original = 0;
  };
  std::vector<RecordedRoutine> routines_;
  std::vector<Breakpoint> breakpoints_;
  std::vector<std::string> calls_;
  DWORD exitCode_ = STILL_ACTIVE;
  std::string error_;
};
