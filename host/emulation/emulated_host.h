// A stand-in for the database host's side of the plug-in interface: it loads a plug-in, lays
// out the call block byte for byte, lends the memory routines over relocatable handles, and
// can inject the faults a real host may show (moved blocks, failed resizes) or that a faulty
// plug-in would hit (guard pages behind every handle, stale blocks made inaccessible).
//
// The class's jobs have files of their own: emulated_host.cpp (the calls and the log),
// plugin_loading.cpp (the load and unload of the plug-in), call_block.cpp (the block and the
// noise around it), host_routines.cpp (the routines lent through the block) and host_memory
// (the handles, the block's place and the quarantine). Beside it: fault_report (what is said
// when the plug-in faults), plugin_imports (the clock and the routines that end a process, which
// the host routes to its own), plugin_threads (the threads the plug-in starts) and entry_call
// (how the entry point is called, and what it must leave as it was).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulation/active_host.h"
#include "emulation/block_layout.h"
#include "emulation/entry_call.h"
#include "emulation/host_event.h"
#include "emulation/host_memory.h"
#include "emulation/plugin_imports.h"
#include "emulation/process_state.h"
#include "file/plugin_file.h"

namespace cvhost {

class EmulatedHost final : public ActiveHost {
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
  HMODULE module() const override { return module_; }
  HMODULE Image() const override {
    const HMODULE module = module_;
    return module != nullptr ? module : image_.load();
  }
  HMODULE ModuleOf(uintptr_t address) const override;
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
  static constexpr size_t kMaxHandleSize = HostMemory::kMaxHandleSize;
  HostHandle NewHandle(std::string_view bytes) { return memory_.NewHandle(bytes); }
  // The host has no memory left for what (a text that follows "for"): the plug-in's fault when
  // it has taken at least half of the address space that was free at its load and kept it, the
  // host's failure otherwise. Ends the process either way.
  [[noreturn]] void NoMemoryLeft(const std::string& what) const;
  // What the plug-in has taken of the address space since its load (the growth, less the host's
  // regions' own): when it is at least half of what was free then, the plug-in's fault.
  struct AddressSpaceUse {
    uint64_t space = 0;                    // the process's whole address space
    uint64_t atLoad = 0, now = 0;          // in use
    uint64_t hostAtLoad = 0, hostNow = 0;  // the host's regions' share
  };
  static uint64_t TakenByThePlugin(const AddressSpaceUse& use);
  static bool PluginTookTheMemory(const AddressSpaceUse& use);
  void SetDataAfterGuard(bool after) { memory_.SetDataAfterGuard(after); }
  // Whether each call ends with a look at the inaccessible pages around the handles' data, after
  // the block and where released handles lead: one the plug-in made accessible is a fault of
  // the call's. On unless turned off (validate looks in memory-bounds, the check of the
  // bounds, and leaves the system's queries out of its other checks' calls).
  void SetGuardCheck(bool check) { guardCheck_ = check; }
  // Whether the host takes the process's state (process_state.h) before the plug-in's load,
  // each call and its unload, compares it after, and puts its own back: what changed is kept
  // for the load, the last call and the unload. Off unless turned on (validate's
  // process-state), which spares the other checks' calls the system's queries.
  void SetProcessStateCheck(bool check) { processStateCheck_ = check; }
  // Whether the calls from now on take the parts of the state that cost a request to the
  // system's server each (the priorities, whether the standard handles are open) too; on
  // unless turned off. The load and the unload always do.
  void SetDeepProcessLook(bool deep) { deepProcessLook_ = deep; }
  const std::vector<StateChange>& LoadChangedProcess() const { return loadStateChange_; }
  const std::vector<StateChange>& CallChangedProcess() const { return callStateChange_; }
  const std::vector<StateChange>& UnloadChangedProcess() const { return unloadStateChange_; }
  // Unloads the plug-in now, as a host does once it is done with it, unless a thread of the
  // plug-in's still runs; the host's end then leaves it be.
  void UnloadPlugin() { Unload(); }
  // Starts a thread of the host's and waits for it to end, as a host's threads come and go
  // while a plug-in is loaded: the loader calls the plug-in's TLS callbacks and DllMain for it
  // as it begins and as it ends (tls_callbacks.h).
  void RunAThreadOfItsOwn();
  // A handle whose every dereference faults: for parameters that must not be touched.
  HostHandle NewPoisonedHandle() { return memory_.NewPoisonedHandle(); }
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
  void ReleaseHandles() { memory_.ReleaseHandles(); }
  void SetEndReleasedData(bool end) { memory_.SetEndReleasedData(end); }
  // The first change the plug-in made to a handle's pointer to its data since the last
  // ClearLog, as the host's routines and this call found it; "" for none.
  std::string ChangedHandlePointer() { return memory_.ChangedHandlePointer(); }

  // The quarantine of old places and the moves of a handle: HostMemory's.
  static constexpr size_t kQuarantineBytes = HostMemory::kQuarantineBytes;
  static constexpr uint32_t kMovesPerHandle = HostMemory::kMovesPerHandle;

