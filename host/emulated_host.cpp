/*
 * Plays the database host inside one process: it loads a plug-in, fills a call block, lends it the
 * host's routines and hands it memory that faults when touched out of bounds. After Load, Init and
 * CallExternal each fill the block with noise, put their fields over it and enter the plug-in
 * through Call. The plug-in's calls back arrive in static routines, which find the host through
 * one global pointer, change the handle's record and add to the log. Memory that data has moved
 * out of stays reserved but inaccessible, so Classify can tell from a fault's address what was
 * touched.
 */
#include "emulated_host.h"

#include <cstdio>
#include <cstring>

#include "fault_report.h"
#include "plugin_file.h"

namespace cvhost {

namespace {

// Protection works on whole pages, so Region's rounding and its guard depend on this being the
// processor's page size.
constexpr size_t kPage = 4096;
// The largest block the host hands out; a larger resize fails as a real host's would.
constexpr size_t kMaxBlockSize = EmulatedHost::kMaxHandleSize;

// The lent routines receive only what the plug-in passes, so they find their host here. Call sets
// it and it stays set after the call returns, until another host makes a call or this one is
// destroyed.
EmulatedHost* gActiveHost = nullptr;

// Each result depends on the one before, and a state of 0 would stay 0 for good, so the caller
// must start from another value.
uint64_t NextNoise(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The noise byte for one offset of a handle's data, the same whatever else was filled.
uint8_t NoiseAt(uint64_t seed, size_t offset) {
  // Only the seed and the offset go in, so growing from 10 to 30 bytes gives byte 25 the same
  // value as growing from 10 to 20 and then to 30.
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (offset + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint8_t>(z ^ (z >> 31));
}

// Copies as many bytes as the value's type has, with no need for alignment, so the argument's type
// decides the width of the field. An int16_t fills two bytes and leaves the noise around them.
template <typename T>
void Put(uint8_t* block, size_t offset, T value) {
  std::memcpy(block + offset, &value, sizeof value);
}

}  // namespace

// Accessible pages followed by one inaccessible guard page; data is placed to end at the guard.
struct EmulatedHost::Region {
  // Null when the size was too large or the memory ran out; whoever makes a handle or moves one
  // checks it before going on.
  uint8_t* base = nullptr;
  size_t usable = 0;  // bytes before the guard page
  bool retired = false;
  // Stays null until Move sets it. The pointer alone is kept, so it has to be a string that lives
  // on, such as a literal.
  const char* movedBy = nullptr;  // the host routine that moved a handle's data out of it

  explicit Region(size_t bytes) {
    if (bytes > kMaxBlockSize) return;
    // Rounds up to whole pages: 1 gives 4096, 4096 stays, 4097 gives 8192. 0 stays 0, which leaves
    // the guard page alone, so End() itself is then inaccessible.
    usable = (bytes + kPage - 1) / kPage * kPage;
    base = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, usable + kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (base == nullptr) return;
    DWORD old;
    VirtualProtect(base + usable, kPage, PAGE_NOACCESS, &old);
  }
  ~Region() {
    if (base != nullptr) VirtualFree(base, 0, MEM_RELEASE);
  }
  // The guard page counts as part of the region, because that is where an access just past the end
  // faults.
  bool Contains(uintptr_t address) const {
    auto start = reinterpret_cast<uintptr_t>(base);
    return base != nullptr && address >= start && address < start + usable + kPage;
  }
  uint8_t* End() const { return base + usable; }
  // Kept reserved rather than freed, so a stale pointer into it faults instead of reaching
  // memory that was handed out again.
  void Retire() {
    DWORD old;
    VirtualProtect(base, usable + kPage, PAGE_NOACCESS, &old);
    retired = true;
  }
};

// Records are held by pointer and must not be copied or moved in memory, since the plug-in keeps
// the address of data as its handle. It reaches the bytes through that address, so a move shows
// only when it reads data again.
struct EmulatedHost::HandleRecord {
  char* data = nullptr;  // the master pointer: a HostHandle is its address
  uint32_t size = 0;
  uint32_t reportedSize = 0;  // what handleSize answers; the size unless overstated
  int number = 0;
  std::unique_ptr<Region> region;
  std::vector<std::unique_ptr<Region>> retired;
};

// The routines the host lends through the call block, with the Windows standard convention.
struct HostRoutines {
  static void __stdcall ResizeHandle(HostHandle handle, uint32_t newSize) {
    EmulatedHost& host = *gActiveHost;
    EmulatedHost::HandleRecord* record = host.Find(handle);
    // Find searches the real handles only, so a poisoned handle ends up here too. The lines below
    // use the record, so they rely on PluginFault not returning.
    if (record == nullptr) PluginFault("resizeHandle was given a handle the host never made");
    // Comparing pointers is enough to notice a move: the old region stays reserved, so the new
    // data cannot get the same address.
    const char* before = record->data;
    host.Resize(*record, newSize);
    host.log_.push_back({Routine::ResizeHandle, record->number, newSize,
                         static_cast<uint16_t>(host.lastError_), record->data != before});
  }

  static uint32_t __stdcall HandleSize(HostHandle handle) {
    EmulatedHost& host = *gActiveHost;
    EmulatedHost::HandleRecord* record = host.Find(handle);
    if (record == nullptr) PluginFault("handleSize was given a handle the host never made");
    // The answer is the size the host reports, overstated or not; a move keeps the real one.
    const uint32_t answer = record->reportedSize;
    // A move that fails for want of memory is no error here: the answer is given all the same and
    // the last error stays as it was. Move sets reportedSize to the real size, so an overstated
    // answer has to be put back after it.
    const bool moved = host.moveOnSizeQuery_ && host.Move(*record, record->size, "handleSize");
    record->reportedSize = answer;
    host.log_.push_back({Routine::HandleSize, record->number, 0, answer, moved});
    return answer;
  }

  // The code is 16 bits wide; the upper half of the register carries noise, which a plug-in
  // that reads more than 16 bits would take for a failure.
  static uint32_t __stdcall MemoryError() {
    EmulatedHost& host = *gActiveHost;
    const uint16_t code = static_cast<uint16_t>(host.lastError_);
    host.log_.push_back({Routine::MemoryError, 0, 0, code});
    // For -108 the code is 0xFF94 and the plug-in gets 0x5A5AFF94, while the log keeps the code
    // alone. Asking does not clear the error; it stands until the next resize.
    return 0x5A5A0000u | code;
  }
};

EmulatedHost::EmulatedHost() {
  InstallFaultHandlers();
  RenewBlock();
}

// The library is freed in the body, before the members go, so the handles and blocks still exist
// while the plug-in's own unloading code runs.
EmulatedHost::~EmulatedHost() {
  if (gActiveHost == this) gActiveHost = nullptr;
  if (module_ != nullptr) FreeLibrary(module_);
}

EmulatedHost* EmulatedHost::Active() { return gActiveHost; }

EmulatedHost::LoadResult EmulatedHost::Load(const std::string& path, std::string* error) {
  // Comes before LoadLibraryA, because loading already runs the plug-in's start-up code.
  const std::string problem = PluginFileProblem(path);
  if (!problem.empty()) {
    *error = "cannot load " + path + ": " + problem;
    return LoadResult::CannotLoad;
  }
  module_ = LoadLibraryA(path.c_str());
  if (module_ == nullptr) {
    *error = "cannot load " + path + ": " + SystemErrorText(GetLastError(), path);
    return LoadResult::CannotLoad;
  }
  entry_ = reinterpret_cast<EntryPoint>(
      reinterpret_cast<void*>(GetProcAddress(module_, "CVExternCallProc")));
  if (entry_ == nullptr) {
    // A 32-bit __stdcall function with one pointer parameter is commonly exported as
    // _CVExternCallProc@4, which a lookup of the plain name misses. The module stays loaded on
    // this path and the destructor frees it.
    const std::string decorated = DecoratedEntryName(module_);
    if (decorated.empty()) {
      *error = path + " exports no CVExternCallProc: it is not a plug-in";
    } else {
      *error = path + " exports \"" + decorated +
               "\" but no CVExternCallProc: the host looks for the plain name. Export the "
               "entry point undecorated, with a module-definition (.def) file whose EXPORTS "
               "line reads \"CVExternCallProc = " +
               decorated +
               "\" (with MinGW, linking with -Wl,--kill-at does the same), and declare it "
               "extern \"C\" void __stdcall CVExternCallProc(void* block)";
    }
    return LoadResult::NoEntry;
  }
  RouteProcessEnding(module_);
  return LoadResult::Loaded;
}

HostHandle EmulatedHost::NewHandle(std::string_view bytes) {
  if (bytes.size() > kMaxHandleSize) return nullptr;
  auto record = std::make_unique<HandleRecord>();
  // Numbers start at 1, as Number answers 0 for an unknown handle. Poisoned handles count too:
  // after two real ones and a poisoned one, the next is #4.
  record->number = static_cast<int>(handles_.size() + poisoned_.size()) + 1;
  record->region = std::make_unique<Region>(bytes.size());
  if (record->region->base == nullptr) return nullptr;
  record->size = static_cast<uint32_t>(bytes.size());
  record->reportedSize = record->size;
  // The data ends exactly at the guard page: 5 bytes start at offset 4091 of their page, and
  // reading a sixth faults. Empty data points at the guard page itself.
  record->data = reinterpret_cast<char*>(record->region->End() - bytes.size());
  if (!bytes.empty()) std::memcpy(record->data, bytes.data(), bytes.size());
  HostHandle handle = &record->data;
  handles_.push_back(std::move(record));
  return handle;
}

// The handle's own address lies in the guard page, so even reading the master pointer through it
// faults. Since it has no record, Size answers 0 for it and Contents an empty string.
HostHandle EmulatedHost::NewPoisonedHandle() {
  auto region = std::make_unique<Region>(0);
  HostHandle handle = reinterpret_cast<HostHandle>(region->End());
  poisoned_.push_back(std::move(region));
  return handle;
}

// Frees the old places along with the current ones, so their addresses may be handed out again and
// Classify no longer knows them. Numbering starts again at 1.
void EmulatedHost::ReleaseHandles() {
  handles_.clear();
  poisoned_.clear();
}

EmulatedHost::HandleRecord* EmulatedHost::Find(HostHandle handle) const {
  // Compares addresses without following the handle, so any value a plug-in passes can be looked
  // up.
  for (const auto& record : handles_) {
    if (&record->data == handle) return record.get();
  }
  return nullptr;
}

void EmulatedHost::OverstateSize(HostHandle handle, uint32_t reportedSize) {
  HandleRecord* record = Find(handle);
  // Changes only the answer of handleSize. A resize that moves the data sets it back to the real
  // size; one that fails or has nothing to do leaves it.
  if (record != nullptr) record->reportedSize = reportedSize;
}

std::string EmulatedHost::Contents(HostHandle handle) const {
  const HandleRecord* record = Find(handle);
  // Takes the real size, not the reported one, and keeps zero bytes, as the length is given.
  return record == nullptr ? std::string() : std::string(record->data, record->size);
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
  // Inverting flips every bit, 0x3C to 0xC3, so two runs with one seed, one of them inverted,
  // differ in every grown byte that the plug-in left unwritten.
  return NoiseAt(fillSeed_, offset) ^ (fillInverted_ ? 0xFF : 0x00);
}

void EmulatedHost::Resize(HandleRecord& record, uint32_t newSize) {
  // Ordered failures come first, even for a resize to the same size, and leave data and sizes
  // untouched. With both kinds set, the first resize gets failCode_ and the later ones
  // failEveryResize_.
  if (failNextResize_ || failEveryResize_ != 0) {
    lastError_ = failNextResize_ ? failCode_ : failEveryResize_;
    failNextResize_ = false;
    return;
  }
  if (newSize == record.size && !moveOnResize_) {
    lastError_ = 0;
    return;
  }
  lastError_ = Move(record, newSize, "a resize") ? 0 : kMemFullError;
}

bool EmulatedHost::Move(HandleRecord& record, uint32_t newSize, const char* movedBy) {
  // The new place is made first, so that a failure leaves the record as it was.
  auto region = std::make_unique<Region>(newSize);
  if (region->base == nullptr) return false;
  char* data = reinterpret_cast<char*>(region->End() - newSize);
  const uint32_t kept = newSize < record.size ? newSize : record.size;
  std::memcpy(data, record.data, kept);
  // Fresh pages are zero, so with a seed of 0 the grown bytes read as zeros. Growing from 4 to 10
  // fills offsets 4 to 9; shrinking fills nothing.
  if (fillSeed_ != 0) {
    for (uint32_t i = kept; i < newSize; ++i) data[i] = static_cast<char>(GrownByte(i));
  }
  // Must follow the copy, since the old data can no longer be read after it.
  record.region->Retire();
  record.region->movedBy = movedBy;
  record.retired.push_back(std::move(record.region));
  record.region = std::move(region);
  record.data = data;
  record.size = newSize;
  record.reportedSize = newSize;
  return true;
}

bool EmulatedHost::SetClock(ClockMode mode, const FakeClockSettings& fake) {
  return RouteClock(module_, mode, fake);
}

void EmulatedHost::RenewBlock() {
  // Made while the old block is still reserved, so the new one gets another address and a pointer
  // kept from an earlier call faults. Its contents are zero until PrepareBlock fills it.
  auto region = std::make_unique<Region>(kBlockSize);
  if (!blockRegions_.empty()) blockRegions_.back()->Retire();
  block_ = region->End() - kBlockSize;
  blockRegions_.push_back(std::move(region));
}

void EmulatedHost::PrepareBlock(uint8_t callKind, uint64_t noiseSeed) {
  // Setting the lowest bit keeps the state from being 0; seeds 6 and 7 therefore give the same
  // noise.
  uint64_t state = noiseSeed | 1;
  for (size_t i = 0; i < kBlockSize; ++i) {
    const auto noise = static_cast<uint8_t>(NextNoise(state));
    // No noise byte is zero, so a field that this kind of call leaves unset doesn't pass for a
    // null pointer or a 0. Callers put their own fields in afterwards, as this loop overwrites the
    // whole block.
    block_[i] = noise != 0 ? noise : 0xA5;
  }
  block_[kOffsetCallKind] = callKind;
  Put(block_, kOffsetResizeHandle, &HostRoutines::ResizeHandle);
  Put(block_, kOffsetHandleSize, &HostRoutines::HandleSize);
  Put(block_, kOffsetMemoryError, &HostRoutines::MemoryError);
}

EntryRegisters EmulatedHost::Call() {
  gActiveHost = this;
  inCall_ = true;
  // Kind and index are copied out before the plug-in runs, because it can overwrite the block, and
  // DescribeCall needs them after a fault. For CallInit the index is just noise, and DescribeCall
  // leaves it out.
  callKind_ = block_[kOffsetCallKind];
  std::memcpy(&callIndex_, block_ + kOffsetFunctionIndex, sizeof callIndex_);
  const EntryRegisters left = CallEntry(entry_, block_);
  inCall_ = false;
  return left;
}

std::string EmulatedHost::DescribeCall() const {
  char text[64];
  if (callKind_ == kCallInit) return "during CallInit";
  if (callKind_ == kCallExternal) {
    std::snprintf(text, sizeof text, "during the call of function %lu",
                  static_cast<unsigned long>(callIndex_));
  } else {
    std::snprintf(text, sizeof text, "during a call of kind %u", callKind_);
  }
  return text;
}

int32_t EmulatedHost::Init(int16_t hostVersion) {
  PrepareBlock(kCallInit);
  Put(block_, kOffsetInterfaceVersion, hostVersion);
  Call();
  int32_t reply;
  // The result field held noise before the call, so a plug-in that writes no reply leaves a number
  // without a zero byte in it.
  std::memcpy(&reply, block_ + kOffsetResult, sizeof reply);
  return reply;
}

void EmulatedHost::CallExternal(uint32_t functionIndex, HostHandle parameter, HostHandle result) {
  // Resets neither the log nor the last error, so both carry over from earlier calls.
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
      // The log holds the code as 16 unsigned bits; the cast turns 65428 back into -108.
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

// *where is written only when the address is known; false means that it lies in none of this
// host's regions.
bool EmulatedHost::Classify(uintptr_t address, std::string* where) const {
  char text[160];
  for (const auto& record : handles_) {
    if (record->region->Contains(address)) {
      std::snprintf(text, sizeof text, "past the end of handle #%d, whose size is %u",
                    record->number, record->size);
      *where = text;
      return true;
    }
    for (const auto& old : record->retired) {
      if (old->Contains(address)) {
        // movedBy is set for every region in this list, as Move alone fills it; the text then
        // reads "which a resize has moved" or "which handleSize has moved".
        std::snprintf(text, sizeof text, "in the old place of handle #%d, which %s has moved",
                      record->number, old->movedBy);
        *where = text;
        return true;
      }
    }
  }
  for (size_t i = 0; i < poisoned_.size(); ++i) {
    if (poisoned_[i]->Contains(address)) {
      *where = "through a handle that the plug-in must not touch";
      return true;
    }
  }
  for (const auto& region : blockRegions_) {
    if (region->Contains(address)) {
      *where = region->retired ? "in the call block of an earlier call"
                               : "past the end of the host's call block";
      return true;
    }
  }
  return false;
}

}  // namespace cvhost
