#include "emulation/host_memory.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "emulation/noise.h"

namespace cvhost {

namespace {

constexpr size_t kPage = 4096;
// The largest block the host hands out; a larger resize fails as a real host's would.
constexpr size_t kMaxBlockSize = HostMemory::kMaxHandleSize;

size_t AllocationGranularity() {
  static const size_t granularity = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwAllocationGranularity);
  }();
  return granularity;
}

std::string Hex(uintptr_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

// The host's memory (its handles, the quarantine, the block) changes on the host's thread, but
// a fault of another thread of the plug-in's asks where an address lies at any moment.
volatile LONG gMemoryLock = 0;

class MemoryLocked {
 public:
  MemoryLocked() {
    while (InterlockedCompareExchange(&gMemoryLock, 1, 0) != 0) Sleep(0);
  }
  ~MemoryLocked() { InterlockedExchange(&gMemoryLock, 0); }
  MemoryLocked(const MemoryLocked&) = delete;
  MemoryLocked& operator=(const MemoryLocked&) = delete;
};

}  // namespace

// A retired region of at most this many bytes keeps its pages, made inaccessible.
constexpr size_t kKeptPagesBytes = 4u << 10;

// The handles a page of them holds.
constexpr size_t kTableSlots = kPage / sizeof(char*);

namespace {
// The address space that every host's regions take together.
volatile LONG gRegionBytes = 0;
}  // namespace

// Accessible pages between two inaccessible guard pages; the data is placed against one of them.
struct HostMemory::Region {
  uint8_t* reservation = nullptr;  // where the guard page before the data begins
  uint8_t* base = nullptr;         // the first byte after it
  size_t usable = 0;               // bytes between the guard pages
  size_t addressSpace = 0;         // what the region takes of the address space
  int handle = 0;                  // the handle whose data it held; 0 for a call block
  const char* movedBy = nullptr;   // the host routine that moved the data out of it
  bool retired = false;

