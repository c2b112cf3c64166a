// What a plug-in shares of the host's process beyond its call's memory and registers, and can
// change for the whole host: the current folder, the error mode, the priority of the host's
// thread and of the process, the C runtime's locale (msvcrt's, the one the host's own numbers
// follow), the unhandled-exception filter, the environment and the standard handles. A plug-in
// that changes any of them and leaves it so has changed the host. The host takes the state
// before the plug-in's code runs (its load, each call, its unload), compares it after, says what
// changed and puts its own back.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace cvhost {

struct ProcessState {
  // Whether the parts that cost the system a request to its server each were taken too (the
  // priorities, whether the standard handles are open): a look without them is a tenth of the
  // cost, and compares the rest.
  bool deep = false;
  std::wstring currentFolder;
  UINT errorMode = 0;
  int threadPriority = 0;
  DWORD priorityClass = 0;
  std::string locale;  // what setlocale(LC_ALL, NULL) answers
  LPTOP_LEVEL_EXCEPTION_FILTER unhandledFilter = nullptr;
  std::wstring environment;  // every variable, each ended by a zero
  HANDLE standard[3] = {};   // input, output, error
  bool standardOpen[3] = {};
};

ProcessState CurrentProcessState(bool deep = true);

// One thing that changed, in words ("changed the current folder from "C:\\a" to "C:\\b""),
// how a plug-in keeps it as it was, and whether it plainly harms the host (a fault) or may,
// depending on the host (a warning).
struct StateChange {
  std::string words;
  std::string remedy;
  bool harms = true;
};
std::vector<StateChange> ProcessStateChanges(const ProcessState& before, const ProcessState& after);

// Puts back what can be put back of before (a closed standard handle cannot be opened again).
void RestoreProcessState(const ProcessState& before, const ProcessState& after);

}  // namespace cvhost
