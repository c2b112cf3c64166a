#include "emulation/tls_callbacks.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "emulation/fault_location.h"
#include "emulation/fault_report.h"

namespace cvhost {

namespace {

// The system's notice of a DLL that it has mapped or unmapped (LdrRegisterDllNotification).
struct CountedText {
  USHORT length;  // in bytes
  USHORT capacity;
  PWSTR buffer;
};
struct DllNotice {
  ULONG flags;
  const CountedText* fullName;
  const CountedText* baseName;
  void* base;
  ULONG sizeOfImage;
};
using NoticeRoutine = VOID(CALLBACK*)(ULONG reason, const DllNotice* notice, PVOID context);
using RegisterRoutine = LONG(NTAPI*)(ULONG flags, NoticeRoutine routine, PVOID context,
                                     PVOID* cookie);
constexpr ULONG kNoticeMapped = 1, kNoticeUnmapped = 2;

// The field of a TLS directory that gives the address of its list of callbacks.
constexpr uint32_t kCallbackListField = 12;
// Entries of a list that the walk reads at most: the file's reader's bound.
constexpr uint32_t kMostCallbacks = 1u << 16;

// What the file says of the plug-in awaited: its path, its image's size, where its TLS
// directory and its list of callbacks lie.
std::string gPath;
uint32_t gSizeOfImage = 0;
uint32_t gDirectory = 0;
uint32_t gListOffset = 0;
volatile LONG gAwaited = 0;
// The plug-in's image once its callbacks are taken over, and its list's address as its
// directory gave it. The system calls the notices and the callbacks under its loader's lock, one
// at a time.
uintptr_t gBase = 0;
uintptr_t gList = 0;

volatile LONG gFaulted = 0;
char gFault[2048];

// A frame of the host's on the thread's chain of exception handlers, below the callbacks' own.
struct Guard {
  Guard* next;
  void* handler;
  void* jump[5];       // where the host's frame goes on, for __builtin_longjmp
  uintptr_t callback;  // the one called, 0 while the list is read
  DWORD reason;
  bool noted;  // the call note was changed, and is put back from note
  char note[1024];
};

const char* NoticeWords(DWORD reason) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return "for the load (DLL_PROCESS_ATTACH), before DllMain";
    case DLL_PROCESS_DETACH:
      return "for the unload (DLL_PROCESS_DETACH)";
    case DLL_THREAD_ATTACH:
      return "as a thread began (DLL_THREAD_ATTACH)";
    case DLL_THREAD_DETACH:
      return "as a thread ended (DLL_THREAD_DETACH)";
    default:
      return "for a notice that the system does not define";
  }
}

// Writes down the first fault of a callback.
void NoteFault(const Guard& guard, EXCEPTION_RECORD* record, CONTEXT* context) {
  if (InterlockedCompareExchange(&gFaulted, 1, 0) != 0) return;
  EXCEPTION_POINTERS info = {record, context};
  char what[96];
  if (guard.callback != 0) {
    std::snprintf(what, sizeof what, "its TLS callback at offset 0x%lx",
                  static_cast<unsigned long>(guard.callback - gBase));
  } else {
    std::snprintf(what, sizeof what, "the list of its TLS callbacks at offset 0x%lx",
                  static_cast<unsigned long>(gList - gBase));
  }
  const std::string text =
      std::string(what) + " met " + DescribeException(info, reinterpret_cast<HMODULE>(gBase)) +
      (guard.callback != 0 ? ", when the loader called it " : ", when the loader read it ") +
      NoticeWords(guard.reason);
  const size_t length = text.size() < sizeof gFault - 1 ? text.size() : sizeof gFault - 1;
  std::memcpy(gFault, text.data(), length);
  gFault[length] = '\0';
}

