#include "emulated_host.h"

#include <cstdio>
#include <cstring>

namespace cvhost {

namespace {

constexpr size_t kPage = 4096;
// The largest block the host hands out; a larger resize fails as a real host's would.
constexpr size_t kMaxBlockSize = 64u << 20;

// The host whose call is under way: the routines the plug-in calls carry no context.
EmulatedHost* gActiveHost = nullptr;

uint32_t gFakeTicks = 0;
ClockMode gClockMode = ClockMode::System;
DWORD(WINAPI* gSystemGetTickCount)() = nullptr;
void(WINAPI* gSystemSleep)(DWORD) = nullptr;

uint64_t NextNoise(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

template <typename T>
void Put(uint8_t* block, size_t offset, T value) {
  std::memcpy(block + offset, &value, sizeof value);
}

[[noreturn]] void PluginFault(const std::string& what) {
  std::fprintf(stderr, "cvhost: plug-in fault: %s\n", what.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), kExitPluginFault);
  for (;;) {
  }
}

}  // namespace

// Accessible pages followed by one inaccessible guard page; data is placed to end at the guard.
struct EmulatedHost::Region {
  uint8_t* base = nullptr;
  size_t usable = 0;  // bytes before the guard page
  bool retired = false;
  const char* movedBy = nullptr;  // the host routine that moved a handle's data out of it

  explicit Region(size_t bytes) {
    if (bytes > kMaxBlockSize) return;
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
    if (record == nullptr) PluginFault("resizeHandle was given a handle the host never made");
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
    return 0x5A5A0000u | code;
  }

  static DWORD WINAPI GetTickCount() {
    const DWORD ticks = gClockMode == ClockMode::Fake ? gFakeTicks : gSystemGetTickCount();
    if (gActiveHost != nullptr) gActiveHost->log_.push_back({Routine::ReadTicks, 0, 0, ticks});
    return ticks;
  }

  static void WINAPI Sleep(DWORD milliseconds) {
    if (gActiveHost != nullptr) {
      gActiveHost->log_.push_back({Routine::Sleep, 0, milliseconds, 0});
    }
    if (gClockMode == ClockMode::Fake) {
      gFakeTicks += milliseconds;
    } else {
      gSystemSleep(milliseconds);
    }
  }
};

EmulatedHost::EmulatedHost() {
  exceptionHandler_ = AddVectoredExceptionHandler(1, &EmulatedHost::OnException);
  RenewBlock();
}

EmulatedHost::~EmulatedHost() {
  if (gActiveHost == this) gActiveHost = nullptr;
  if (exceptionHandler_ != nullptr) RemoveVectoredExceptionHandler(exceptionHandler_);
  if (module_ != nullptr) FreeLibrary(module_);
}

EmulatedHost::LoadResult EmulatedHost::Load(const std::string& path, std::string* error) {
  module_ = LoadLibraryA(path.c_str());
  if (module_ == nullptr) {
    *error = "cannot load " + path + ": " + SystemErrorText(GetLastError());
    return LoadResult::CannotLoad;
  }
  entry_ = reinterpret_cast<EntryPoint>(
      reinterpret_cast<void*>(GetProcAddress(module_, "CVExternCallProc")));
  if (entry_ == nullptr) {
    *error = path + " exports no CVExternCallProc: it is not a plug-in";
    return LoadResult::NoEntry;
  }
  return LoadResult::Loaded;
}

HostHandle EmulatedHost::NewHandle(std::string_view bytes) {
  auto record = std::make_unique<HandleRecord>();
  record->number = static_cast<int>(handles_.size() + poisoned_.size()) + 1;
  record->region = std::make_unique<Region>(bytes.size());
  record->size = static_cast<uint32_t>(bytes.size());
  record->reportedSize = record->size;
  record->data = reinterpret_cast<char*>(record->region->End() - bytes.size());
  if (!bytes.empty()) std::memcpy(record->data, bytes.data(), bytes.size());
  HostHandle handle = &record->data;
  handles_.push_back(std::move(record));
  return handle;
}

HostHandle EmulatedHost::NewPoisonedHandle() {
  auto region = std::make_unique<Region>(0);
  HostHandle handle = reinterpret_cast<HostHandle>(region->End());
  poisoned_.push_back(std::move(region));
  return handle;
}

EmulatedHost::HandleRecord* EmulatedHost::Find(HostHandle handle) const {
  for (const auto& record : handles_) {
    if (&record->data == handle) return record.get();
  }
  return nullptr;
}

void EmulatedHost::OverstateSize(HostHandle handle, uint32_t reportedSize) {
  HandleRecord* record = Find(handle);
  if (record != nullptr) record->reportedSize = reportedSize;
}

std::string EmulatedHost::Contents(HostHandle handle) const {
  const HandleRecord* record = Find(handle);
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

void EmulatedHost::Resize(HandleRecord& record, uint32_t newSize) {
  if (failNextResize_) {
    failNextResize_ = false;
    lastError_ = failCode_;
    return;
  }
  if (newSize == record.size && !moveOnResize_) {
    lastError_ = 0;
    return;
  }
  lastError_ = Move(record, newSize, "a resize") ? 0 : kMemFullError;
}

bool EmulatedHost::Move(HandleRecord& record, uint32_t newSize, const char* movedBy) {
  auto region = std::make_unique<Region>(newSize);
  if (region->base == nullptr) return false;
  char* data = reinterpret_cast<char*>(region->End() - newSize);
  std::memcpy(data, record.data, newSize < record.size ? newSize : record.size);
  record.region->Retire();
  record.region->movedBy = movedBy;
  record.retired.push_back(std::move(record.region));
  record.region = std::move(region);
  record.data = data;
  record.size = newSize;
  record.reportedSize = newSize;
  return true;
}

bool EmulatedHost::SetClock(ClockMode mode, uint32_t fakeStartTicks) {
  gClockMode = mode;
  gFakeTicks = fakeStartTicks;
  if (gSystemGetTickCount == nullptr) {
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    gSystemGetTickCount = reinterpret_cast<DWORD(WINAPI*)()>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "GetTickCount")));
    gSystemSleep = reinterpret_cast<void(WINAPI*)(DWORD)>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "Sleep")));
  }
  // Point the plug-in's import slots for the two routines at the host's own.
  auto* base = reinterpret_cast<uint8_t*>(module_);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.Size == 0) return false;
  int patched = 0;
  for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       desc->Name != 0; ++desc) {
    if (lstrcmpiA(reinterpret_cast<char*>(base + desc->Name), "KERNEL32.dll") != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char* name =
          reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
      void* replacement = nullptr;
      if (std::strcmp(name, "GetTickCount") == 0) {
        replacement = reinterpret_cast<void*>(&HostRoutines::GetTickCount);
      } else if (std::strcmp(name, "Sleep") == 0) {
        replacement = reinterpret_cast<void*>(&HostRoutines::Sleep);
      } else {
        continue;
      }
      DWORD old;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
      slots->u1.Function = reinterpret_cast<uintptr_t>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      ++patched;
    }
  }
  return patched > 0;
}

