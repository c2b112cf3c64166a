#include "emulation/plugin_threads.h"

#include <cstring>

#include "emulation/import_slots.h"

namespace cvhost {

namespace {

constexpr LONG kMaxThreads = 4096;
// The words of the last calls, for the threads they started.
constexpr LONG kRememberedCalls = 128;
constexpr size_t kWordsLength = 1024;

struct ThreadEntry {
  DWORD id;
  HANDLE handle;  // the host's own handle, so that an id handed out again is never mistaken
  LONG serial;    // the call it started in (known) or was first seen in; 0 for none
  bool known;     // started through a routine the host routes: the serial is certain
  bool duringCall;
  bool attached;                   // its thread notice has come
  bool host;                       // the host's own thread
  char origin[kWordsLength + 32];  // where it started, in words, as it was known then
};

ThreadEntry gThreads[kMaxThreads];
volatile LONG gThreadCount = 0;
volatile LONG gLock = 0;
volatile LONG gWatching = 0;
char gCallWords[kRememberedCalls][kWordsLength];
volatile LONG gSerial = 0;
volatile LONG gInCall = 0;
char gOrigin[kWordsLength + 32];

class Locked {
 public:
  Locked() {
    while (InterlockedCompareExchange(&gLock, 1, 0) != 0) Sleep(0);
  }
  ~Locked() { InterlockedExchange(&gLock, 0); }
};

HANDLE OwnHandle(HANDLE thread) {
  HANDLE own = nullptr;
  DuplicateHandle(
      GetCurrentProcess(), thread, GetCurrentProcess(), &own,
      SYNCHRONIZE | THREAD_QUERY_INFORMATION | THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE,
      0);
  return own;
}

// The most recent entry for id; null when there is none. Called with the lock held.
ThreadEntry* Find(DWORD id) {
  for (LONG i = gThreadCount - 1; i >= 0; --i) {
    if (gThreads[i].id == id) return &gThreads[i];
  }
  return nullptr;
}

void Origin(ThreadEntry& entry);

ThreadEntry* Add(DWORD id, HANDLE handle, bool known) {
  if (gThreadCount >= kMaxThreads) return nullptr;
  ThreadEntry& entry = gThreads[gThreadCount];
  entry.id = id;
  entry.handle = OwnHandle(handle);
  entry.serial = gInCall ? gSerial : 0;
  entry.known = known;
  entry.duringCall = gInCall != 0;
  entry.attached = false;
  entry.host = false;
  Origin(entry);
  InterlockedIncrement(&gThreadCount);
  return &entry;
}

bool Running(const ThreadEntry& entry) {
  return entry.handle != nullptr && WaitForSingleObject(entry.handle, 0) == WAIT_TIMEOUT;
}

void Append(char* out, size_t capacity, size_t& length, const char* text) {
  while (*text != '\0' && length + 1 < capacity) out[length++] = *text++;
  out[length] = '\0';
}

// Where the thread started, in words, from what is known now.
void Origin(ThreadEntry& entry) {
  char* out = entry.origin;
  const size_t capacity = sizeof entry.origin;
  size_t length = 0;
  out[0] = '\0';
  const char* words = entry.serial > 0 && gSerial - entry.serial < kRememberedCalls
                          ? gCallWords[entry.serial % kRememberedCalls]
                          : nullptr;
  if (entry.duringCall && words != nullptr) {
    Append(out, capacity, length, entry.known ? "during " : "first seen running during ");
    Append(out, capacity, length, words);
  } else if (entry.duringCall) {
    Append(out, capacity, length, "during an earlier call");
  } else {
    Append(out, capacity, length, "while no call was under way");
  }
}

// Seen by the new thread itself, before its own routine runs.
void NTAPI OnThreadNotice(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_ATTACH || gWatching == 0) return;
  Locked lock;
  const DWORD id = GetCurrentThreadId();
  ThreadEntry* entry = Find(id);
  // Started through the host's routines, and recorded there before it ran.
  if (entry != nullptr && !entry->attached && Running(*entry)) {
    entry->attached = true;
    return;
  }
  entry = Add(id, GetCurrentThread(), false);
  if (entry != nullptr) entry->attached = true;
}

// Recorded where the plug-in starts a thread, while the thread waits to begin.
void Started(HANDLE thread, DWORD id) {
  Locked lock;
  Add(id, thread, true);
}

using CreateThreadRoutine = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                            LPVOID, DWORD, LPDWORD);
using BeginThreadExRoutine = uintptr_t(__cdecl*)(void*, unsigned, unsigned(__stdcall*)(void*),
                                                 void*, unsigned, unsigned*);
using BeginThreadRoutine = uintptr_t(__cdecl*)(void(__cdecl*)(void*), unsigned, void*);
void* gCreateThread = nullptr;
void* gBeginThreadEx = nullptr;
void* gBeginThread = nullptr;

HANDLE WINAPI HostCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                               LPTHREAD_START_ROUTINE start, LPVOID argument, DWORD flags,
                               LPDWORD idOut) {
  DWORD id = 0;
  HANDLE thread = reinterpret_cast<CreateThreadRoutine>(gCreateThread)(
      security, stack, start, argument, flags | CREATE_SUSPENDED, &id);
  if (thread == nullptr) return thread;
  Started(thread, id);
  if ((flags & CREATE_SUSPENDED) == 0) ResumeThread(thread);
  if (idOut != nullptr) *idOut = id;
  return thread;
}

