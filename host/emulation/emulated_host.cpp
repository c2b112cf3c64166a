/*
 * Drives the calls into the plug-in's entry point and keeps the log of their events. Initialise
 * and CallExternal fill the block through PrepareBlock, then use Call, which reads kind, index and
 * parameter back from the block, makes this host the active one and runs the entry point between
 * its checks. Code that carries no context reaches the host through Active, and events land in
 * log_ through Record. The handle queries go by the records in memory_ and answer empty or 0 for
 * an unknown handle.
 */
#include "emulation/emulated_host.h"

#include <cstdio>
#include <cstring>

#include "emulation/call_clock.h"
#include "emulation/fault_report.h"
#include "emulation/plugin_threads.h"
#include "file/plugin_file.h"

namespace cvhost {

EmulatedHost::EmulatedHost() {
  InstallFaultHandlers();
  RenewBlock();
}

// Releasing the pointer skips the destructor, so handles, block and plug-in stay in place for the
// running thread; otherwise the host is destroyed along with the parameter.
void EmulatedHost::End(std::unique_ptr<EmulatedHost> host) {
  if (host != nullptr && PluginThreadsRun()) static_cast<void>(host.release());
}

// The active host is cleared after Unload, which may run DllMain, and only when it is this one, so
// another host's registration stands.
EmulatedHost::~EmulatedHost() {
  Unload();
  if (TheActiveHost() == this) SetActiveHost(nullptr);
}

// The emulated host is the only kind of active host there is.
EmulatedHost* EmulatedHost::Active() { return static_cast<EmulatedHost*>(TheActiveHost()); }

void EmulatedHost::OverstateSize(HostHandle handle, uint32_t reportedSize) {
  HostMemory::HandleRecord* record = memory_.Find(handle);
  if (record != nullptr) record->reportedSize = reportedSize;
}

std::string EmulatedHost::Contents(HostHandle handle) const {
  const HostMemory::HandleRecord* record = memory_.Find(handle);
  return record == nullptr ? std::string() : std::string(record->place, record->size);
}

// Cuts the data at capacity and adds no terminator: 10 bytes held and a capacity of 4 copy 4 and
// answer 4.
size_t EmulatedHost::CopyContents(HostHandle handle, char* to, size_t capacity) const {
  const HostMemory::HandleRecord* record = memory_.Find(handle);
  if (record == nullptr) return 0;
  const size_t size = record->size < capacity ? record->size : capacity;
  std::memcpy(to, record->place, size);
  return size;
}

uint32_t EmulatedHost::Size(HostHandle handle) const {
  const HostMemory::HandleRecord* record = memory_.Find(handle);
  return record == nullptr ? 0 : record->size;
}

int EmulatedHost::Number(HostHandle handle) const {
  const HostMemory::HandleRecord* record = memory_.Find(handle);
  return record == nullptr ? 0 : record->number;
}

bool EmulatedHost::SetClock(ClockMode mode, const FakeClockSettings& fake) {
  return RouteClock(module_, file_.get(), mode, fake);
}

void EmulatedHost::Record(const HostEvent& event) {
  if (log_.size() >= kMaxLogEvents) {
    // Mostly the clock: under the host's clock every Sleep passes at once, and a call that
    // still waits after so many waits for something that never comes. That is the plug-in's
    // hang, not a bound of the host's.
    size_t clock = 0;
    uint64_t sleptMs = 0;
    for (const HostEvent& logged : log_) {
      if (logged.routine == Routine::Sleep) sleptMs += logged.argument;
      clock += logged.routine == Routine::Sleep || logged.routine == Routine::ReadTicks;
    }
    // The clock must make up more than half of the full log: 1048577 of 2097152 events count as
    // the plug-in's endless wait, while exactly half falls to the host's bound.
    if (clock * 2 > log_.size()) {
      PluginFault("did not return: it asked the clock " + std::to_string(clock) +
                      " times in the call (GetTickCount and Sleep), slept " +
                      std::to_string(sleptMs / 1000) +
                      " s of the host's clock, and still waited; a call that waits for "
                      "something other than the time never returns",
                  FaultKind::Crash, RuleFacts(Rule::WaitsForever));
    }
    HostFailure("the host's log of the call reached its bound of " + std::to_string(kMaxLogEvents) +
                " events (the plug-in's calls of the host's routines, GetTickCount and Sleep): the "
                "host cannot judge a longer call");
  }
  log_.push_back(event);
}

EntryRegisters EmulatedHost::Call() {
  SetActiveHost(this);
  callKind_ = block_[kOffsetCallKind];
  std::memcpy(&callIndex_, block_ + kOffsetFunctionIndex, sizeof callIndex_);
  callParameter_ = nullptr;
  if (callKind_ == kCallExternal) {
    std::memcpy(&callParameter_, block_ + kOffsetParameter, sizeof callParameter_);
  }
  // For the threads the call may start: the call in the words of its note ("in the call of
  // function 0 ...") or, without one, of the host's.
  const std::string_view note = CurrentCallNote();
  std::string_view words = note.compare(0, 3, "in ") == 0 ? note.substr(3) : note;
  std::string described;
  // words is only a view, so described keeps the text alive until the call is over; "during the
  // call of function 2" becomes "the call of function 2".
  if (words.empty()) words = described = DescribeCall().substr(std::strlen("during "));
  callingThread_ = GetCurrentThreadId();
  lastResized_ = nullptr;
  ProcessState before;
  if (processStateCheck_) before = CurrentProcessState(deepProcessLook_);
  PutFaultHandlersFirst();
  // A fault that a thread of the plug-in's reported meanwhile ends the run here, before another
  // call.
  TakeWaitingReport();
  inCall_ = true;
  PluginEntered(words);
  // The clock starts last and stops first, so the state snapshots and thread bookkeeping around
  // the call do not count as the plug-in's time.
  PluginGetsThread(true);
  const EntryRegisters left = CallEntry(entry_, block_);
  HostGetsThread(true);
  PluginLeft();
  if (processStateCheck_) {
    const ProcessState after = CurrentProcessState(deepProcessLook_);
    callStateChange_ = ProcessStateChanges(before, after);
    RestoreProcessState(before, after);
  }
  const std::string guard = guardCheck_ ? memory_.OpenedGuard() : std::string();
  if (!guard.empty()) {
    PluginFault("made " + guard +
                    " accessible (with VirtualProtect, VirtualAlloc or the like): the host's "
                    "memory is the host's, its protection too",
                Rule::GuardOpened);
  }
  inCall_ = false;
  return left;
}

std::string EmulatedHost::DescribeCall() const {
  char text[64];
  // The phase is tested before the kind: callKind_ starts at 0, which is kCallInit, so a load
  // before the first call would otherwise read as CallInit.
  if (phase_ == Phase::Load) return "while the system loaded the plug-in (in its DllMain)";
  if (phase_ == Phase::Unload) return "while the system unloaded the plug-in (in its DllMain)";
  if (callKind_ == kCallInit) return "during CallInit";
  if (callKind_ == kCallExternal) {
    std::snprintf(text, sizeof text, "during the call of function %lu",
                  static_cast<unsigned long>(callIndex_));
  } else {
    std::snprintf(text, sizeof text, "during a call of kind %u", callKind_);
  }
  return text;
}

EmulatedHost::InitResult EmulatedHost::Initialise(int16_t hostVersion) {
  PrepareBlock(kCallInit);
  PutField(block_, kOffsetInterfaceVersion, hostVersion);
  // The field's noise is kept to tell a reply from silence. It has no zero byte, so small replies
  // such as 0 or 4 always differ from it.
  int32_t noise;
  std::memcpy(&noise, block_ + kOffsetResult, sizeof noise);
  InitResult result;
  result.registers = Call();
  std::memcpy(&result.reply, block_ + kOffsetResult, sizeof result.reply);
  result.replied = result.reply != noise;
  return result;
}

void EmulatedHost::CallExternal(uint32_t functionIndex, HostHandle parameter, HostHandle result) {
  // PrepareBlock overwrites the whole block, so the fields can only be put after it.
  PrepareBlock(kCallExternal);
  PutField(block_, kOffsetFunctionIndex, functionIndex);
  PutField(block_, kOffsetParameter, parameter);
  PutField(block_, kOffsetResult, result);
  Call();
}

}  // namespace cvhost
