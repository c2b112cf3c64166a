#include "emulation/plugin_threads.h"

#include <algorithm>
#include <cstring>

#include "emulation/import_slots.h"

namespace cvhost {

namespace {

// The threads the table holds at once: those that may run, and those that have ended since the
// host last forgot the ended ones, which it does from so many entries in use on. A thread that
// runs holds its stack's reserve (a mebibyte unless its creator asks for less) of the 2 GiB of
// address space: no plug-in runs as many at once.
constexpr LONG kMaxThreads = 1024;
constexpr LONG kForgetFrom = 64;
// The words of the last calls, for the threads they started.
constexpr LONG kRememberedCalls = 128;
constexpr size_t kWordsLength = 1024;

struct ThreadEntry {
  volatile LONG used;  // set last when the entry is written, so that a reader sees it whole
  DWORD id;
  HANDLE handle;  // the host's own handle, so that an id handed out again is never mistaken
  uint32_t seen;  // how many threads were seen before it (ThreadMark's answer just before)
  LONG serial;    // the call it started in (known) or was first seen in; 0 for none
  bool known;     // started through a routine the host routes: the serial is certain
  bool duringCall;
  bool attached;  // its thread notice has come
  bool host;      // the host's own thread
  // Its handle said so: the thread runs no more, and nothing needs to ask again. Written and
  // read by the host's thread alone.
  bool ended;
  char origin[kWordsLength + 32];  // where it started, in words, as it was known then
};

// The table. Any thread adds an entry, with the lock held; only the host's own thread takes
// one out, so that it reads the table without the lock: an entry it sees in use stays so.
ThreadEntry gThreads[kMaxThreads];
volatile LONG gSlots = 0;  // the entries ever used lie below
LONG gFree[kMaxThreads];   // the entries taken out, to use again
LONG gFreeCount = 0;
volatile LONG gInUse = 0;
LONG gForgetAt = kForgetFrom;
HANDLE gDeadHandles[kMaxThreads];  // those of the threads forgotten, still to be closed
LONG gDeadCount = 0;
volatile LONG gSeen = 0;
volatile LONG gLock = 0;
volatile LONG gWatching = 0;
volatile DWORD gHostThread = 0;
char gCallWords[kRememberedCalls][kWordsLength];
// The first call gets serial 1, which leaves 0 free to mean no call.
volatile LONG gSerial = 0;
volatile LONG gInCall = 0;
char gOrigin[kWordsLength + 32];

// A spin lock that yields its time slice while it waits. It is not recursive: a thread that takes
// it twice waits for itself forever, which is why Find and Add expect the caller to hold it.
class Locked {
 public:
  Locked() {
    while (InterlockedCompareExchange(&gLock, 1, 0) != 0) Sleep(0);
  }
  ~Locked() { InterlockedExchange(&gLock, 0); }
};

// Duplicating also turns the pseudo-handle of GetCurrentThread, which means whichever thread uses
// it, into a real one. The rights cover waiting, suspending and reading registers. On failure the
// answer is null, which Running treats as not running.
HANDLE OwnHandle(HANDLE thread) {
  HANDLE own = nullptr;
  DuplicateHandle(
      GetCurrentProcess(), thread, GetCurrentProcess(), &own,
      SYNCHRONIZE | THREAD_QUERY_INFORMATION | THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE,
      0);
  return own;
}

// Whether the entry is in use, and then written whole: its fields are read after the flag.
bool InUse(const ThreadEntry& entry) {
  const bool used = entry.used != 0;
  MemoryBarrier();
  return used;
}

// The most recent entry for id; null when there is none. Called with the lock held. An entry
// whose handle is open is the one entry of its id in use: the system hands a thread's id out
// again only once every handle to the thread is closed, and the host closes its own only once
// it has forgotten the entry.
ThreadEntry* Find(DWORD id) {
  ThreadEntry* found = nullptr;
  for (LONG i = 0; i < gSlots; ++i) {
    ThreadEntry& entry = gThreads[i];
    if (InUse(entry) && entry.id == id && (found == nullptr || entry.seen > found->seen)) {
      found = &entry;
    }
  }
  return found;
}

void Origin(ThreadEntry& entry);

// Called with the lock held; null when the table is full.
ThreadEntry* Add(DWORD id, HANDLE handle, bool known) {
  LONG slot;
  if (gFreeCount > 0) {
    slot = gFree[--gFreeCount];
  } else if (gSlots < kMaxThreads) {
    slot = gSlots;
  } else {
    return nullptr;
  }
  ThreadEntry& entry = gThreads[slot];
  entry.id = id;
  entry.handle = OwnHandle(handle);
  entry.seen = static_cast<uint32_t>(gSeen);
  entry.serial = gInCall ? gSerial : 0;
  entry.known = known;
  entry.duringCall = gInCall != 0;
  entry.attached = false;
  entry.host = false;
  entry.ended = false;
  Origin(entry);
  InterlockedExchange(&entry.used, 1);
  if (slot == gSlots) InterlockedIncrement(&gSlots);
  ++gInUse;
  InterlockedIncrement(&gSeen);
  return &entry;
}

bool Running(const ThreadEntry& entry) {
  return entry.handle != nullptr && WaitForSingleObject(entry.handle, 0) == WAIT_TIMEOUT;
}

// The host's thread alone: marks the entries of the batch whose threads have ended (all of them
// with one question to the system when they all have) and answers whether any may still run.
bool AnyRuns(ThreadEntry* const* batch, DWORD count) {
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) handles[i] = batch[i]->handle;
  if (WaitForMultipleObjects(count, handles, TRUE, 0) == WAIT_OBJECT_0) {
    for (DWORD i = 0; i < count; ++i) batch[i]->ended = true;
    return false;
  }
  bool runs = false;
  for (DWORD i = 0; i < count; ++i) {
    batch[i]->ended = !Running(*batch[i]);
    runs = runs || !batch[i]->ended;
  }
  return runs;
}

// The host's thread alone: calls visit(entry) for every entry in use that wanted(entry) takes
// and whose thread may still run, in batches of as many handles as one wait takes, until visit
// answers false; answers whether it did.
template <typename Wanted, typename Visit>
bool VisitRunning(Wanted wanted, Visit visit) {
  ThreadEntry* batch[MAXIMUM_WAIT_OBJECTS];
  DWORD count = 0;
  const LONG slots = gSlots;
  for (LONG i = 0; i <= slots; ++i) {
    if (i < slots) {
      ThreadEntry& entry = gThreads[i];
      if (!InUse(entry) || entry.ended || entry.handle == nullptr || !wanted(entry)) continue;
      batch[count++] = &entry;
      if (count < MAXIMUM_WAIT_OBJECTS) continue;
    }
    if (count > 0 && AnyRuns(batch, count)) {
      for (DWORD n = 0; n < count; ++n) {
        if (!batch[n]->ended && !visit(*batch[n])) return true;
      }
    }
    count = 0;
  }
  return false;
}

// The host's thread alone: takes the entries of threads that have ended out of the table. An
// ended thread runs no code again, and nothing the host asks of the table (where a thread that
// runs started, whether any still runs) needs it. Their handles are closed together once so
// many wait that no more would fit.
void ForgetEndedThreads() {
  VisitRunning([](const ThreadEntry&) { return true; }, [](const ThreadEntry&) { return true; });
  if (gDeadCount + gSlots > kMaxThreads) {
    for (LONG n = 0; n < gDeadCount; ++n) CloseHandle(gDeadHandles[n]);
    gDeadCount = 0;
  }
  Locked lock;
  for (LONG i = 0; i < gSlots; ++i) {
    ThreadEntry& entry = gThreads[i];
    if (!InUse(entry) || !entry.ended) continue;
    InterlockedExchange(&entry.used, 0);
    gDeadHandles[gDeadCount++] = entry.handle;
    gFree[gFreeCount++] = i;
    --gInUse;
  }
  // Asked again once those left have doubled in number, so that threads that go on running
  // are not asked after at every call.
  gForgetAt = gInUse * 2 > kForgetFrom ? gInUse * 2 : kForgetFrom;
}

// On the host's thread, before an entry is added: the ended threads forgotten when enough
// entries are in use.
void ForgetWhenDue() {
  if (GetCurrentThreadId() == gHostThread && gInUse >= gForgetAt) ForgetEndedThreads();
}

// Cuts text that does not fit and ends it with a zero in every case; length carries over, so calls
// can follow one another.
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
  // The words sit in a ring of 128 slots. Call 130 writes slot 2, where the words of call 2 were;
  // 130 - 2 is not below 128, so a thread of call 2 gets "during an earlier call" instead of the
  // wrong words.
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

void (*gReportTableFull)(const std::string& words) = nullptr;

// A thread that the table has no room for: the host cannot judge the plug-in's threads then.
void TableFull() {
  if (gReportTableFull == nullptr) return;
  gReportTableFull("the plug-in had " + std::to_string(kMaxThreads) +
                   " threads at once that the host follows (those that run, and those that "
                   "ended since the host last looked, before the call under way), and the host "
                   "follows no more");
}

// Seen by the new thread itself, before its own routine runs.
void NTAPI OnThreadNotice(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_ATTACH || gWatching == 0) return;
  {
    Locked lock;
    const DWORD id = GetCurrentThreadId();
    ThreadEntry* entry = Find(id);
    // Started through the host's routines, and recorded there before it ran: with its handle
    // open, the entry's id is this thread's alone.
    if (entry != nullptr && !entry->attached && entry->handle != nullptr) {
      entry->attached = true;
      return;
    }
    entry = Add(id, GetCurrentThread(), false);
    if (entry != nullptr) {
      entry->attached = true;
      return;
    }
  }
  TableFull();
}

