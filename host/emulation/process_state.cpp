/*
 * Takes a snapshot of settings that belong to the whole process or to the calling thread, tells
 * two snapshots apart in words, and writes the older values back. CurrentProcessState supplies
 * both snapshots, one from before the foreign code runs and one from after. ProcessStateChanges
 * and RestoreProcessState then work from that pair alone and do not read the process again. Both
 * split the environment blocks into maps by the same helper, so they agree on which variables
 * count. The snapshots and the restoring belong on one thread, since the thread priority is the
 * caller's.
 */
#include "emulation/process_state.h"

#include <clocale>
#include <cstdio>
#include <map>

#include "file/printable.h"

namespace cvhost {

namespace {

// The index here also selects the name in kStandardName and the entries of standard and
// standardOpen in ProcessState, so the order must stay the same in all of them.
constexpr DWORD kStandard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
constexpr const char* kStandardName[3] = {"input", "output", "error"};
// A value longer than this is shown by its start.
constexpr size_t kLongestShown = 120;

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  // The first call only measures, the second writes into a buffer of that size. The length is
  // passed explicitly, so no ending zero is counted. WideCharToMultiByte treats a length of 0 as
  // an error, hence the early return for empty text; a failed measurement gives an empty string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], size,
                        nullptr, nullptr);
  }
  return bytes;
}

// A value in quotes, every byte shown, a long one by its start.
std::string Quoted(const std::string& bytes) {
  // The limit counts the bytes before Printable expands them: 120 bytes are shown whole, while 130
  // give the first 120 in quotes and then "... (130 bytes)".
  if (bytes.size() <= kLongestShown) return "\"" + Printable(bytes) + "\"";
  return "\"" + Printable(bytes.substr(0, kLongestShown)) + "\"... (" +
         std::to_string(bytes.size()) + " bytes)";
}

std::string Hex(unsigned long value) {
  // An unsigned long has 32 bits on Windows, so the longest text is "0x", eight digits and the
  // ending zero: 11 of the 16 characters.
  char text[16];
  std::snprintf(text, sizeof text, "0x%lx", value);
  return text;
}

std::string PriorityName(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
      return "idle (-15)";
    case THREAD_PRIORITY_LOWEST:
      return "lowest (-2)";
    case THREAD_PRIORITY_BELOW_NORMAL:
      return "below normal (-1)";
    case THREAD_PRIORITY_NORMAL:
      return "normal (0)";
    case THREAD_PRIORITY_ABOVE_NORMAL:
      return "above normal (1)";
    case THREAD_PRIORITY_HIGHEST:
      return "highest (2)";
    case THREAD_PRIORITY_TIME_CRITICAL:
      return "time-critical (15)";
    default:
      // Levels without a name, and the error value of GetThreadPriority, come out as plain
      // numbers.
      return std::to_string(priority);
  }
}

std::string ClassName(DWORD priorityClass) {
  switch (priorityClass) {
    case IDLE_PRIORITY_CLASS:
      return "idle";
    case BELOW_NORMAL_PRIORITY_CLASS:
      return "below normal";
    case NORMAL_PRIORITY_CLASS:
      return "normal";
    case ABOVE_NORMAL_PRIORITY_CLASS:
      return "above normal";
    case HIGH_PRIORITY_CLASS:
      return "high";
    case REALTIME_PRIORITY_CLASS:
      return "realtime";
    default:
      // GetPriorityClass answers 0 when it fails, which reads as 0x0.
      return Hex(priorityClass);
  }
}

// The variables of an environment block by name; the names the system keeps for the current
// folder of each drive ("=C:") are the current folder's, not the plug-in's to keep.
std::map<std::wstring, std::wstring> Variables(const std::wstring& block) {
  // For "A=1", zero, "B=x=y", zero, the first entry ends at 3 and the next starts at 4; the result
  // is A with "1" and B with "x=y", since only the first equals sign divides. Names are compared
  // with their case, unlike the system's own lookup, and RestoreProcessState has to allow for
  // that.
  std::map<std::wstring, std::wstring> variables;
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find(L'\0', at);
    if (end == std::wstring::npos) end = block.size();
    const std::wstring entry = block.substr(at, end - at);
    at = end + 1;
    const size_t equals = entry.find(L'=', 1);
    if (entry.empty() || entry[0] == L'=' || equals == std::wstring::npos) continue;
    variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return variables;
}

std::string HandleText(HANDLE handle, bool open) {
  return Hex(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle))) +
         (open ? "" : " (not open)");
}

}  // namespace