uint32_t EmulatedHost::FakeTicks() const { return gFakeTicks; }

void EmulatedHost::RenewBlock() {
  auto region = std::make_unique<Region>(kBlockSize);
  if (!blockRegions_.empty()) blockRegions_.back()->Retire();
  block_ = region->End() - kBlockSize;
  blockRegions_.push_back(std::move(region));
}

void EmulatedHost::PrepareBlock(uint8_t callKind, uint64_t noiseSeed) {
  uint64_t state = noiseSeed | 1;
  for (size_t i = 0; i < kBlockSize; ++i) block_[i] = static_cast<uint8_t>(NextNoise(state));
  block_[kOffsetCallKind] = callKind;
  Put(block_, kOffsetResizeHandle, &HostRoutines::ResizeHandle);
  Put(block_, kOffsetHandleSize, &HostRoutines::HandleSize);
  Put(block_, kOffsetMemoryError, &HostRoutines::MemoryError);
}

void EmulatedHost::Call() {
  gActiveHost = this;
  entry_(block_);
}

int32_t EmulatedHost::Init(int16_t hostVersion) {
  PrepareBlock(kCallInit);
  Put(block_, kOffsetInterfaceVersion, hostVersion);
  Call();
  int32_t reply;
  std::memcpy(&reply, block_ + kOffsetResult, sizeof reply);
  return reply;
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

LONG CALLBACK EmulatedHost::OnException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || gActiveHost == nullptr ||
      record.NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const uintptr_t address = record.ExceptionInformation[1];
  std::string where;
  if (!gActiveHost->Classify(address, &where)) return EXCEPTION_CONTINUE_SEARCH;
  const char* access = record.ExceptionInformation[0] == 1 ? "write" : "read";
  char text[64];
  std::snprintf(text, sizeof text, "%s at 0x%08lx ", access, static_cast<unsigned long>(address));
  PluginFault(text + where);
}

std::string LoadResourceString(HMODULE module, unsigned id) {
  char text[4096];
  const int length = LoadStringA(module, id, text, sizeof text);
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

// The names that a host lists: ids 144 + n for function n, for as long as they hold text.
std::vector<std::string> FunctionNames(HMODULE module) {
  std::vector<std::string> names;
  for (unsigned id = 144;; ++id) {
    std::string name = LoadResourceString(module, id);
    if (name.empty()) break;
    names.push_back(name);
  }
  return names;
}

std::string ExportModuleName(HMODULE module) {
  auto* base = reinterpret_cast<uint8_t*>(module);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.Size == 0) return std::string();
  auto* exports = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  return reinterpret_cast<const char*>(base + exports->Name);
}

std::string FileVersionText(const std::string& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return std::string();
  std::vector<char> info(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, info.data())) return std::string();
  WORD* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < 4) {
    return std::string();
  }
  char key[64];
  std::snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\FileVersion", translation[0],
                translation[1]);
  char* text = nullptr;
  if (!VerQueryValueA(info.data(), key, reinterpret_cast<void**>(&text), &length)) {
    return std::string();
  }
  return std::string(text, strnlen(text, length));
}

std::string SystemErrorText(DWORD code) {
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  char number[32];
  std::snprintf(number, sizeof number, " (error %lu)", static_cast<unsigned long>(code));
  return std::string(text, length) + number;
}

}  // namespace cvhost