// Recorded where the plug-in starts a thread, while the thread waits to begin.
void Started(HANDLE thread, DWORD id) {
  ForgetWhenDue();
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      Locked lock;
      if (Add(id, thread, true) != nullptr) return;
    }
    // Full: on the host's thread, the ended ones make room.
    if (GetCurrentThreadId() != gHostThread) break;
    ForgetEndedThreads();
  }
  TableFull();
}

using CreateThreadRoutine = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                            LPVOID, DWORD, LPDWORD);
using BeginThreadExRoutine = uintptr_t(__cdecl*)(void*, unsigned, unsigned(__stdcall*)(void*),
                                                 void*, unsigned, unsigned*);
using BeginThreadRoutine = uintptr_t(__cdecl*)(void(__cdecl*)(void*), unsigned, void*);
void* gCreateThread = nullptr;
void* gBeginThreadEx = nullptr;
void* gBeginThread = nullptr;

// The thread is always created suspended, so that its entry exists before its notice arrives;
// otherwise the notice would add a second one. It is then resumed, unless the plug-in itself asked
// for a suspended thread and will resume it.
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
  // Copied and freed before the plug-in's routine runs, since that routine may end the thread
  // without returning here.
  const BeginThreadStart start = *static_cast<BeginThreadStart*>(context);
  delete static_cast<BeginThreadStart*>(context);
  {
    Locked lock;
    ThreadEntry* entry = Find(GetCurrentThreadId());
    if (entry != nullptr) {
      // The notice recorded the call under way when the thread first ran. If it was started in
      // call 7 but first ran in call 8, this puts 7 back and rewrites the words.
      entry->serial = start.serial;
      entry->duringCall = start.duringCall;
      entry->known = true;
      Origin(*entry);
    }
  }
  start.start(start.argument);
}