// Reached by an exception that the callbacks left unhandled: their handlers lie above this one.
// The exception is written down, the callback's frames are unwound (their handlers see the
// unwind, as under any handler that takes an exception), and the host's frame goes on.
EXCEPTION_DISPOSITION __cdecl OnCallbackException(EXCEPTION_RECORD* record, void* frame,
                                                  CONTEXT* context, void*) {
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) {
    return ExceptionContinueSearch;
  }
  Guard* guard = static_cast<Guard*>(frame);
  NoteFault(*guard, record, context);
  RtlUnwind(frame, nullptr, record, nullptr);
  __builtin_longjmp(guard->jump, 1);
}

Guard* ChainHead() {
  Guard* head;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

void SetChainHead(Guard* head) { asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

// Calls the plug-in's callbacks in the order of its list, as a loader walks it, up to its zero.
__attribute__((noinline)) void WalkTheList(Guard* guard, PVOID module, DWORD reason,
                                           PVOID reserved) {
  const auto* list = reinterpret_cast<const volatile uintptr_t*>(gList);
  for (uint32_t i = 0; i < kMostCallbacks; ++i) {
    guard->callback = 0;
    const uintptr_t callback = list[i];
    if (callback == 0) return;
    guard->callback = callback;
    // For a report of what ends the process in the callback (a stack overflow, a hang, an
    // exit): the callback, not DllMain, while the system loads or unloads the plug-in.
    guard->noted = reason == DLL_PROCESS_ATTACH || reason == DLL_PROCESS_DETACH;
    if (guard->noted) {
      std::snprintf(guard->note, sizeof guard->note, "%s", CurrentCallNote());
      char words[128];
      std::snprintf(words, sizeof words,
                    "while the system %s the plug-in (in its TLS callback at offset 0x%lx)",
                    reason == DLL_PROCESS_ATTACH ? "loaded" : "unloaded",
                    static_cast<unsigned long>(callback - gBase));
      SetCallNote(words);
    }
    reinterpret_cast<PIMAGE_TLS_CALLBACK>(callback)(module, reason, reserved);
    if (guard->noted) SetCallNote(guard->note);
    guard->noted = false;
  }
}

// The one callback in the host's list, which the loader calls in the plug-in's list's place.
void NTAPI RunTheCallbacks(PVOID module, DWORD reason, PVOID reserved) {
  Guard guard = {};
  guard.handler = reinterpret_cast<void*>(&OnCallbackException);
  guard.reason = reason;
  guard.next = ChainHead();
  if (__builtin_setjmp(guard.jump) == 0) {
    SetChainHead(&guard);
    WalkTheList(&guard, module, reason, reserved);
    SetChainHead(guard.next);
    return;
  }
  // The unwind left the host's frame at the chain's head.
  SetChainHead(guard.next);
  if (guard.noted) SetCallNote(guard.note);
}

// The list that the mapped directory gives the loader instead of the plug-in's.
const uintptr_t gHostList[2] = {reinterpret_cast<uintptr_t>(&RunTheCallbacks), 0};

// Whether the loader's full name of a DLL is the awaited path, as the system compares names.
bool IsAwaitedPath(const CountedText& name) {
  if (name.buffer == nullptr || name.length == 0) return false;
  const int characters = name.length / 2;
  const int bytes =
      WideCharToMultiByte(CP_ACP, 0, name.buffer, characters, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0 || static_cast<size_t>(bytes) != gPath.size()) return false;
  std::string text(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, name.buffer, characters, text.data(), bytes, nullptr, nullptr);
  return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, text.data(), bytes, gPath.data(),
                        bytes) == CSTR_EQUAL;
}

// Points the mapped TLS directory at the host's list, keeping the address of the plug-in's. The
// directory lies in the image's read-only data, as a rule: each page of the field is made
// writable for the write, and nothing is changed unless every one could be.
void TakeOver(uintptr_t base, ULONG sizeOfImage) {
  if (sizeOfImage != gSizeOfImage || gDirectory == 0) return;
  constexpr uintptr_t kPage = 4096;
  const uintptr_t field = base + gDirectory + kCallbackListField;
  const uintptr_t end = field + sizeof(uintptr_t);
  struct Page {
    uintptr_t at;
    DWORD protection;
  };
  Page pages[2];
  int made = 0;
  bool writable = true;
  for (uintptr_t page = field & ~(kPage - 1); page < end && writable; page += kPage) {
    MEMORY_BASIC_INFORMATION region = {};
    writable =
        VirtualQuery(reinterpret_cast<void*>(page), &region, sizeof region) == sizeof region &&
        region.State == MEM_COMMIT;
    const bool code = (region.Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                                         PAGE_EXECUTE_WRITECOPY)) != 0;
    DWORD old = 0;
    writable = writable && VirtualProtect(reinterpret_cast<void*>(page), kPage,
                                          code ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE, &old);
    if (writable) pages[made++] = {page, old};
  }
  uintptr_t list = 0;
  if (writable) std::memcpy(&list, reinterpret_cast<void*>(field), sizeof list);
  // The file's list, relocated with the image: a directory that the loader has yet to relocate
  // would have the host's address relocated too, and is left to the loader.
  if (writable && list == base + gListOffset) {
    const uintptr_t ours = reinterpret_cast<uintptr_t>(gHostList);
    std::memcpy(reinterpret_cast<void*>(field), &ours, sizeof ours);
    gList = list;
    gBase = base;
  }
  for (int i = 0; i < made; ++i) {
    DWORD old = 0;
    VirtualProtect(reinterpret_cast<void*>(pages[i].at), kPage, pages[i].protection, &old);
  }
}

