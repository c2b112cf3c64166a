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
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulation/entry_call.h"
#include "emulation/exit_codes.h"
#include "emulation/plugin_imports.h"
#include "file/plugin_file.h"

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
  // Ends a host, unless a thread of the plug-in's still runs: the host is then kept, memory
  // and all, so that what the thread touches is still the host's and a fault of its is told as
  // one until the process ends.
  static void End(std::unique_ptr<EmulatedHost> host);
  EmulatedHost(const EmulatedHost&) = delete;
  EmulatedHost& operator=(const EmulatedHost&) = delete;

  // Loads the plug-in and finds CVExternCallProc. On failure error says why: what the file's
  // headers show (not found, a folder, not a Windows program file, another processor's, an
  // executable), or else the system's own text; or which decorated name it exports instead.
  enum class LoadResult { Loaded, CannotLoad, NoEntry };
  LoadResult Load(const std::string& path, std::string* error);
  HMODULE module() const { return module_; }
  // The plug-in's module for a fault at address: module(), or while the plug-in loads, its
  // image if the address lies in it.
  HMODULE ModuleOf(uintptr_t address) const;
  // What the loaded file says, read as data: its strings, names and tables.
  const PluginFile& file() const { return *file_; }
  // Calls entry instead of a loaded plug-in's CVExternCallProc: for the host's own tests, whose
  // stand-in plug-ins live in the test itself.
  void UseEntryPoint(EntryPoint entry) { entry_ = entry; }

  // Handles. Each one's data lies between two inaccessible pages: it ends right before the one
  // after it, so that any access past its size faults, or, with SetDataAfterGuard, starts right
  // after the one before it, so that any access before its start faults. A resize that changes
  // the size always places the data anew. A handle holds at most kMaxHandleSize bytes, as a
  // real host's blocks do. NewHandle answers null when the host has no memory for it.
  static constexpr size_t kMaxHandleSize = 64u << 20;
  HostHandle NewHandle(std::string_view bytes);
  void SetDataAfterGuard(bool after) { dataAfterGuard_ = after; }
  // Whether each call ends with a look at the inaccessible pages around the handles' data, after
  // the block and where released handles lead: one the plug-in made accessible is a fault of
  // the call's. On unless turned off (validate looks in memory-bounds, the check of the
  // bounds, and leaves the system's queries out of its other checks' calls).
  void SetGuardCheck(bool check) { guardCheck_ = check; }
  // A handle whose every dereference faults: for parameters that must not be touched.
  HostHandle NewPoisonedHandle();
  // Makes handleSize answer more than the data holds: a plug-in that reads as far as the
  // answer says then runs into the guard page.
  void OverstateSize(HostHandle handle, uint32_t reportedSize);
  // What a handle holds, where the host put it (whatever the plug-in did to the handle's
  // pointer), its size and number.
  std::string Contents(HostHandle handle) const;
  // Copies the handle's data into to, at most capacity bytes, using no heap; answers how many.
  size_t CopyContents(HostHandle handle, char* to, size_t capacity) const;
  uint32_t Size(HostHandle handle) const;
  int Number(HostHandle handle) const;
  // Ends the handles of a call; handle numbers start again at 1. A released handle leads to an
  // inaccessible page for good. Its data's place is handed out again for the handles of later
  // calls, or with SetEndReleasedData becomes inaccessible too, kept so for as long as the
  // quarantine allows (which costs the system more).
  void ReleaseHandles();
  void SetEndReleasedData(bool end) { endReleasedData_ = end; }
  // The first change the plug-in made to a handle's pointer to its data since the last
  // ClearLog, as the host's routines and this call found it; "" for none.
  std::string ChangedHandlePointer();

  // Every old place of a handle's data, every released handle and every earlier block stays
  // inaccessible, the most recent first, until they hold this much address space together; the
  // oldest is released then, so that no pattern of resizes runs the host out of address space.
  static constexpr size_t kQuarantineBytes = 256u << 20;

  // The host places a handle's data anew on every resize that changes its size, and as these
  // ask, for the first kMovesPerHandle moves of the handle; after that a resize keeps the data
  // in its place as long as it fits there, and size queries move nothing. A plug-in that keeps
  // a pointer it must not shows in the first moves; a correct one that grows its answer a byte
  // at a time to 64 KiB costs the host a thousand new places rather than 65,536.
  static constexpr uint32_t kMovesPerHandle = 1024;

  // Fault injection. Any host routine may move a handle's data; these make it happen on every
  // resize, and on every size query.
  void SetMoveOnResize(bool move) { moveOnResize_ = move; }
  void SetMoveOnSizeQuery(bool move) { moveOnSizeQuery_ = move; }
  void FailNextResize(int16_t code) { failNextResize_ = true, failCode_ = code; }
  // Every resize from now on fails with code; 0 lets them work again.
  void FailEveryResize(int16_t code) { failEveryResize_ = code; }
  // The bytes a resize adds to a handle: zeros, or else noise from this seed, GrownByte(i) at
  // offset i of the data. Each round of a seed puts another byte at every offset than every
  // other round of that seed (up to 256 rounds).
  void FillGrownBytes(uint64_t noiseSeed, unsigned round = 0) {
    fillSeed_ = noiseSeed, fillRound_ = round;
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
  // for this call kind; the bytes can be changed further before Call. The block ends right
  // before an inaccessible page; the host's memory in front of it is noise too, which
  // ChangedBeforeBlock compares.
  void PrepareBlock(uint8_t callKind, uint64_t noiseSeed = 0x9E3779B97F4A7C15ull);
  uint8_t* Block() { return block_; }
  // "byte -3 before the call block (0x5a to 0x00)" for the first byte in front of the block
  // that differs from what PrepareBlock put there; "" when none does.
  std::string ChangedBeforeBlock() const;
  // Gives the next call a block at a new address; the old one becomes inaccessible.
  void RenewBlock();
  // Makes the block inaccessible between two calls, and accessible again (at the same address)
  // for the next one; OpenBlock does nothing when it is open.
  void CloseBlock();
  void OpenBlock();
  // Calls the entry point with the block; answers what the call left in the registers that
  // the calling convention says it must keep.
  EntryRegisters Call();

  // The host's CallInit, announcing hostVersion, as every command makes it: the reply, whether
  // the plug-in wrote one at all (the result field holds anything but the host's noise), and
  // what the call left in the registers.
  struct InitResult {
    int32_t reply = 0;
    bool replied = false;
    EntryRegisters registers;
  };
  InitResult Initialise(int16_t hostVersion);
  int32_t Init(int16_t hostVersion) { return Initialise(hostVersion).reply; }
  void CallExternal(uint32_t functionIndex, HostHandle parameter, HostHandle result);

  // The host routines, GetTickCount and Sleep of the plug-in, since the last ClearLog; at most
  // kMaxLogEvents of them: one more is a failure of the host, which says so.
  static constexpr size_t kMaxLogEvents = 1u << 21;
  const std::vector<HostEvent>& Log() const { return log_; }
  void ClearLog() { log_.clear(), pointerChange_.clear(); }
  void Record(const HostEvent& event);
  static std::string Describe(const HostEvent& event);

  // The call under way, for the fault reports: whether there is one, and where an address
  // lies among the host's memory ("past the end of handle #2, whose size is 3", ...).
  bool InCall() const { return inCall_; }
  // The system runs the plug-in's DllMain: while it loads the plug-in, or unloads it.
  bool Loading() const { return phase_ == Phase::Load; }
  bool Unloading() const { return phase_ == Phase::Unload; }
  // What the load of the plug-in changed of the host thread's floating-point control state
  // (its DllMain, or the start-up of its runtime), in words; "" for nothing. The host puts its
  // own back at once.
  const std::string& LoadChangedFloatState() const { return loadFloatChange_; }
  // The first fault the plug-in's DllMain met during the load, handled or not; "" for none.
  const std::string& LoadFault() const { return loadFault_; }
  void NoteLoadFault(const std::string& fault) {
    if (loadFault_.empty()) loadFault_ = fault;
  }
  // The thread the host calls the plug-in on.
  DWORD CallingThread() const { return callingThread_; }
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
  // Which of the guard pages of the call's handles and block the plug-in made accessible, in
  // words; "" for none.
  std::string OpenedGuard() const;
  // Notes a change the plug-in made to the handle's pointer, seen by routine.
  void CheckPointer(const HandleRecord& record, const char* routine);
  void Resize(HandleRecord& record, uint32_t newSize);
  // Places the data anew at newSize bytes (kept as far as it fits); the old place becomes
  // inaccessible. False when the host has no memory for it.
  bool Move(HandleRecord& record, uint32_t newSize, const char* movedBy);
  // Sets the size of the data where it is: it fits in its region.
  void ResizeInPlace(HandleRecord& record, uint32_t newSize);
  // Where data of size bytes goes in a region: against its end, or with SetDataAfterGuard at
  // its start.
  char* Place(const Region& region, size_t size) const;
  // Makes region inaccessible and keeps it so as long as the quarantine allows.
  void Quarantine(std::unique_ptr<Region> region);
  // A region for bytes bytes of data: one that left the quarantine or a released handle, if one
  // of that size is spare, or a new one.
  std::unique_ptr<Region> NewRegion(size_t bytes);
  // Keeps a region for a later one of its size, while the spares have room.
  void Spare(std::unique_ptr<Region> region);

  std::unique_ptr<PluginFile> file_;
  HMODULE module_ = nullptr;
  EntryPoint entry_ = nullptr;
  uint8_t* block_ = nullptr;
  std::unique_ptr<Region> blockRegion_;
  bool blockClosed_ = false;
  std::vector<uint8_t> front_;  // the noise in front of the block
  std::vector<std::unique_ptr<HandleRecord>> handles_;
  std::vector<std::unique_ptr<Region>> poisoned_;
  // The handles' pointers to their data live in pages of their own, kept while the host lives:
  // a released handle's slot is never used again, and points at an inaccessible page.
  std::vector<std::unique_ptr<Region>> tables_;
  size_t tableSlots_ = 0;  // slots used in the last table
  // Where a released handle points: an inaccessible page.
  std::unique_ptr<Region> releasedPage_;
  std::deque<std::unique_ptr<Region>> quarantine_;
  size_t quarantined_ = 0;  // bytes of address space the quarantine holds
  // Regions that left the quarantine, decommitted, for the next ones of their size.
  static constexpr size_t kSpareBytes = 64u << 20;
  std::vector<std::unique_ptr<Region>> spare_;
  size_t spareBytes_ = 0;
  int nextHandleNumber_ = 1;
  bool dataAfterGuard_ = false;
  bool guardCheck_ = true;
  bool endReleasedData_ = false;
  std::string pointerChange_;
  bool moveOnResize_ = false;
  bool moveOnSizeQuery_ = false;
  bool failNextResize_ = false;
  int16_t failCode_ = 0;
  int16_t failEveryResize_ = 0;
  uint64_t fillSeed_ = 0;
  unsigned fillRound_ = 0;
  int16_t lastError_ = 0;
  std::vector<HostEvent> log_;
  // The call under way: its kind and function index, while the plug-in runs.
  bool inCall_ = false;
  enum class Phase { None, Load, Call, Unload };
  Phase phase_ = Phase::None;
  std::string loadFloatChange_;
  std::string loadFault_;
  std::string loadingPath_;  // the plug-in's full path, from its load on
  DWORD callingThread_ = 0;
  uint8_t callKind_ = 0;
  uint32_t callIndex_ = 0;
};

// What to say of a file without CVExternCallProc: that it is no plug-in, or, when it exports a
// decorated form of the name, how to export the plain one.
std::string NoEntryPointMessage(const std::string& path, const std::string& decorated);

}  // namespace cvhost
