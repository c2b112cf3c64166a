#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "emulation/call_clock.h"
#include "emulation/emulated_host.h"
#include "emulation/fault_report.h"

namespace cvhost {

namespace {

// While a host routine runs, the plug-in's time in the call stands still.
class HostWork {
 public:
  explicit HostWork(const EmulatedHost& host) : counts_(host.InCall()) {
    if (counts_) HostGetsThread(false);
  }
  ~HostWork() {
    if (counts_) PluginGetsThread(false);
  }

 private:
  bool counts_;
};

}  // namespace

// The routines the host lends through the call block, with the Windows standard convention. The
// host serves them to the thread it called the plug-in on, during the call: called from another
// thread, or after the call, they would work on the host's state behind its back.
struct HostRoutines {
  static EmulatedHost& Host(const char* routine) {
    EmulatedHost* host = EmulatedHost::Active();
    if (host == nullptr || !host->InCall()) {
      PluginFault(std::string("called the host's ") + routine +
                      " when no call was under way: the host's routines serve the call that "
                      "lends them, until it returns",
                  Rule::RoutineOutsideCall, routine);
    }
    if (GetCurrentThreadId() != host->CallingThread()) {
      PluginFault(std::string("called the host's ") + routine +
                      " from a thread other than the one the host called the plug-in on, during " +
                      host->DescribeCall().substr(std::strlen("during ")) +
                      ": the host's routines are for the calling thread alone",
                  Rule::RoutineOnOtherThread, routine);
    }
    return *host;
  }

  static void __stdcall ResizeHandle(HostHandle handle, uint32_t newSize) {
    EmulatedHost& host = Host("resizeHandle");
    HostWork work(host);
    HostMemory::HandleRecord* record = host.memory_.Find(handle);
    if (record == nullptr) {
      PluginFault("resizeHandle was given a handle the host never made", Rule::UnknownHandle,
                  "resizeHandle");
    }
    host.memory_.CheckPointer(*record, "resizeHandle");
    // Moved: placed anew. Resized where it is, the data's start shifts with its size, since it
    // ends at its guard, but its place is the same.
    const uint32_t moves = record->moves;
    if (host.failNextResize_ || host.failEveryResize_ != 0) {
      host.lastError_ = host.failNextResize_ ? host.failCode_ : host.failEveryResize_;
      host.failNextResize_ = false;
    } else {
      host.lastError_ = host.memory_.Resize(*record, newSize);
    }
    host.lastResized_ = handle;
    host.Record({Routine::ResizeHandle, record->number, newSize,
                 static_cast<uint16_t>(host.lastError_), record->moves != moves});
  }

  static uint32_t __stdcall HandleSize(HostHandle handle) {
    EmulatedHost& host = Host("handleSize");
    HostWork work(host);
    HostMemory::HandleRecord* record = host.memory_.Find(handle);
    if (record == nullptr) {
      PluginFault("handleSize was given a handle the host never made", Rule::UnknownHandle,
                  "handleSize");
    }
    host.memory_.CheckPointer(*record, "handleSize");
    // The answer is the size the host reports, overstated or not; a move keeps the real one.
    const uint32_t answer = record->reportedSize;
    const bool moved = host.moveOnSizeQuery_ && record->moves < EmulatedHost::kMovesPerHandle &&
                       host.memory_.Move(*record, record->size, "handleSize");
    record->reportedSize = answer;
    host.Record({Routine::HandleSize, record->number, 0, answer, moved});
    return answer;
  }

  // The code is 16 bits wide; the upper half of the register carries noise, which a plug-in
  // that reads more than 16 bits would take for a failure.
  static uint32_t __stdcall MemoryError() {
    EmulatedHost& host = Host("memoryError");
    HostWork work(host);
    const uint16_t code = static_cast<uint16_t>(host.lastError_);
    HostMemory::HandleRecord* record =
        host.lastResized_ != nullptr ? host.memory_.Find(host.lastResized_) : nullptr;
    const bool moved = host.moveOnMemoryError_ && record != nullptr &&
                       record->moves < EmulatedHost::kMovesPerHandle &&
                       host.memory_.Move(*record, record->size, "memoryError");
    host.Record({Routine::MemoryError, moved ? record->number : 0, 0, code, moved});
    return 0x5A5A0000u | code;
  }
};

void EmulatedHost::PutRoutines() {
  PutField(block_, kOffsetResizeHandle, &HostRoutines::ResizeHandle);
  PutField(block_, kOffsetHandleSize, &HostRoutines::HandleSize);
  PutField(block_, kOffsetMemoryError, &HostRoutines::MemoryError);
}

}  // namespace cvhost