  explicit Region(size_t bytes) {
    if (bytes > kMaxBlockSize) return;
    usable = (bytes + kPage - 1) / kPage * kPage;
    const size_t total = usable + 2 * kPage;
    auto* reserved =
        static_cast<uint8_t*>(VirtualAlloc(nullptr, total, MEM_RESERVE, PAGE_NOACCESS));
    if (reserved == nullptr) return;
    if (usable > 0 &&
        VirtualAlloc(reserved + kPage, usable, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
      VirtualFree(reserved, 0, MEM_RELEASE);
      return;
    }
    reservation = reserved;
    base = reserved + kPage;
    const size_t granularity = AllocationGranularity();
    addressSpace = (total + granularity - 1) / granularity * granularity;
    InterlockedExchangeAdd(&gRegionBytes, static_cast<LONG>(addressSpace));
  }
  ~Region() {
    if (reservation == nullptr) return;
    VirtualFree(reservation, 0, MEM_RELEASE);
    InterlockedExchangeAdd(&gRegionBytes, -static_cast<LONG>(addressSpace));
  }
  bool ok() const { return reservation != nullptr; }
  bool Contains(uintptr_t address) const {
    const auto start = reinterpret_cast<uintptr_t>(reservation);
    return ok() && address >= start && address - start < usable + 2 * kPage;
  }
  bool BeforeBase(uintptr_t address) const { return address < reinterpret_cast<uintptr_t>(base); }
  uint8_t* End() const { return base + usable; }
  // Made inaccessible rather than freed, so that a stale pointer into it faults instead of
  // reaching memory that was handed out again. A small region keeps its pages (taking them away
  // and back costs the system far more than their protection); a large one gives them back.
  void Retire() {
    if (usable > 0 && !retired) {
      DWORD old;
      if (usable > kKeptPagesBytes || !VirtualProtect(base, usable, PAGE_NOACCESS, &old)) {
        VirtualFree(base, usable, MEM_DECOMMIT);
        decommitted = true;
      }
    }
    retired = true;
  }
  // A retired region made new; false when the system has no memory for its pages.
  bool Renew() {
    if (usable > 0 && retired) {
      DWORD old;
      const bool ok = decommitted
                          ? VirtualAlloc(base, usable, MEM_COMMIT, PAGE_READWRITE) != nullptr
                          : VirtualProtect(base, usable, PAGE_READWRITE, &old) != 0;
      if (!ok) return false;
    }
    handle = 0;
    movedBy = nullptr;
    retired = decommitted = false;
    return true;
  }
  bool decommitted = false;
};

HostMemory::HostMemory() : releasedPage_(std::make_unique<Region>(0)) {}

HostMemory::~HostMemory() = default;

size_t HostMemory::AddressSpaceHeld() {
  return static_cast<size_t>(static_cast<ULONG>(InterlockedCompareExchange(&gRegionBytes, 0, 0)));
}

HostHandle HostMemory::NewHandle(std::string_view bytes) {
  if (bytes.size() > kMaxHandleSize) return nullptr;
  auto record = std::make_unique<HandleRecord>();
  record->region = NewRegion(bytes.size());
  if (!record->region->ok()) return nullptr;
  record->number = nextHandleNumber_++;
  record->region->handle = record->number;
  record->size = static_cast<uint32_t>(bytes.size());
  record->reportedSize = record->size;
  record->place = Place(*record->region, bytes.size());
  if (!bytes.empty()) std::memcpy(record->place, bytes.data(), bytes.size());
  std::unique_ptr<Region> table;
  if (tables_.empty() || tableSlots_ == kTableSlots) {
    table = std::make_unique<Region>(kPage);
    if (!table->ok()) return nullptr;
  }
  MemoryLocked lock;
  if (table != nullptr) {
    tables_.push_back(std::move(table));
    tableSlots_ = 0;
  }
  // From the end of the page back, so that the first handle's pointer ends against the guard.
  record->pointer = reinterpret_cast<char**>(tables_.back()->End()) - ++tableSlots_;
  *record->pointer = record->place;
  HostHandle handle = record->pointer;
  handles_.push_back(std::move(record));
  return handle;
}

HostHandle HostMemory::NewPoisonedHandle() {
  auto region = std::make_unique<Region>(0);
  if (!region->ok()) return nullptr;
  HostHandle handle = reinterpret_cast<HostHandle>(region->End());
  ++nextHandleNumber_;
  MemoryLocked lock;
  poisoned_.push_back(std::move(region));
  return handle;
}

void HostMemory::ReleaseHandles() {
  std::vector<std::unique_ptr<HandleRecord>> released;
  {
    MemoryLocked lock;
    released.swap(handles_);
    // A released handle points at the released page for good (its slot is never used again),
    // so that whatever reads or writes through it, however late, faults.
    for (auto& record : released) *record->pointer = reinterpret_cast<char*>(releasedPage_->base);
    poisoned_.clear();
  }
  for (auto& record : released) {
    if (endReleasedData_) {
      Quarantine(std::move(record->region));
    } else {
      Spare(std::move(record->region));
    }
  }
  nextHandleNumber_ = 1;
}

HostMemory::HandleRecord* HostMemory::Find(HostHandle handle) const {
  for (const auto& record : handles_) {
    if (record->pointer == handle) return record.get();
  }
  return nullptr;
}

bool HostMemory::PeekData(HostHandle handle, const char** data, uint32_t* size, int* number) const {
  for (int tries = 0; InterlockedCompareExchange(&gMemoryLock, 1, 0) != 0; ++tries) {
    if (tries == 1000) return false;
    Sleep(0);
  }
  const HandleRecord* record = handle == nullptr ? nullptr : Find(handle);
  if (record != nullptr) *data = record->place, *size = record->size, *number = record->number;
  InterlockedExchange(&gMemoryLock, 0);
  return record != nullptr;
}

void HostMemory::CheckPointer(const HandleRecord& record, const char* routine) {
  if (*record.pointer == record.place || !pointerChange_.empty()) return;
  pointerChange_ = "changed the pointer of handle #" + std::to_string(record.number) +
                   " to its data from " + Hex(reinterpret_cast<uintptr_t>(record.place)) + " to " +
                   Hex(reinterpret_cast<uintptr_t>(*record.pointer)) + " (seen when it called " +
                   routine + ")";
}

std::string HostMemory::ChangedHandlePointer() {
  for (const auto& record : handles_) CheckPointer(*record, "nothing more: when the call returned");
  return pointerChange_;
}

uint8_t HostMemory::GrownByte(size_t offset) const {
  // 97 is odd, so the rounds 0 to 255 of one offset give 256 different bytes.
  return static_cast<uint8_t>(NoiseAt(fillSeed_, offset) + 97u * fillRound_);
}

int16_t HostMemory::Resize(HandleRecord& record, uint32_t newSize) {
  const bool mayMove = record.moves < kMovesPerHandle;
  if (newSize == record.size && !(moveOnResize_ && mayMove)) return 0;
  if (!mayMove && newSize <= record.region->usable) {
    ResizeInPlace(record, newSize);
    return 0;
  }
  return Move(record, newSize, "a resize") ? 0 : kMemFullError;
}

void HostMemory::ResizeInPlace(HandleRecord& record, uint32_t newSize) {
  const uint32_t kept = newSize < record.size ? newSize : record.size;
  char* data = Place(*record.region, newSize);
  std::memmove(data, record.place, kept);
  for (uint32_t i = kept; i < newSize; ++i) {
    data[i] = static_cast<char>(fillSeed_ != 0 ? GrownByte(i) : 0);
  }
  record.place = *record.pointer = data;
  record.size = newSize;
  record.reportedSize = newSize;
}

bool HostMemory::Move(HandleRecord& record, uint32_t newSize, const char* movedBy) {
  auto region = NewRegion(newSize);
  if (!region->ok()) return false;
  region->handle = record.number;
  char* data = Place(*region, newSize);
  const uint32_t kept = newSize < record.size ? newSize : record.size;
  std::memcpy(data, record.place, kept);
  // What a resize adds is the host's, the same in every run: a region handed out again still
  // holds what it held.
  for (uint32_t i = kept; i < newSize; ++i) {
    data[i] = static_cast<char>(fillSeed_ != 0 ? GrownByte(i) : 0);
  }
  std::unique_ptr<Region> old;
  {
    MemoryLocked lock;
    old = std::move(record.region);
    old->movedBy = movedBy;
    record.region = std::move(region);
    record.place = *record.pointer = data;
  }
  Quarantine(std::move(old));
  record.size = newSize;
  record.reportedSize = newSize;
  ++record.moves;
  return true;
}

char* HostMemory::Place(const Region& region, size_t size) const {
  return reinterpret_cast<char*>(dataAfterGuard_ ? region.base : region.End() - size);
}

void HostMemory::Quarantine(std::unique_ptr<Region> region) {
  MemoryLocked lock;
  region->Retire();
  quarantined_ += region->addressSpace;
  quarantine_.push_back(std::move(region));
  while (quarantined_ > kQuarantineBytes && !quarantine_.empty()) {
    std::unique_ptr<Region> oldest = std::move(quarantine_.front());
    quarantine_.pop_front();
    quarantined_ -= oldest->addressSpace;
    // Kept for a region of the same size, which then costs the system less than a new one.
    if (spareBytes_ + oldest->addressSpace <= kSpareBytes) {
      spareBytes_ += oldest->addressSpace;
      spare_.push_back(std::move(oldest));
    }
  }
}

std::unique_ptr<HostMemory::Region> HostMemory::NewRegion(size_t bytes) {
  const size_t usable = (bytes + kPage - 1) / kPage * kPage;
  {
    MemoryLocked lock;
    for (size_t i = spare_.size(); i-- > 0;) {
      if (spare_[i]->usable != usable || bytes > kMaxBlockSize) continue;
      std::unique_ptr<Region> region = std::move(spare_[i]);
      spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(i));
      spareBytes_ -= region->addressSpace;
      if (region->Renew()) return region;
      break;
    }
  }
  return std::make_unique<Region>(bytes);
}