uintptr_t __cdecl HostBeginThreadEx(void* security, unsigned stack,
                                    unsigned(__stdcall* start)(void*), void* argument,
                                    unsigned flags, unsigned* idOut) {
  unsigned id = 0;
  const uintptr_t thread = reinterpret_cast<BeginThreadExRoutine>(gBeginThreadEx)(
      security, stack, start, argument, flags | CREATE_SUSPENDED, &id);
  if (thread == 0) return thread;
  Started(reinterpret_cast<HANDLE>(thread), id);
  if ((flags & CREATE_SUSPENDED) == 0) ResumeThread(reinterpret_cast<HANDLE>(thread));
  if (idOut != nullptr) *idOut = id;
  return thread;
}

// _beginthread cannot start a thread suspended, and its handle closes when the thread ends: the
// thread's own first step records where it was started.
struct BeginThreadStart {
  void(__cdecl* start)(void*);
  void* argument;
  LONG serial;
  bool duringCall;
};

void __cdecl BeginThreadTrampoline(void* context) {
  const BeginThreadStart start = *static_cast<BeginThreadStart*>(context);
  delete static_cast<BeginThreadStart*>(context);
  {
    Locked lock;
    ThreadEntry* entry = Find(GetCurrentThreadId());
    if (entry != nullptr) {
      entry->serial = start.serial;
      entry->duringCall = start.duringCall;
      entry->known = true;
      Origin(*entry);
    }
  }
  start.start(start.argument);
}

uintptr_t __cdecl HostBeginThread(void(__cdecl* start)(void*), unsigned stack, void* argument) {
  auto* context = new BeginThreadStart{start, argument, gInCall ? gSerial : 0, gInCall != 0};
  const uintptr_t thread =
      reinterpret_cast<BeginThreadRoutine>(gBeginThread)(&BeginThreadTrampoline, stack, context);
  if (thread == static_cast<uintptr_t>(-1)) delete context;
  return thread;
}

}  // namespace

void WatchPluginThreads() { InterlockedExchange(&gWatching, 1); }

void HostStartsAThread(HANDLE thread, DWORD id) {
  Locked lock;
  if (ThreadEntry* entry = Add(id, thread, false)) entry->host = true;
}

void PluginEntered(std::string_view words) {
  const LONG serial = gSerial + 1;
  char* slot = gCallWords[serial % kRememberedCalls];
  const size_t length = words.size() < kWordsLength - 1 ? words.size() : kWordsLength - 1;
  std::memcpy(slot, words.data(), length);
  slot[length] = '\0';
  InterlockedExchange(&gSerial, serial);
  InterlockedExchange(&gInCall, 1);
}

void PluginLeft() { InterlockedExchange(&gInCall, 0); }

uint32_t ThreadMark() { return static_cast<uint32_t>(gThreadCount); }

std::vector<PluginThread> ThreadsStillRunning(uint32_t mark, DWORD waitMs) {
  std::vector<PluginThread> running;
  const DWORD start = GetTickCount();
  const LONG count = gThreadCount;
  for (LONG i = static_cast<LONG>(mark); i < count; ++i) {
    const ThreadEntry& entry = gThreads[i];
    if (!entry.duringCall || entry.handle == nullptr) continue;
    const DWORD waited = GetTickCount() - start;
    if (WaitForSingleObject(entry.handle, waited < waitMs ? waitMs - waited : 0) != WAIT_TIMEOUT) {
      continue;
    }
    running.push_back({entry.id, entry.origin});
  }
  return running;
}

const char* PluginThreadOrigin() {
  Locked lock;
  const ThreadEntry* entry = Find(GetCurrentThreadId());
  if (entry == nullptr || entry->host) return nullptr;
  std::memcpy(gOrigin, entry->origin, sizeof entry->origin);
  return gOrigin;
}

bool PluginThreadOutlivedItsCall() {
  Locked lock;
  const ThreadEntry* entry = Find(GetCurrentThreadId());
  return entry != nullptr && !entry->host && entry->duringCall &&
         (gInCall == 0 || gSerial != entry->serial);
}

void FreezePluginThreads(std::vector<HANDLE>* frozen) {
  frozen->clear();
  frozen->reserve(static_cast<size_t>(gThreadCount));
  const LONG count = gThreadCount;
  const DWORD self = GetCurrentThreadId();
  for (LONG i = 0; i < count; ++i) {
    ThreadEntry& entry = gThreads[i];
    if (entry.id == self || !Running(entry)) continue;
    if (SuspendThread(entry.handle) == static_cast<DWORD>(-1)) continue;
    // Asking for its registers waits until it has stopped.
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    GetThreadContext(entry.handle, &context);
    frozen->push_back(entry.handle);
  }
}

void ThawPluginThreads(const std::vector<HANDLE>& frozen) {
  for (HANDLE thread : frozen) ResumeThread(thread);
}

bool PluginThreadsRun() {
  const LONG count = gThreadCount;
  const DWORD self = GetCurrentThreadId();
  for (LONG i = 0; i < count; ++i) {
    const ThreadEntry& entry = gThreads[i];
    if (entry.id != self && (entry.duringCall || entry.known) && Running(entry)) {
      return true;
    }
  }
  return false;
}

void RouteThreadCreation(HMODULE module, const PluginFile* file) {
  const ImportRoute routes[] = {
      {"CreateThread", reinterpret_cast<void*>(&HostCreateThread), &gCreateThread},
      {"_beginthreadex", reinterpret_cast<void*>(&HostBeginThreadEx), &gBeginThreadEx},
      {"_beginthread", reinterpret_cast<void*>(&HostBeginThread), &gBeginThread},
  };
  RouteImports(module, file, routes, sizeof routes / sizeof routes[0]);
}

}  // namespace cvhost

// The host's image gets the system's thread notices too, through this callback.
extern "C" {
__attribute__((section(".CRT$XLF"), used)) PIMAGE_TLS_CALLBACK gPluginThreadNotice =
    &cvhost::OnThreadNotice;
}
