// A stand-in for the database host's side of the plug-in interface: it loads a plug-in, lays
// out the call block byte for byte, lends the memory routines over relocatable handles, and
// can inject the faults a real host may show (moved blocks, failed resizes) or that a faulty
// plug-in would hit (guard pages behind every handle, stale blocks made inaccessible).
//
// Its other jobs have files of their own: fault_report (what is said when the plug-in faults),
// plugin_file (what a plug-in file's headers and resources say), plugin_imports (the clock and
// the routines that end a process, which the host routes to its own) and entry_call (how the
// entry point is called, and what it must leave as it was).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entry_call.h"
#include "plugin_imports.h"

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

// Exit code of a process whose plug-in faulted: touched memory it must not, passed a bad
// handle, broke the calling convention, ended the process or did not return in time.
constexpr int kExitPluginFault = 7;

using HostHandle = char**;

enum class Routine { ResizeHandle, HandleSize, MemoryError, ReadTicks, Sleep };

struct HostEvent {
  Routine routine;
  int handle;          // handle number, or 0 where the routine takes none
  uint32_t argument;   // new size, or milliseconds for Sleep
  uint32_t answer;     // what the routine answered (memoryError: the 16-bit code)
  bool moved = false;  // the routine moved the handle's data
};

class EmulatedHost {
 public:
  EmulatedHost();
  ~EmulatedHost();
  EmulatedHost(const EmulatedHost&) = delete;
  EmulatedHost& operator=(const EmulatedHost&) = delete;

  // Loads the plug-in and finds CVExternCallProc. On failure error says why: what the file's
  // headers show (not found, a folder, not a Windows program file, another processor's, an
  // executable), or else the system's own text; or which decorated name it exports instead.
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
  // Frees every handle and what its moves left behind; handle numbers start again at 1.
  void ReleaseHandles();

  // Fault injection. Any host routine may move a handle's data; these make it happen on every
  // resize, and on every size query.
  void SetMoveOnResize(bool move) { moveOnResize_ = move; }
  void SetMoveOnSizeQuery(bool move) { moveOnSizeQuery_ = move; }
  void FailNextResize(int16_t code) { failNextResize_ = true, failCode_ = code; }
  // Every resize from now on fails with code; 0 lets them work again.
  void FailEveryResize(int16_t code) { failEveryResize_ = code; }
  // The bytes a resize adds to a handle: zeros, or else noise from this seed, GrownByte(i) at
  // offset i of the data; inverted, every one of them the complement of the plain noise's.
  void FillGrownBytes(uint64_t noiseSeed, bool inverted = false) {
    fillSeed_ = noiseSeed, fillInverted_ = inverted;
  }
  uint8_t GrownByte(size_t offset) const;
  // Routes the plug-in's imports of GetTickCount and Sleep; false when it imports neither.
  bool SetClock(ClockMode mode, const FakeClockSettings& fake = FakeClockSettings());
  bool SetClock(ClockMode mode, uint32_t fakeStartTicks, uint32_t lateWakeMs = 0) {
    return SetClock(mode, FakeClockSettings{fakeStartTicks, lateWakeMs, 0});
  }
  uint32_t FakeTicks() const { return cvhost::FakeTicks(); }

  // The call block. PrepareBlock fills every byte with noise (never a zero byte, so that a
  // field read wider than it is never looks right by chance), then the fields the host defines
  // for this call kind; the bytes can be changed further before Call.
  void PrepareBlock(uint8_t callKind, uint64_t noiseSeed = 0x9E3779B97F4A7C15ull);
  uint8_t* Block() { return block_; }
  // Gives the next call a block at a new address; the old one becomes inaccessible.
  void RenewBlock();
  // Calls the entry point with the block; answers what the call left in the registers that
  // the calling convention says it must keep.
  EntryRegisters Call();

  int32_t Init(int16_t hostVersion);
  void CallExternal(uint32_t functionIndex, HostHandle parameter, HostHandle result);

  const std::vector<HostEvent>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  void Record(const HostEvent& event) { log_.push_back(event); }
  static std::string Describe(const HostEvent& event);

  // The call under way, for the fault reports: whether there is one, and where an address
  // lies among the host's memory ("past the end of handle #2, whose size is 3", ...).
  bool InCall() const { return inCall_; }
  uint8_t CallKind() const { return callKind_; }
  uint32_t CallIndex() const { return callIndex_; }
  std::string DescribeCall() const;
  bool Classify(uintptr_t address, std::string* where) const;

  // The host whose call is under way, if any: the routines the plug-in calls carry no context.
  static EmulatedHost* Active();

 private:
  struct Region;
  struct HandleRecord;
  friend struct HostRoutines;

  HandleRecord* Find(HostHandle handle) const;
  void Resize(HandleRecord& record, uint32_t newSize);
  // Places the data anew at newSize bytes (kept as far as it fits); the old place becomes
  // inaccessible. False when the host has no memory for it.
  bool Move(HandleRecord& record, uint32_t newSize, const char* movedBy);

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
  int16_t failEveryResize_ = 0;
  uint64_t fillSeed_ = 0;
  bool fillInverted_ = false;
  int16_t lastError_ = 0;
  std::vector<HostEvent> log_;
  // The call under way: its kind and function index, while the plug-in runs.
  bool inCall_ = false;
  uint8_t callKind_ = 0;
  uint32_t callIndex_ = 0;
};

}  // namespace cvhost