ProcessState CurrentProcessState(bool deep) {
  ProcessState state;
  state.deep = deep;
  wchar_t folder[32768];
  const DWORD length = GetCurrentDirectoryW(32768, folder);
  // The call answers 0 on failure and the size it needs when the buffer is too small. Both leave
  // currentFolder empty, which RestoreProcessState takes as nothing to go back to.
  if (length > 0 && length < 32768) state.currentFolder.assign(folder, length);
  // SetErrorMode answers the previous mode, so the mode is read by setting 0 and putting the
  // answer back at once. The unhandled-exception filter below is read the same way. Between the
  // two calls the whole process runs with the temporary value.
  state.errorMode = SetErrorMode(0);
  SetErrorMode(state.errorMode);
  if (deep) {
    state.threadPriority = GetThreadPriority(GetCurrentThread());
    state.priorityClass = GetPriorityClass(GetCurrentProcess());
  }
  const char* locale = std::setlocale(LC_ALL, nullptr);
  // The text is copied because a later setlocale call may overwrite the runtime's own string.
  state.locale = locale != nullptr ? locale : "";
  state.unhandledFilter = SetUnhandledExceptionFilter(nullptr);
  SetUnhandledExceptionFilter(state.unhandledFilter);
  if (wchar_t* block = GetEnvironmentStringsW()) {
    const wchar_t* end = block;
    while (*end != L'\0') end += wcslen(end) + 1;
    // The block is a run of zero-ended strings closed by an empty one. The walk stops at that
    // empty one, so "A=1" and "B=2" give 8 characters: both entries with their zeros, without the
    // closing zero.
    state.environment.assign(block, static_cast<size_t>(end - block));
    FreeEnvironmentStringsW(block);
  }
  for (int i = 0; i < 3; ++i) {
    state.standard[i] = GetStdHandle(kStandard[i]);
    DWORD flags = 0;
    // GetHandleInformation serves only as a test that the handle is open; the flags are not used.
    // In a look that is not deep this stays false whatever the handle's condition, so it may be
    // compared only between two deep looks.
    state.standardOpen[i] = deep && state.standard[i] != nullptr &&
                            state.standard[i] != INVALID_HANDLE_VALUE &&
                            GetHandleInformation(state.standard[i], &flags);
  }
  return state;
}