uintptr_t __cdecl HostBeginThread(void(__cdecl* start)(void*), unsigned stack, void* argument) {
  // The serial is taken here, on the starting thread. The trampoline owns the context from then
  // on; if no thread was made, it never runs and the context is deleted below.
  auto* context = new BeginThreadStart{start, argument, gInCall ? gSerial : 0, gInCall != 0};
  const uintptr_t thread =
      reinterpret_cast<BeginThreadRoutine>(gBeginThread)(&BeginThreadTrampoline, stack, context);
  if (thread == static_cast<uintptr_t>(-1)) delete context;
  return thread;
}

}  // namespace

void ReportFullThreadTable(void (*report)(const std::string& words)) { gReportTableFull = report; }

void WatchPluginThreads() {
  gHostThread = GetCurrentThreadId();
  InterlockedExchange(&gWatching, 1);
}

void HostStartsAThread(HANDLE thread, DWORD id) {
  ForgetWhenDue();
  {
    Locked lock;
    if (ThreadEntry* entry = Add(id, thread, false)) {
      entry->host = true;
      return;
    }
  }
  TableFull();
}

void PluginEntered(std::string_view words) {
  const LONG serial = gSerial + 1;
  char* slot = gCallWords[serial % kRememberedCalls];
  const size_t length = words.size() < kWordsLength - 1 ? words.size() : kWordsLength - 1;
  std::memcpy(slot, words.data(), length);
  slot[length] = '\0';
  InterlockedExchange(&gSerial, serial);
  ForgetWhenDue();
  InterlockedExchange(&gInCall, 1);
}

