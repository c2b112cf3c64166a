// The emulated host's memory: the relocatable handles it lends the plug-in, the place of the call
// block, and the quarantine of old places. Every place lies between two inaccessible pages; every
// old place of a handle's data, every released handle and every earlier block stays
// inaccessible for as long as the quarantine allows, so that a stale pointer faults rather than
// reaching memory the host handed out again; and where a faulting address lies among all this
// can be told in the host's words.
//
// It changes on the host's thread; a fault of another thread of the plug-in's may ask where an
// address lies at any moment, and is answered under a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulation/block_layout.h"
#include "emulation/finding_facts.h"

namespace cvhost {

class HostMemory {
 public:
  HostMemory();
  ~HostMemory();
  HostMemory(const HostMemory&) = delete;
  HostMemory& operator=(const HostMemory&) = delete;

  // A handle holds at most this many bytes, as a real host's blocks do.
  static constexpr size_t kMaxHandleSize = 64u << 20;
  // Every old place of a handle's data, every released handle and every earlier block stays
  // inaccessible, the most recent first, until they hold this much address space together; the
  // oldest is released then, so that no pattern of resizes runs the host out of address space.
  static constexpr size_t kQuarantineBytes = 256u << 20;
  // The host places a handle's data anew on every resize that changes its size, and as the
  // moves asked for say, for the first kMovesPerHandle moves of the handle; after that a resize
  // keeps the data in its place as long as it fits there, and size queries move nothing. A
  // plug-in that keeps a pointer it must not shows in the first moves; a correct one that grows
  // its answer a byte at a time to 64 KiB costs the host a thousand new places rather than
  // 65,536.
  static constexpr uint32_t kMovesPerHandle = 1024;

  // The address space that the regions of every host in the process take: their data, guard
  // pages and quarantine.
  static size_t AddressSpaceHeld();

  struct Region;
  struct HandleRecord {
    // The pointer to the data, which the plug-in reads: a HostHandle is its address. It lives
    // in a page of handles.
    char** pointer = nullptr;
    char* place = nullptr;  // where the host put the data, whatever the plug-in did to *pointer
    uint32_t size = 0;
    uint32_t reportedSize = 0;  // what handleSize answers; the size unless overstated
    int number = 0;
    uint32_t moves = 0;  // how often the host has placed its data anew
    std::unique_ptr<Region> region;
  };

  // A handle whose data lies between two inaccessible pages: it ends right before the one after
  // it, or with SetDataAfterGuard starts right after the one before it. Null when the host has
  // no memory for it.
  HostHandle NewHandle(std::string_view bytes);
  void SetDataAfterGuard(bool after) { dataAfterGuard_ = after; }
  // A handle whose every dereference faults.
  HostHandle NewPoisonedHandle();
  HandleRecord* Find(HostHandle handle) const;
  // Where the host put a handle's data, its size and number, for a fault's report: answered
  // under the lock, with no heap; false for a handle the host does not know, or when the lock
  // stays taken (by a routine of the host's that the fault broke into).
  bool PeekData(HostHandle handle, const char** data, uint32_t* size, int* number) const;
  // Ends the handles of a call; handle numbers start again at 1. A released handle leads to an
  // inaccessible page for good; its data's place is kept for later handles or, with
  // SetEndReleasedData, quarantined.
  void ReleaseHandles();
  void SetEndReleasedData(bool end) { endReleasedData_ = end; }

  // Notes a change the plug-in made to the handle's pointer, seen by routine: the first one
  // since the last ClearPointerChange stands.
  void CheckPointer(const HandleRecord& record, const char* routine);
  // The first change to a handle's pointer, looking at every handle now; "" for none.
  std::string ChangedHandlePointer();
  void ClearPointerChange() { pointerChange_.clear(); }

  // A resize that the host lets work: the data moves when its size changes (or on every resize
  // with SetMoveOnResize) for the handle's first kMovesPerHandle moves, and otherwise stays in
  // place while it fits. Answers memoryError's code: 0, or kMemFullError when the host has no
  // memory for the new place.
  int16_t Resize(HandleRecord& record, uint32_t newSize);
  // Places the data anew at newSize bytes (kept as far as it fits); the old place becomes
  // inaccessible. False when the host has no memory for it.
  bool Move(HandleRecord& record, uint32_t newSize, const char* movedBy);
  void SetMoveOnResize(bool move) { moveOnResize_ = move; }

  // The bytes a resize adds: zeros, or else noise from this seed, GrownByte(i) at offset i.
  void FillGrownBytes(uint64_t noiseSeed, unsigned round) {
    fillSeed_ = noiseSeed, fillRound_ = round;
  }
  uint8_t GrownByte(size_t offset) const;

  // The call block's place: size bytes that end right before an inaccessible page, at a new
  // address, the old place quarantined; null when the host has no memory for it.
  uint8_t* RenewBlock(size_t size);
  // Where the block's pages begin: the host's memory in front of the block starts here.
  uint8_t* BlockPageStart() const;
  // The block's pages made inaccessible between two calls, and accessible again.
  void CloseBlock();
  void OpenBlock();
  bool BlockClosed() const { return blockClosed_; }

  // Which of the inaccessible pages around the handles' data, after the block and where
  // released handles lead the plug-in made accessible, in words; "" for none.
  std::string OpenedGuard() const;
  // Where an address lies among the host's memory ("past the end of handle #2, whose size is
  // 3", ...), with the rule an access there breaks and its handle's number in *facts; false when
  // it is none of the host's.
  bool Classify(uintptr_t address, std::string* where, FaultFacts* facts) const;

 private:
  // Where data of size bytes goes in a region: against its end, or with SetDataAfterGuard at
  // its start.
  char* Place(const Region& region, size_t size) const;
  // Sets the size of the data where it is: it fits in its region.
  void ResizeInPlace(HandleRecord& record, uint32_t newSize);
  // Makes region inaccessible and keeps it so as long as the quarantine allows.
  void Quarantine(std::unique_ptr<Region> region);
  // A region for bytes bytes of data: one that left the quarantine or a released handle, if one
  // of that size is spare, or a new one.
  std::unique_ptr<Region> NewRegion(size_t bytes);
  // Keeps a region for a later one of its size, while the spares have room.
  void Spare(std::unique_ptr<Region> region);

  std::unique_ptr<Region> blockRegion_;
  bool blockClosed_ = false;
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
  bool endReleasedData_ = false;
  std::string pointerChange_;
  bool moveOnResize_ = false;
  uint64_t fillSeed_ = 0;
  unsigned fillRound_ = 0;
};

}  // namespace cvhost