std::vector<StateChange> ProcessStateChanges(const ProcessState& before,
                                             const ProcessState& after) {
  std::vector<StateChange> changes;
  // A look that is not deep leaves the priorities at 0. Compared with a deep one that found
  // priority 2, it would report a change from 2 to 0 that never happened.
  const bool deep = before.deep && after.deep;
  if (before.currentFolder != after.currentFolder) {
    changes.push_back({"changed the current folder from " + Quoted(Utf8(before.currentFolder)) +
                           " to " + Quoted(Utf8(after.currentFolder)),
                       "the host opens its own files by relative paths too: open the plug-in's "
                       "files by full paths, or put back what GetCurrentDirectory answered "
                       "(SetCurrentDirectory) before returning"});
  }
  if (before.errorMode != after.errorMode) {
    changes.push_back({"changed the process's error mode from " + Hex(before.errorMode) + " to " +
                           Hex(after.errorMode),
                       "SetErrorMode decides for the whole process whether the system shows its "
                       "error boxes: put back the mode SetErrorMode answered before returning"});
  }
  if (deep && before.threadPriority != after.threadPriority) {
    changes.push_back({"changed the priority of the host's thread from " +
                           PriorityName(before.threadPriority) + " to " +
                           PriorityName(after.threadPriority),
                       "the thread is the host's: put back what GetThreadPriority answered "
                       "before returning, or do the urgent work on a thread of the plug-in's "
                       "own"});
  }
  if (deep && before.priorityClass != after.priorityClass) {
    changes.push_back({"changed the process's priority class from " +
                           ClassName(before.priorityClass) + " to " +
                           ClassName(after.priorityClass),
                       "the process is the host's: put back what GetPriorityClass answered "
                       "before returning"});
  }
  if (before.locale != after.locale) {
    changes.push_back({"changed the C runtime's locale (msvcrt's setlocale) from " +
                           Quoted(before.locale) + " to " + Quoted(after.locale),
                       "the host's own numbers and texts follow it (a decimal comma, other "
                       "letters): use a locale of the plug-in's own (_create_locale and the "
                       "_l routines), or put back what setlocale(LC_ALL, NULL) answered before "
                       "returning"});
  }
  if (before.unhandledFilter != after.unhandledFilter) {
    changes.push_back(
        {"replaced the process's unhandled-exception filter (" +
             Hex(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(before.unhandledFilter))) +
             ") with " +
             Hex(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(after.unhandledFilter))),
         "the filter is the host's last word on a crash, and one in the plug-in runs after the "
         "host has unloaded it: handle the plug-in's own faults with __try/__except or a "
         "vectored handler removed before returning, or put back what "
         "SetUnhandledExceptionFilter answered"});
  }
  // The raw blocks may differ only in entries that Variables skips, or in their order. Then words
  // stays empty and nothing is reported.
  if (before.environment != after.environment) {
    const std::map<std::wstring, std::wstring> was = Variables(before.environment);
    const std::map<std::wstring, std::wstring> is = Variables(after.environment);
    std::string words;
    // Only one variable is reported, the first in name order that is new or has another value.
    for (const auto& [name, value] : is) {
      const auto old = was.find(name);
      if (old == was.end()) {
        words = "set the environment variable " + Utf8(name) + " to " + Quoted(Utf8(value)) +
                ", which the host did not have";
      } else if (old->second != value) {
        words = "changed the environment variable " + Utf8(name) + " from " +
                Quoted(Utf8(old->second)) + " to " + Quoted(Utf8(value));
      } else {
        continue;
      }
      break;
    }
    // Removals are looked for only when the first loop found nothing. With A and B before and an
    // unaltered B after, that loop leaves words empty and this one names A.
    for (const auto& [name, value] : was) {
      if (!words.empty()) break;
      if (is.count(name) == 0) {
        words = "removed the environment variable " + Utf8(name) + " (it was " +
                Quoted(Utf8(value)) + ")";
      }
    }
    if (!words.empty()) {
      changes.push_back({words,
                         "the environment is the host's and every process it starts inherits it "
                         "(PATH decides where the system finds libraries): pass what the "
                         "plug-in needs to the processes it starts, or put the variable back "
                         "before returning"});
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (before.standard[i] == after.standard[i] &&
        (!deep || before.standardOpen[i] == after.standardOpen[i])) {
      continue;
    }
    // Equal handles get this far only when their open states differ, so the wording is "closed";
    // otherwise it is "replaced" and gives both values, as in "(0x7, now 0x54)". The false at the
    // end sets harms, making this a warning, where the entries above keep the default of true.
    const bool closed = before.standard[i] == after.standard[i];
    changes.push_back(
        {std::string(closed ? "closed" : "replaced") + " the process's standard " +
             kStandardName[i] + " (" + HandleText(before.standard[i], before.standardOpen[i]) +
             (closed ? "" : ", now " + HandleText(after.standard[i], after.standardOpen[i])) + ")",
         "the standard handles are the host's; a windowed host may have none, but "
         "one that writes to them (a console, a log) loses what it writes: leave "
         "them as they are (GetStdHandle's handles are not the plug-in's to close)",
         false});
  }
  return changes;
}

void RestoreProcessState(const ProcessState& before, const ProcessState& after) {
  if (before.currentFolder != after.currentFolder && !before.currentFolder.empty()) {
    SetCurrentDirectoryW(before.currentFolder.c_str());
  }
  if (before.errorMode != after.errorMode) SetErrorMode(before.errorMode);
  // Without two deep looks the saved priority may be just the default 0, which is the normal
  // level, and writing it would itself change the thread.
  const bool deep = before.deep && after.deep;
  if (deep && before.threadPriority != after.threadPriority) {
    SetThreadPriority(GetCurrentThread(), before.threadPriority);
  }
  if (deep && before.priorityClass != after.priorityClass) {
    SetPriorityClass(GetCurrentProcess(), before.priorityClass);
  }
  if (before.locale != after.locale) std::setlocale(LC_ALL, before.locale.c_str());
  if (before.unhandledFilter != after.unhandledFilter) {
    SetUnhandledExceptionFilter(before.unhandledFilter);
  }
  if (before.environment != after.environment) {
    const std::map<std::wstring, std::wstring> was = Variables(before.environment);
    const std::map<std::wstring, std::wstring> is = Variables(after.environment);
    // Deleting must come before setting. If Path became PATH, the maps hold two names but the
    // system sees one variable: deleting PATH after setting Path would remove the value just put
    // back. A null value is what deletes a variable.
    for (const auto& [name, value] : is) {
      if (was.count(name) == 0) SetEnvironmentVariableW(name.c_str(), nullptr);
    }
    for (const auto& [name, value] : was) {
      const auto now = is.find(name);
      if (now == is.end() || now->second != value) {
        SetEnvironmentVariableW(name.c_str(), value.c_str());
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    // A handle that was closed but not replaced compares equal and is left alone. SetStdHandle
    // changes only which handle is recorded; the replacement is not closed.
    if (before.standard[i] != after.standard[i]) SetStdHandle(kStandard[i], before.standard[i]);
  }
}

}  // namespace cvhost