void HostMemory::Spare(std::unique_ptr<Region> region) {
  MemoryLocked lock;
  if (spareBytes_ + region->addressSpace > kSpareBytes) return;
  spareBytes_ += region->addressSpace;
  spare_.push_back(std::move(region));
}

uint8_t* HostMemory::RenewBlock(size_t size) {
  auto region = NewRegion(size);
  if (!region->ok()) return nullptr;
  uint8_t* const block = region->End() - size;
  std::unique_ptr<Region> old;
  {
    MemoryLocked lock;
    old = std::move(blockRegion_);
    blockRegion_ = std::move(region);
  }
  if (old != nullptr) Quarantine(std::move(old));
  return block;
}

uint8_t* HostMemory::BlockPageStart() const { return blockRegion_->base; }

void HostMemory::CloseBlock() {
  DWORD old;
  MemoryLocked lock;
  VirtualProtect(blockRegion_->base, blockRegion_->usable, PAGE_NOACCESS, &old);
  blockClosed_ = true;
}

void HostMemory::OpenBlock() {
  if (!blockClosed_) return;
  DWORD old;
  MemoryLocked lock;
  VirtualProtect(blockRegion_->base, blockRegion_->usable, PAGE_READWRITE, &old);
  blockClosed_ = false;
}

std::string HostMemory::OpenedGuard() const {
  // Inaccessible: reserved only, or committed without access.
  auto open = [](const uint8_t* page) {
    MEMORY_BASIC_INFORMATION info = {};
    if (VirtualQuery(page, &info, sizeof info) == 0) return false;
    return info.State == MEM_COMMIT && (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0;
  };
  for (const auto& record : handles_) {
    const Region& region = *record->region;
    if (open(region.reservation)) {
      return "the inaccessible page before handle #" + std::to_string(record->number) + "'s data";
    }
    if (open(region.End())) {
      return "the inaccessible page after handle #" + std::to_string(record->number) + "'s data";
    }
  }
  if (open(blockRegion_->End())) return "the inaccessible page after the host's call block";
  if (open(releasedPage_->base)) return "the inaccessible page that released handles lead to";
  return std::string();
}

bool HostMemory::Classify(uintptr_t address, std::string* where, FaultFacts* facts) const {
  MemoryLocked lock;
  char text[160];
  const auto rule = [facts](Rule broken, int handle) {
    facts->rule = static_cast<uint32_t>(broken);
    if (handle != 0) {
      facts->flags |= FaultFacts::kHandle;
      facts->handle = static_cast<uint32_t>(handle);
    }
  };
  for (const auto& record : handles_) {
    if (record->region->Contains(address)) {
      if (record->region->BeforeBase(address)) {
        std::snprintf(text, sizeof text, "before the start of handle #%d, whose size is %u",
                      record->number, record->size);
        rule(Rule::HandleStart, record->number);
      } else {
        std::snprintf(text, sizeof text, "past the end of handle #%d, whose size is %u",
                      record->number, record->size);
        rule(Rule::HandleEnd, record->number);
      }
      *where = text;
      return true;
    }
  }
  for (const auto& region : poisoned_) {
    if (region->Contains(address)) {
      *where = "through a handle that the plug-in must not touch";
      rule(Rule::UntouchableHandle, 0);
      return true;
    }
  }
  if (releasedPage_->Contains(address)) {
    *where = "through a handle of an earlier call, which the host has released since";
    rule(Rule::ReleasedHandle, 0);
    return true;
  }
  for (auto old = quarantine_.rbegin(); old != quarantine_.rend(); ++old) {
    const Region& region = **old;
    if (!region.Contains(address)) continue;
    if (region.handle == 0) {
      *where = "in the call block of an earlier call";
      rule(Rule::EarlierBlock, 0);
    } else if (region.movedBy != nullptr) {
      std::snprintf(text, sizeof text, "in the old place of handle #%d, which %s has moved",
                    region.handle, region.movedBy);
      *where = text;
      rule(Rule::MovedData, region.handle);
      PutFactText(facts->detail, sizeof facts->detail, region.movedBy);
    } else {
      std::snprintf(text, sizeof text,
                    "in handle #%d of an earlier call, which the host has released since",
                    region.handle);
      *where = text;
      rule(Rule::EarlierHandle, region.handle);
    }
    return true;
  }
  if (blockRegion_ != nullptr && blockRegion_->Contains(address)) {
    if (blockRegion_->BeforeBase(address)) {
      *where = "before the host's call block";
      rule(Rule::BlockStart, 0);
    } else if (blockClosed_ && address < reinterpret_cast<uintptr_t>(blockRegion_->End())) {
      *where = "in the call block of a call that has returned";
      rule(Rule::ReturnedBlock, 0);
    } else {
      *where = "past the end of the host's call block";
      rule(Rule::BlockEnd, 0);
    }
    return true;
  }
  return false;
}

}  // namespace cvhost