  // Fault injection. Any host routine may move a handle's data; these make it happen on every
  // resize, and on every size query.
  void SetMoveOnResize(bool move) { memory_.SetMoveOnResize(move); }
  void SetMoveOnSizeQuery(bool move) { moveOnSizeQuery_ = move; }
  // And on every memoryError: the data of the handle last resized is placed anew, so that a
  // pointer read before the code was asked leads to an inaccessible page once it is.
  void SetMoveOnMemoryError(bool move) { moveOnMemoryError_ = move; }
  void FailNextResize(int16_t code) { failNextResize_ = true, failCode_ = code; }
  // Every resize from now on fails with code; 0 lets them work again.
  void FailEveryResize(int16_t code) { failEveryResize_ = code; }
  // The bytes a resize adds to a handle: zeros, or else noise from this seed, GrownByte(i) at
  // offset i of the data. Each round of a seed puts another byte at every offset than every
  // other round of that seed (up to 256 rounds).
  void FillGrownBytes(uint64_t noiseSeed, unsigned round = 0) {
    memory_.FillGrownBytes(noiseSeed, round);
  }
  uint8_t GrownByte(size_t offset) const { return memory_.GrownByte(offset); }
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
  void ClearLog() { log_.clear(), memory_.ClearPointerChange(); }
  void Record(const HostEvent& event) override;
  static std::string Describe(const HostEvent& event) { return DescribeEvent(event); }

  // The call under way, for the fault reports: whether there is one, and where an address
  // lies among the host's memory ("past the end of handle #2, whose size is 3", ...).
  bool InCall() const override { return inCall_; }
  // The system runs the plug-in's DllMain: while it loads the plug-in, or unloads it.
  bool Loading() const override { return phase_ == Phase::Load; }
  bool Unloading() const override { return phase_ == Phase::Unload; }
  // What the load of the plug-in changed of the host thread's floating-point control state
  // (its DllMain, or the start-up of its runtime), in words; "" for nothing. The host puts its
  // own back at once.
  const std::string& LoadChangedFloatState() const { return loadFloatChange_; }
  // The first fault the plug-in's DllMain met during the load, handled or not; "" for none. One
  // in a TLS callback is left to the host's handler of the callbacks (tls_callbacks.h).
  const std::string& LoadFault() const { return loadFault_; }
  void NoteLoadFault(const std::string& fault) override;
  // The thread the host calls the plug-in on.
  DWORD CallingThread() const override { return callingThread_; }
  uint8_t CallKind() const override { return callKind_; }
  uint32_t CallIndex() const override { return callIndex_; }
  std::string DescribeCall() const override;
  bool Classify(uintptr_t address, std::string* where, FaultFacts* facts) const override {
    return memory_.Classify(address, where, facts);
  }
  bool CallParameter(const char** data, uint32_t* size, int* number) const override {
    return inCall_ && callParameter_ != nullptr &&
           memory_.PeekData(callParameter_, data, size, number);
  }

  // The host whose call is under way, if any: the routines the plug-in calls carry no context.
  static EmulatedHost* Active();

 private:
  friend struct HostRoutines;

  // Unloads the plug-in, unless a thread of its still runs (plugin_loading.cpp).
  void Unload();
  // What the system's loader announces of a DLL it has mapped, before the DLL's entry point
  // runs, while the host loads the plug-in (plugin_loading.cpp).
  struct LoaderNotice;
  static void CALLBACK OnLoaderNotice(ULONG reason, const LoaderNotice* notice, void* context);
  // Whether a module's file name, as the system's loader gives it, is the plug-in's path.
  bool IsLoadingPath(const char* name, DWORD length) const;
  // Puts the host's routines into the block (host_routines.cpp).
  void PutRoutines();

  HostMemory memory_;
  std::unique_ptr<PluginFile> file_;
  HMODULE module_ = nullptr;
  // The plug-in's image as the loader announced it, from then until the image is unmapped;
  // read by the fault handlers of any thread.
  std::atomic<HMODULE> image_{nullptr};
  EntryPoint entry_ = nullptr;
  uint8_t* block_ = nullptr;
  std::vector<uint8_t> front_;  // the noise in front of the block
  bool guardCheck_ = true;
  bool processStateCheck_ = false;
  bool deepProcessLook_ = true;
  std::vector<StateChange> loadStateChange_;
  std::vector<StateChange> callStateChange_;
  std::vector<StateChange> unloadStateChange_;
  bool moveOnSizeQuery_ = false;
  bool moveOnMemoryError_ = false;
  HostHandle lastResized_ = nullptr;  // the handle of the call's last resize
  // The process's address space in use, and the host's regions' share of it, once the plug-in
  // had loaded; 0 before.
  uint64_t loadAddressSpace_ = 0;
  uint64_t loadHostSpace_ = 0;
  bool failNextResize_ = false;
  int16_t failCode_ = 0;
  int16_t failEveryResize_ = 0;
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
  HostHandle callParameter_ = nullptr;  // the parameter the block passes, in an external call
};

// What to say of a file without CVExternCallProc: that it is no plug-in, or, when it exports a
// decorated form of the name, how to export the plain one.
std::string NoEntryPointMessage(const std::string& path, const std::string& decorated);
// The same of a file as read: "" when it exports CVExternCallProc as code of its own; why not
// otherwise, a forwarder into another library among the reasons.
std::string EntryPointProblem(const std::string& path, const PluginFile& file);

}  // namespace cvhost
