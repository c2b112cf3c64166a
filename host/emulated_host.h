// A stand-in for the database host's side of the plug-in interface: it loads a plug-in, lays
// out the call block byte for byte, lends the memory routines over relocatable handles, and
// can inject the faults a real host may show (moved blocks, failed resizes) or that a faulty
// plug-in would hit (guard pages behind every handle, stale blocks made inaccessible).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cvhost {

// The call block as the host lays it out: byte offsets, little-endian. The host's block ends
// right after memoryError, against an inaccessible page.
constexpr size_t kBlockSize = 72;
constexpr size_t kOffsetInterfaceVersion = 0;
constexpr size_t kOffsetCallKind = 9;
constexpr size_t kOffsetFunctionIndex = 12;
constexpr size_t kOffsetParameter = 16;
constexpr size_t kOffsetResult = 24;
constexpr size_t kOffsetResizeHandle = 36;
constexpr size_t kOffsetHandleSize = 40;
constexpr size_t kOffsetMemoryError = 68;

constexpr uint8_t kCallInit = 0;
constexpr uint8_t kCallExternal = 3;

// The host's interface version that cvhost announces unless told otherwise.
constexpr int16_t kHostInterfaceVersion = 4;
// The code a real host gives when it runs out of memory.
constexpr int16_t kMemFullError = -108;

// Exit code of a process whose plug-in touched memory it must not, or passed a bad handle.
constexpr int kExitPluginFault = 7;

using HostHandle = char**;
using EntryPoint = void(__stdcall*)(uint8_t* block);

enum class Routine { ResizeHandle, HandleSize, MemoryError, ReadTicks, Sleep };

struct HostEvent {
  Routine routine;
  int handle;          // handle number, or 0 where the routine takes none
  uint32_t argument;   // new size, or milliseconds for Sleep
  uint32_t answer;     // what the routine answered (memoryError: the 16-bit code)
  bool moved = false;  // the routine moved the handle's data
};

enum class ClockMode {
  System,   // the plug-in's GetTickCount and Sleep are the system's (the default)
  Watched,  // the system's, but every call is logged
  Fake,     // logged; Sleep returns at once and advances a counter that GetTickCount answers
};

class EmulatedHost {
 public:
  EmulatedHost();
  ~EmulatedHost();
  EmulatedHost(const EmulatedHost&) = delete;
  EmulatedHost& operator=(const EmulatedHost&) = delete;

  // Loads the plug-in and finds CVExternCallProc. On failure error says why: what the file's
  // headers show (not found, a folder, not a Windows program file, 64-bit, an executable), or
  // else the system's own text.
  enum class LoadResult { Loaded, CannotLoad, NoEntry };
  LoadResult Load(const std::string& path, std::string* error);
  HMODULE module() const { return module_; }
  // Calls entry instead of a loaded plug-in's CVExternCallProc: for the host's own tests, whose
  // stand-in plug-ins live in the test itself.
  void UseEntryPoint(EntryPoint entry) { entry_ = entry; }

  // Handles. Each one's data ends right before an inaccessible page, so that any access past its
  // size faults; a resize that changes the size always places the data anew. A handle holds at
  // most kMaxHandleSize bytes, as a real host's blocks do.
  static constexpr size_t kMaxHandleSize = 64u << 20;
  HostHandle NewHandle(std::string_view bytes);
  // A handle whose every dereference faults: for parameters that must not be touched.
  HostHandle NewPoisonedHandle();
  // Makes handleSize answer more than the data holds: a plug-in that reads as far as the
  // answer says then runs into the guard page.
  void OverstateSize(HostHandle handle, uint32_t reportedSize);
  std::string Contents(HostHandle handle) const;
  uint32_t Size(HostHandle handle) const;
  int Number(HostHandle handle) const;

  // Fault injection. Any host routine may move a handle's data; these make it happen on every
  // resize, and on every size query.
  void SetMoveOnResize(bool move) { moveOnResize_ = move; }
  void SetMoveOnSizeQuery(bool move) { moveOnSizeQuery_ = move; }
  void FailNextResize(int16_t code) { failNextResize_ = true, failCode_ = code; }
  // Routes the plug-in's imports of GetTickCount and Sleep; false when it imports neither.
  // The fake clock starts at fakeStartTicks, and each of its sleeps ends lateWakeMs after its
  // time, as sleeps do on a busy machine.
  bool SetClock(ClockMode mode, uint32_t fakeStartTicks = 0, uint32_t lateWakeMs = 0);
  uint32_t FakeTicks() const;

  // The call block. PrepareBlock fills every byte with noise (never a zero byte, so that a
  // field read wider than it is never looks right by chance), then the fields the host defines
  // for this call kind; the bytes can be changed further before Call.
  void PrepareBlock(uint8_t callKind, uint64_t noiseSeed = 0x9E3779B97F4A7C15ull);
  uint8_t* Block() { return block_; }
  // Gives the next call a block at a new address; the old one becomes inaccessible.
  void RenewBlock();
  void Call();

  int32_t Init(int16_t hostVersion);
  void CallExternal(uint32_t functionIndex, HostHandle parameter, HostHandle result);

  const std::vector<HostEvent>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  static std::string Describe(const HostEvent& event);

 private:
  struct Region;
  struct HandleRecord;
  friend struct HostRoutines;

  HandleRecord* Find(HostHandle handle) const;
  std::string DescribeCall() const;
  void Resize(HandleRecord& record, uint32_t newSize);
  // Places the data anew at newSize bytes (kept as far as it fits); the old place becomes
  // inaccessible. False when the host has no memory for it.
  bool Move(HandleRecord& record, uint32_t newSize, const char* movedBy);
  bool Classify(uintptr_t address, std::string* where) const;
  static LONG CALLBACK OnException(EXCEPTION_POINTERS* info);
  static LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info);

  HMODULE module_ = nullptr;
  EntryPoint entry_ = nullptr;
  uint8_t* block_ = nullptr;
  std::vector<std::unique_ptr<Region>> blockRegions_;
  std::vector<std::unique_ptr<HandleRecord>> handles_;
  std::vector<std::unique_ptr<Region>> poisoned_;
  bool moveOnResize_ = false;
  bool moveOnSizeQuery_ = false;
  bool failNextResize_ = false;
  int16_t failCode_ = 0;
  int16_t lastError_ = 0;
  std::vector<HostEvent> log_;
  void* exceptionHandler_ = nullptr;
  LPTOP_LEVEL_EXCEPTION_FILTER previousFilter_ = nullptr;
  // The call under way: its kind and function index, while the plug-in runs.
  bool inCall_ = false;
  uint8_t callKind_ = 0;
  uint32_t callIndex_ = 0;
};

// The texts and facts a host reads from a plug-in file without calling it.
std::string LoadResourceString(HMODULE module, unsigned id);
std::vector<std::string> FunctionNames(HMODULE module);
std::string ExportModuleName(HMODULE module);
std::string FileVersionText(const std::string& path);
// The system's text for an error code, with %1 filled in with insert where the text has it.
std::string SystemErrorText(DWORD code, const std::string& insert = std::string());
// Why the file at path cannot be a plug-in, as its headers show before anything loads it;
// empty when nothing in them stands in the way.
std::string PluginFileProblem(const std::string& path);

}  // namespace cvhost