void PluginLeft() { InterlockedExchange(&gInCall, 0); }

uint32_t ThreadMark() { return static_cast<uint32_t>(gSeen); }

std::vector<PluginThread> ThreadsStillRunning(uint32_t mark, DWORD waitMs) {
  std::vector<std::pair<uint32_t, PluginThread>> running;
  const DWORD start = GetTickCount();
  VisitRunning([mark](const ThreadEntry& entry) { return entry.duringCall && entry.seen >= mark; },
               [&](ThreadEntry& entry) {
                 const DWORD waited = GetTickCount() - start;
                 if (WaitForSingleObject(entry.handle, waited < waitMs ? waitMs - waited : 0) !=
                     WAIT_TIMEOUT) {
                   entry.ended = true;
                 } else {
                   running.push_back({entry.seen, {entry.id, entry.origin}});
                 }
                 return true;
               });
  // In the order they were seen, whatever entries they took.
  std::sort(running.begin(), running.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PluginThread> threads;
  for (auto& [seen, thread] : running) threads.push_back(std::move(thread));
  return threads;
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
  // No heap while they are stopped.
  frozen->reserve(static_cast<size_t>(kMaxThreads));
  const DWORD self = GetCurrentThreadId();
  VisitRunning([self](const ThreadEntry& entry) { return entry.id != self; },
               [frozen](ThreadEntry& entry) {
                 if (SuspendThread(entry.handle) == static_cast<DWORD>(-1)) return true;
                 // Asking for its registers waits until it has stopped.
                 CONTEXT context = {};
                 context.ContextFlags = CONTEXT_CONTROL;
                 GetThreadContext(entry.handle, &context);
                 frozen->push_back(entry.handle);
                 return true;
               });
}

void ThawPluginThreads(const std::vector<HANDLE>& frozen) {
  for (HANDLE thread : frozen) ResumeThread(thread);
}

bool PluginThreadsRun() {
  const DWORD self = GetCurrentThreadId();
  return VisitRunning(
      [self](const ThreadEntry& entry) {
        return entry.id != self && (entry.duringCall || entry.known);
      },
      [](const ThreadEntry&) { return false; });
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
// The linker gathers the .CRT$XL sections in name order into the image's table of TLS callbacks,
// which is how the loader finds this pointer. Nothing refers to it by name, so the used attribute
// keeps it from being dropped.
__attribute__((section(".CRT$XLF"), used)) PIMAGE_TLS_CALLBACK gPluginThreadNotice =
    &cvhost::OnThreadNotice;
}