VOID CALLBACK OnDllNotice(ULONG reason, const DllNotice* notice, PVOID) {
  if (notice == nullptr) return;
  const auto base = reinterpret_cast<uintptr_t>(notice->base);
  if (reason == kNoticeUnmapped && base == gBase && gBase != 0) {
    gBase = 0;
    gList = 0;
    return;
  }
  if (reason != kNoticeMapped || gAwaited == 0 || notice->fullName == nullptr ||
      !IsAwaitedPath(*notice->fullName)) {
    return;
  }
  InterlockedExchange(&gAwaited, 0);
  TakeOver(base, notice->sizeOfImage);
}

// Asks the system for its notices, once for the process; false when it gives none.
bool AskForNotices() {
  static bool asked = false, given = false;
  if (asked) return given;
  asked = true;
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const auto registerRoutine = reinterpret_cast<RegisterRoutine>(reinterpret_cast<void*>(
      ntdll != nullptr ? GetProcAddress(ntdll, "LdrRegisterDllNotification") : nullptr));
  PVOID cookie = nullptr;
  given = registerRoutine != nullptr && registerRoutine(0, &OnDllNotice, nullptr, &cookie) >= 0;
  return given;
}

}  // namespace

void TakeOverTlsCallbacks(const std::string& path, const PluginFile& file) {
  InterlockedExchange(&gFaulted, 0);
  gFault[0] = '\0';
  if (file.TlsCallbacks().empty() || !AskForNotices()) return;
  gPath = path;
  gSizeOfImage = file.SizeOfImage();
  gDirectory = file.TlsDirectory();
  gListOffset = file.TlsCallbackList();
  InterlockedExchange(&gAwaited, 1);
}

std::string TlsCallbackFault() { return gFaulted != 0 ? std::string(gFault) : std::string(); }

bool InTlsCallback() {
  // The host's frame on this thread's chain, which lies on its stack; a chain that the plug-in
  // broke is followed no further than the stack and a bound.
  const uintptr_t base = ThreadBlockField(4), limit = ThreadBlockField(8);
  const Guard* frame = ChainHead();
  for (int i = 0; i < 4096; ++i) {
    // A frame of the system's or the plug-in's is a pointer to the next and its handler.
    const auto at = reinterpret_cast<uintptr_t>(frame);
    if (at < limit || at + 2 * sizeof(void*) > base || (at & 3) != 0) return false;
    if (frame->handler == reinterpret_cast<void*>(&OnCallbackException)) return true;
    frame = frame->next;
  }
  return false;
}

}  // namespace cvhost
