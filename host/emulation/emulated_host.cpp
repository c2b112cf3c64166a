#include "emulation/emulated_host.h"

#include <cstdio>
#include <cstring>

#include "emulation/call_clock.h"
#include "emulation/fault_report.h"
#include "emulation/plugin_threads.h"
#include "file/plugin_file.h"

namespace cvhost {

namespace {

constexpr size_t kPage = 4096;
// The largest block the host hands out; a larger resize fails as a real host's would.
constexpr size_t kMaxBlockSize = EmulatedHost::kMaxHandleSize;

EmulatedHost* gActiveHost = nullptr;

uint64_t NextNoise(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The noise byte for one offset of a handle's data, the same whatever else was filled.
uint8_t NoiseAt(uint64_t seed, size_t offset) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (offset + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint8_t>(z ^ (z >> 31));
}

uint8_t NonZero(uint8_t noise) { return noise != 0 ? noise : 0xA5; }

template <typename T>
void Put(uint8_t* block, size_t offset, T value) {
  std::memcpy(block + offset, &value, sizeof value);
}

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

// A retired region of at most this many bytes keeps its pages, made inaccessible.
constexpr size_t kKeptPagesBytes = 4u << 10;

// The handles a page of them holds.
constexpr size_t kTableSlots = kPage / sizeof(char*);

// Accessible pages between two inaccessible guard pages; the data is placed against one of them.
struct EmulatedHost::Region {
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
  }
  ~Region() {
    if (reservation != nullptr) VirtualFree(reservation, 0, MEM_RELEASE);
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

struct EmulatedHost::HandleRecord {
  // The pointer to the data, which the plug-in reads: a HostHandle is its address. It lives in
  // a page of handles.
  char** pointer = nullptr;
  char* place = nullptr;  // where the host put the data, whatever the plug-in did to *pointer
  uint32_t size = 0;
  uint32_t reportedSize = 0;  // what handleSize answers; the size unless overstated
  int number = 0;
  uint32_t moves = 0;  // how often the host has placed its data anew
  std::unique_ptr<Region> region;
};

// The routines the host lends through the call block, with the Windows standard convention. The
// host serves them to the thread it called the plug-in on, during the call: called from another
// thread, or after the call, they would work on the host's state behind its back.
struct HostRoutines {
  static EmulatedHost& Host(const char* routine) {
    EmulatedHost* host = gActiveHost;
    if (host == nullptr || !host->InCall()) {
      PluginFault(std::string("called the host's ") + routine +
                  " when no call was under way: the host's routines serve the call that lends "
                  "them, until it returns");
    }
    if (GetCurrentThreadId() != host->CallingThread()) {
      PluginFault(std::string("called the host's ") + routine +
                  " from a thread other than the one the host called the plug-in on, during " +
                  host->DescribeCall().substr(std::strlen("during ")) +
                  ": the host's routines are for the calling thread alone");
    }
    return *host;
  }

  static void __stdcall ResizeHandle(HostHandle handle, uint32_t newSize) {
    EmulatedHost& host = Host("resizeHandle");
    HostWork work(host);
    EmulatedHost::HandleRecord* record = host.Find(handle);
    if (record == nullptr) PluginFault("resizeHandle was given a handle the host never made");
    host.CheckPointer(*record, "resizeHandle");
    // Moved: placed anew. Resized where it is, the data's start shifts with its size, since it
    // ends at its guard, but its place is the same.
    const uint32_t moves = record->moves;
    host.Resize(*record, newSize);
    host.Record({Routine::ResizeHandle, record->number, newSize,
                 static_cast<uint16_t>(host.lastError_), record->moves != moves});
  }

  static uint32_t __stdcall HandleSize(HostHandle handle) {
    EmulatedHost& host = Host("handleSize");
    HostWork work(host);
    EmulatedHost::HandleRecord* record = host.Find(handle);
    if (record == nullptr) PluginFault("handleSize was given a handle the host never made");
    host.CheckPointer(*record, "handleSize");
    // The answer is the size the host reports, overstated or not; a move keeps the real one.
    const uint32_t answer = record->reportedSize;
    const bool moved = host.moveOnSizeQuery_ && record->moves < EmulatedHost::kMovesPerHandle &&
                       host.Move(*record, record->size, "handleSize");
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
    host.Record({Routine::MemoryError, 0, 0, code});
    return 0x5A5A0000u | code;
  }
};

EmulatedHost::EmulatedHost() : releasedPage_(std::make_unique<Region>(0)) {
  InstallFaultHandlers();
  RenewBlock();
}

void EmulatedHost::End(std::unique_ptr<EmulatedHost> host) {
  if (host != nullptr && PluginThreadsRun()) static_cast<void>(host.release());
}

EmulatedHost::~EmulatedHost() {
  // A thread of the plug-in's that still ran would run into its code once it is gone, and one
  // ended from outside may hold a lock that the unload needs: a plug-in whose threads still run
  // stays loaded until the process ends.
  if (module_ != nullptr && !PluginThreadsRun()) {
    gActiveHost = this;
    phase_ = Phase::Unload;
    SetCallNote("while the system unloaded the plug-in (in its DllMain)");
    PluginEntered("the unload of the plug-in (its DllMain)");
    PluginGetsThread(true);
    FreeLibrary(module_);
    HostGetsThread(true);
    PluginLeft();
    SetCallNote("");
    phase_ = Phase::None;
  }
  if (gActiveHost == this) gActiveHost = nullptr;
}

EmulatedHost* EmulatedHost::Active() { return gActiveHost; }

EmulatedHost::LoadResult EmulatedHost::Load(const std::string& path, std::string* error) {
  file_ = std::make_unique<PluginFile>(path);
  if (!file_->problem().empty()) {
    *error = "cannot load " + path + ": " + file_->problem();
    return LoadResult::CannotLoad;
  }
  // The libraries it needs are looked for beside it first.
  char full[MAX_PATH * 4];
  const DWORD fullLength = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  const std::string absolute =
      fullLength > 0 && fullLength < sizeof full ? std::string(full, fullLength) : path;
  WatchPluginThreads();
  gActiveHost = this;
  loadingPath_ = absolute;
  const FloatState before = CurrentFloatState();
  phase_ = Phase::Load;
  PluginEntered("the load of the plug-in (its DllMain)");
  PluginGetsThread(true);
  module_ = LoadLibraryExA(absolute.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const DWORD loadError = GetLastError();
  HostGetsThread(true);
  PluginLeft();
  phase_ = Phase::None;
  const FloatState after = CurrentFloatState();
  loadFloatChange_ = DescribeChangedFloatState(before, after);
  RestoreFloatState(before);
  if (module_ == nullptr) {
    *error = "cannot load " + path + ": " + SystemErrorText(loadError, path);
    const std::vector<std::string> missing = loadError == ERROR_MOD_NOT_FOUND
                                                 ? MissingLibraries(absolute, *file_)
                                                 : std::vector<std::string>();
    for (size_t i = 0; i < missing.size(); ++i) {
      *error += (i == 0 ? ": it needs " : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    }
    if (!missing.empty()) {
      *error += std::string(missing.size() == 1 ? ", which is" : ", which are") +
                " neither beside it nor on the system's search path: ship " +
                (missing.size() == 1 ? "it" : "them") +
                " beside the plug-in, or link it into the plug-in (with MinGW, -static)";
    }
    if (!loadFault_.empty()) *error += "; its DllMain met " + loadFault_;
    return LoadResult::CannotLoad;
  }
  entry_ = reinterpret_cast<EntryPoint>(
      reinterpret_cast<void*>(GetProcAddress(module_, "CVExternCallProc")));
  if (entry_ == nullptr) {
    *error = NoEntryPointMessage(path, file_->DecoratedEntryName());
    return LoadResult::NoEntry;
  }
  RouteGuardedImports(module_, file_.get());
  RouteThreadCreation(module_, file_.get());
  return LoadResult::Loaded;
}

char* EmulatedHost::Place(const Region& region, size_t size) const {
  return reinterpret_cast<char*>(dataAfterGuard_ ? region.base : region.End() - size);
}

void EmulatedHost::Quarantine(std::unique_ptr<Region> region) {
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

std::unique_ptr<EmulatedHost::Region> EmulatedHost::NewRegion(size_t bytes) {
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

HostHandle EmulatedHost::NewHandle(std::string_view bytes) {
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

HostHandle EmulatedHost::NewPoisonedHandle() {
  auto region = std::make_unique<Region>(0);
  if (!region->ok()) return nullptr;
  HostHandle handle = reinterpret_cast<HostHandle>(region->End());
  ++nextHandleNumber_;
  MemoryLocked lock;
  poisoned_.push_back(std::move(region));
  return handle;
}

void EmulatedHost::ReleaseHandles() {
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

void EmulatedHost::Spare(std::unique_ptr<Region> region) {
  MemoryLocked lock;
  if (spareBytes_ + region->addressSpace > kSpareBytes) return;
  spareBytes_ += region->addressSpace;
  spare_.push_back(std::move(region));
}

EmulatedHost::HandleRecord* EmulatedHost::Find(HostHandle handle) const {
  for (const auto& record : handles_) {
    if (record->pointer == handle) return record.get();
  }
  return nullptr;
}

void EmulatedHost::CheckPointer(const HandleRecord& record, const char* routine) {
  if (*record.pointer == record.place || !pointerChange_.empty()) return;
  pointerChange_ = "changed the pointer of handle #" + std::to_string(record.number) +
                   " to its data from " + Hex(reinterpret_cast<uintptr_t>(record.place)) + " to " +
                   Hex(reinterpret_cast<uintptr_t>(*record.pointer)) + " (seen when it called " +
                   routine + ")";
}

std::string EmulatedHost::ChangedHandlePointer() {
  for (const auto& record : handles_) CheckPointer(*record, "nothing more: when the call returned");
  return pointerChange_;
}

void EmulatedHost::OverstateSize(HostHandle handle, uint32_t reportedSize) {
  HandleRecord* record = Find(handle);
  if (record != nullptr) record->reportedSize = reportedSize;
}

std::string EmulatedHost::Contents(HostHandle handle) const {
  const HandleRecord* record = Find(handle);
  return record == nullptr ? std::string() : std::string(record->place, record->size);
}

size_t EmulatedHost::CopyContents(HostHandle handle, char* to, size_t capacity) const {
  const HandleRecord* record = Find(handle);
  if (record == nullptr) return 0;
  const size_t size = record->size < capacity ? record->size : capacity;
  std::memcpy(to, record->place, size);
  return size;
}

uint32_t EmulatedHost::Size(HostHandle handle) const {
  const HandleRecord* record = Find(handle);
  return record == nullptr ? 0 : record->size;
}

int EmulatedHost::Number(HostHandle handle) const {
  const HandleRecord* record = Find(handle);
  return record == nullptr ? 0 : record->number;
}

uint8_t EmulatedHost::GrownByte(size_t offset) const {
  // 97 is odd, so the rounds 0 to 255 of one offset give 256 different bytes.
  return static_cast<uint8_t>(NoiseAt(fillSeed_, offset) + 97u * fillRound_);
}

void EmulatedHost::Resize(HandleRecord& record, uint32_t newSize) {
  if (failNextResize_ || failEveryResize_ != 0) {
    lastError_ = failNextResize_ ? failCode_ : failEveryResize_;
    failNextResize_ = false;
    return;
  }
  const bool mayMove = record.moves < kMovesPerHandle;
  if (newSize == record.size && !(moveOnResize_ && mayMove)) {
    lastError_ = 0;
    return;
  }
  if (!mayMove && newSize <= record.region->usable) {
    ResizeInPlace(record, newSize);
    lastError_ = 0;
    return;
  }
  lastError_ = Move(record, newSize, "a resize") ? 0 : kMemFullError;
}

void EmulatedHost::ResizeInPlace(HandleRecord& record, uint32_t newSize) {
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

bool EmulatedHost::Move(HandleRecord& record, uint32_t newSize, const char* movedBy) {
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

bool EmulatedHost::SetClock(ClockMode mode, const FakeClockSettings& fake) {
  return RouteClock(module_, file_.get(), mode, fake);
}

void EmulatedHost::RenewBlock() {
  auto region = NewRegion(kBlockSize);
  if (!region->ok()) HostFailure("no memory for a new call block");
  std::unique_ptr<Region> old;
  {
    MemoryLocked lock;
    old = std::move(blockRegion_);
    block_ = region->End() - kBlockSize;
    blockRegion_ = std::move(region);
  }
  if (old != nullptr) Quarantine(std::move(old));
}

void EmulatedHost::CloseBlock() {
  DWORD old;
  MemoryLocked lock;
  VirtualProtect(blockRegion_->base, blockRegion_->usable, PAGE_NOACCESS, &old);
  blockClosed_ = true;
}

void EmulatedHost::OpenBlock() {
  if (!blockClosed_) return;
  DWORD old;
  MemoryLocked lock;
  VirtualProtect(blockRegion_->base, blockRegion_->usable, PAGE_READWRITE, &old);
  blockClosed_ = false;
}

void EmulatedHost::PrepareBlock(uint8_t callKind, uint64_t noiseSeed) {
  OpenBlock();
  uint64_t state = noiseSeed | 1;
  for (size_t i = 0; i < kBlockSize; ++i)
    block_[i] = NonZero(static_cast<uint8_t>(NextNoise(state)));
  // The same noise in front of every block: what matters is that the host knows it.
  if (front_.empty()) {
    front_.resize(static_cast<size_t>(block_ - blockRegion_->base));
    for (size_t i = 0; i < front_.size(); ++i) {
      front_[i] = NonZero(NoiseAt(0xF0F0F0F0F0F0F0F1ull, i));
    }
  }
  std::memcpy(blockRegion_->base, front_.data(), front_.size());
  block_[kOffsetCallKind] = callKind;
  Put(block_, kOffsetResizeHandle, &HostRoutines::ResizeHandle);
  Put(block_, kOffsetHandleSize, &HostRoutines::HandleSize);
  Put(block_, kOffsetMemoryError, &HostRoutines::MemoryError);
}

std::string EmulatedHost::ChangedBeforeBlock() const {
  const uint8_t* front = blockRegion_->base;
  if (front_.empty() || std::memcmp(front, front_.data(), front_.size()) == 0) return std::string();
  for (size_t i = front_.size(); i-- > 0;) {
    const uint8_t expected = front_[i];
    if (front[i] == expected) continue;
    char text[96];
    std::snprintf(text, sizeof text, "the byte %u before the call block (0x%02x to 0x%02x)",
                  static_cast<unsigned>(block_ - (front + i)), expected, front[i]);
    return text;
  }
  return std::string();
}

void EmulatedHost::Record(const HostEvent& event) {
  if (log_.size() >= kMaxLogEvents) {
    HostFailure("the host's log of the call reached its bound of " + std::to_string(kMaxLogEvents) +
                " events (the plug-in's calls of the host's routines, GetTickCount and Sleep): the "
                "host cannot judge a longer call");
  }
  log_.push_back(event);
}

EntryRegisters EmulatedHost::Call() {
  gActiveHost = this;
  callKind_ = block_[kOffsetCallKind];
  std::memcpy(&callIndex_, block_ + kOffsetFunctionIndex, sizeof callIndex_);
  // For the threads the call may start: the call in the words of its note ("in the call of
  // function 0 ...") or, without one, of the host's.
  const std::string_view note = CurrentCallNote();
  std::string_view words = note.compare(0, 3, "in ") == 0 ? note.substr(3) : note;
  std::string described;
  if (words.empty()) words = described = DescribeCall().substr(std::strlen("during "));
  callingThread_ = GetCurrentThreadId();
  PutFaultHandlersFirst();
  inCall_ = true;
  PluginEntered(words);
  PluginGetsThread(true);
  const EntryRegisters left = CallEntry(entry_, block_);
  HostGetsThread(true);
  PluginLeft();
  const std::string guard = guardCheck_ ? OpenedGuard() : std::string();
  if (!guard.empty()) {
    PluginFault("made " + guard +
                " accessible (with VirtualProtect, VirtualAlloc or the like): the host's memory "
                "is the host's, its protection too");
  }
  inCall_ = false;
  return left;
}

std::string EmulatedHost::OpenedGuard() const {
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

std::string NoEntryPointMessage(const std::string& path, const std::string& decorated) {
  if (decorated.empty()) return path + " exports no CVExternCallProc: it is not a plug-in";
  return path + " exports \"" + decorated +
         "\" but no CVExternCallProc: the host looks for the plain name. Export the entry point "
         "undecorated, with a module-definition (.def) file whose EXPORTS line reads "
         "\"CVExternCallProc = " +
         decorated +
         "\" (with MinGW, linking with -Wl,--kill-at does the same), and declare it extern \"C\" "
         "void __stdcall CVExternCallProc(void* block)";
}

std::string EmulatedHost::DescribeCall() const {
  char text[64];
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

HMODULE EmulatedHost::ModuleOf(uintptr_t address) const {
  if (module_ != nullptr || phase_ != Phase::Load) return module_;
  // While it loads, the system has mapped the plug-in but not yet said where: the image that
  // holds the address is the plug-in's when the system loaded it from the plug-in's path.
  MEMORY_BASIC_INFORMATION region = {};
  if (VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof region) == 0 ||
      region.Type != MEM_IMAGE || region.AllocationBase == nullptr) {
    return nullptr;
  }
  const auto candidate = static_cast<HMODULE>(region.AllocationBase);
  char name[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameA(candidate, name, sizeof name);
  if (length == 0 || length >= sizeof name || length != loadingPath_.size() ||
      CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, name, static_cast<int>(length),
                     loadingPath_.data(), static_cast<int>(length)) != CSTR_EQUAL) {
    return nullptr;
  }
  return candidate;
}

EmulatedHost::InitResult EmulatedHost::Initialise(int16_t hostVersion) {
  PrepareBlock(kCallInit);
  Put(block_, kOffsetInterfaceVersion, hostVersion);
  int32_t noise;
  std::memcpy(&noise, block_ + kOffsetResult, sizeof noise);
  InitResult result;
  result.registers = Call();
  std::memcpy(&result.reply, block_ + kOffsetResult, sizeof result.reply);
  result.replied = result.reply != noise;
  return result;
}

void EmulatedHost::CallExternal(uint32_t functionIndex, HostHandle parameter, HostHandle result) {
  PrepareBlock(kCallExternal);
  Put(block_, kOffsetFunctionIndex, functionIndex);
  Put(block_, kOffsetParameter, parameter);
  Put(block_, kOffsetResult, result);
  Call();
}

std::string EmulatedHost::Describe(const HostEvent& event) {
  char line[112];
  switch (event.routine) {
    case Routine::ResizeHandle:
      std::snprintf(line, sizeof line, "resizeHandle(#%d, %u)%s", event.handle, event.argument,
                    event.moved ? ", data moved" : "");
      break;
    case Routine::HandleSize:
      std::snprintf(line, sizeof line, "handleSize(#%d) -> %u%s", event.handle, event.answer,
                    event.moved ? ", data moved" : "");
      break;
    case Routine::MemoryError:
      std::snprintf(line, sizeof line, "memoryError() -> %d", static_cast<int16_t>(event.answer));
      break;
    case Routine::ReadTicks:
      std::snprintf(line, sizeof line, "GetTickCount() -> %u", event.answer);
      break;
    case Routine::Sleep:
      std::snprintf(line, sizeof line, "Sleep(%u)", event.argument);
      break;
  }
  return line;
}

bool EmulatedHost::Classify(uintptr_t address, std::string* where) const {
  MemoryLocked lock;
  char text[160];
  for (const auto& record : handles_) {
    if (record->region->Contains(address)) {
      if (record->region->BeforeBase(address)) {
        std::snprintf(text, sizeof text, "before the start of handle #%d, whose size is %u",
                      record->number, record->size);
      } else {
        std::snprintf(text, sizeof text, "past the end of handle #%d, whose size is %u",
                      record->number, record->size);
      }
      *where = text;
      return true;
    }
  }
  for (const auto& region : poisoned_) {
    if (region->Contains(address)) {
      *where = "through a handle that the plug-in must not touch";
      return true;
    }
  }
  if (releasedPage_->Contains(address)) {
    *where = "through a handle of an earlier call, which the host has released since";
    return true;
  }
  for (auto old = quarantine_.rbegin(); old != quarantine_.rend(); ++old) {
    const Region& region = **old;
    if (!region.Contains(address)) continue;
    if (region.handle == 0) {
      *where = "in the call block of an earlier call";
    } else if (region.movedBy != nullptr) {
      std::snprintf(text, sizeof text, "in the old place of handle #%d, which %s has moved",
                    region.handle, region.movedBy);
      *where = text;
    } else {
      std::snprintf(text, sizeof text,
                    "in handle #%d of an earlier call, which the host has released since",
                    region.handle);
      *where = text;
    }
    return true;
  }
  if (blockRegion_ != nullptr && blockRegion_->Contains(address)) {
    if (blockRegion_->BeforeBase(address)) {
      *where = "before the host's call block";
    } else if (blockClosed_ && address < reinterpret_cast<uintptr_t>(blockRegion_->End())) {
      *where = "in the call block of a call that has returned";
    } else {
      *where = "past the end of the host's call block";
    }
    return true;
  }
  return false;
}

}  // namespace cvhost
