#include "emulated_host.h"

#include <cstdio>
#include <cstring>

namespace cvhost {

namespace {

constexpr size_t kPage = 4096;
// The largest block the host hands out; a larger resize fails as a real host's would.
constexpr size_t kMaxBlockSize = EmulatedHost::kMaxHandleSize;

// The host whose call is under way: the routines the plug-in calls carry no context.
EmulatedHost* gActiveHost = nullptr;

uint32_t gFakeTicks = 0;
uint32_t gLateWakeMs = 0;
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
      gFakeTicks += milliseconds + gLateWakeMs;
    } else {
      gSystemSleep(milliseconds);
    }
  }
};

// A fault in guarded memory is seen first, before any handler of the plug-in's own; any other
// fault that the plug-in leaves unhandled during a call is seen last, instead of the system's
// crash handling (which under Wine starts a debugger and waits).
EmulatedHost::EmulatedHost() {
  exceptionHandler_ = AddVectoredExceptionHandler(1, &EmulatedHost::OnException);
  previousFilter_ = SetUnhandledExceptionFilter(&EmulatedHost::OnUnhandledException);
  RenewBlock();
}

EmulatedHost::~EmulatedHost() {
  if (gActiveHost == this) gActiveHost = nullptr;
  if (exceptionHandler_ != nullptr) RemoveVectoredExceptionHandler(exceptionHandler_);
  SetUnhandledExceptionFilter(previousFilter_);
  if (module_ != nullptr) FreeLibrary(module_);
}

EmulatedHost::LoadResult EmulatedHost::Load(const std::string& path, std::string* error) {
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
    *error = path + " exports no CVExternCallProc: it is not a plug-in";
    return LoadResult::NoEntry;
  }
  return LoadResult::Loaded;
}

HostHandle EmulatedHost::NewHandle(std::string_view bytes) {
  if (bytes.size() > kMaxHandleSize) return nullptr;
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

bool EmulatedHost::SetClock(ClockMode mode, uint32_t fakeStartTicks, uint32_t lateWakeMs) {
  gClockMode = mode;
  gFakeTicks = fakeStartTicks;
  gLateWakeMs = lateWakeMs;
  if (gSystemGetTickCount == nullptr) {
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    gSystemGetTickCount = reinterpret_cast<DWORD(WINAPI*)()>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "GetTickCount")));
    gSystemSleep = reinterpret_cast<void(WINAPI*)(DWORD)>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "Sleep")));
  }
  if (module_ == nullptr) return false;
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
  for (size_t i = 0; i < kBlockSize; ++i) {
    const auto noise = static_cast<uint8_t>(NextNoise(state));
    block_[i] = noise != 0 ? noise : 0xA5;
  }
  block_[kOffsetCallKind] = callKind;
  Put(block_, kOffsetResizeHandle, &HostRoutines::ResizeHandle);
  Put(block_, kOffsetHandleSize, &HostRoutines::HandleSize);
  Put(block_, kOffsetMemoryError, &HostRoutines::MemoryError);
}

void EmulatedHost::Call() {
  gActiveHost = this;
  inCall_ = true;
  callKind_ = block_[kOffsetCallKind];
  std::memcpy(&callIndex_, block_ + kOffsetFunctionIndex, sizeof callIndex_);
  entry_(block_);
  inCall_ = false;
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

namespace {

const char* AccessKind(ULONG_PTR code) {
  return code == 1 ? "write" : code == 8 ? "execution" : "read";
}

// Whether an address lies in the plug-in's image, as its headers give the image's size.
bool InImage(uintptr_t address, HMODULE module) {
  if (module == nullptr) return false;
  const auto base = reinterpret_cast<uintptr_t>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return address >= base && address - base < nt->OptionalHeader.SizeOfImage;
}

// Where an address lies, as "(in the plug-in's image at offset 0x...)" or "(outside ...)".
std::string PlaceOf(uintptr_t address, HMODULE module) {
  char text[80];
  const auto base = reinterpret_cast<uintptr_t>(module);
  if (InImage(address, module)) {
    std::snprintf(text, sizeof text, "(in the plug-in's image at offset 0x%lx)",
                  static_cast<unsigned long>(address - base));
  } else {
    std::snprintf(text, sizeof text, "(outside the plug-in's image)");
  }
  return text;
}

std::string Hex32(uintptr_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

// What happened, in words, for the faults a plug-in can cause.
std::string DescribeFault(const EXCEPTION_RECORD& record, HMODULE module) {
  const auto code = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
  const std::string at = Hex32(code) + " " + PlaceOf(code, module);
  switch (record.ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
      if (record.NumberParameters >= 2) {
        const uintptr_t data = record.ExceptionInformation[1];
        return std::string("access violation: ") + AccessKind(record.ExceptionInformation[0]) +
               " at " + Hex32(data) + " " + PlaceOf(data, module) + ", by the instruction at " + at;
      }
      return "access violation at " + at;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "illegal instruction at " + at;
    case EXCEPTION_PRIV_INSTRUCTION:
      return "privileged instruction at " + at;
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow at " + at;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "integer division by zero at " + at;
    case EXCEPTION_INT_OVERFLOW:
      return "integer overflow at " + at;
    case EXCEPTION_BREAKPOINT:
      return "breakpoint at " + at;
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
      return "floating-point fault " + Hex32(record.ExceptionCode) + " at " + at;
    default:
      return "exception " + Hex32(record.ExceptionCode) + " at " + at;
  }
}

// A line built in fixed storage, for the one report that must not use the stack: after a
// stack overflow only the few kilobytes of the guard page are left to handle it in.
class FixedLine {
 public:
  FixedLine& operator<<(const char* text) {
    while (*text != '\0' && length_ < sizeof text_) text_[length_++] = *text++;
    return *this;
  }
  // At least minDigits hexadecimal digits, as printf's "0x%0*lx" gives them.
  FixedLine& Hex(uintptr_t value, int minDigits) {
    int digits = 1;
    while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
    if (digits < minDigits) digits = minDigits;
    char text[12] = "0x";
    for (int i = 0; i < digits; ++i) {
      text[2 + i] = "0123456789abcdef"[(value >> (4 * (digits - 1 - i))) & 15];
    }
    text[2 + digits] = '\0';
    return *this << text;
  }
  FixedLine& Decimal(uint32_t value) {
    char text[12];
    int at = sizeof text - 1;
    text[at] = '\0';
    do {
      text[--at] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    return *this << text + at;
  }
  void WriteToStandardError() const {
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text_, length_, &written, nullptr);
  }

 private:
  char text_[256];
  DWORD length_ = 0;
};

FixedLine gStackOverflowLine;

[[noreturn]] void ReportStackOverflow(const EXCEPTION_RECORD& record, HMODULE module,
                                      uint8_t callKind, uint32_t callIndex) {
  const auto code = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
  const auto base = reinterpret_cast<uintptr_t>(module);
  FixedLine& line = gStackOverflowLine;
  line << "cvhost: plug-in fault: stack overflow at ";
  line.Hex(code, 8);
  if (InImage(code, module)) {
    line << " (in the plug-in's image at offset ";
    line.Hex(code - base, 1) << ")";
  } else {
    line << " (outside the plug-in's image)";
  }
  if (callKind == kCallExternal) {
    line << ", during the call of function ";
    line.Decimal(callIndex);
  } else {
    line << ", during a call";
  }
  line << "\n";
  std::fflush(stdout);
  line.WriteToStandardError();
  TerminateProcess(GetCurrentProcess(), kExitPluginFault);
  for (;;) {
  }
}

}  // namespace

LONG CALLBACK EmulatedHost::OnException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  if (record.ExceptionCode == EXCEPTION_STACK_OVERFLOW && gActiveHost != nullptr &&
      gActiveHost->inCall_) {
    ReportStackOverflow(record, gActiveHost->module_, gActiveHost->callKind_,
                        gActiveHost->callIndex_);
  }
  if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || gActiveHost == nullptr ||
      !gActiveHost->inCall_ || record.NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const uintptr_t address = record.ExceptionInformation[1];
  std::string where;
  if (!gActiveHost->Classify(address, &where)) return EXCEPTION_CONTINUE_SEARCH;
  const auto code = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
  PluginFault(std::string(AccessKind(record.ExceptionInformation[0])) + " at " + Hex32(address) +
              " " + where + ", by the instruction at " + Hex32(code) + " " +
              PlaceOf(code, gActiveHost->module_) + ", " + gActiveHost->DescribeCall());
}

LONG WINAPI EmulatedHost::OnUnhandledException(EXCEPTION_POINTERS* info) {
  EmulatedHost* host = gActiveHost;
  if (host == nullptr || !host->inCall_) {
    return host != nullptr && host->previousFilter_ != nullptr ? host->previousFilter_(info)
                                                               : EXCEPTION_CONTINUE_SEARCH;
  }
  PluginFault(DescribeFault(*info->ExceptionRecord, host->module_) + ", " + host->DescribeCall());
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

std::string SystemErrorText(DWORD code, const std::string& insert) {
  char text[1024];
  DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(insert.c_str())};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                                code, 0, text, sizeof text, reinterpret_cast<va_list*>(arguments));
  if (length == 0) {
    length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            code, 0, text, sizeof text, nullptr);
  }
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  char number[32];
  std::snprintf(number, sizeof number, " (error %lu)", static_cast<unsigned long>(code));
  return std::string(text, length) + number;
}

std::string PluginFileProblem(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return "not found";
    return std::string();  // the system says why when it tries
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "is a folder, not a plug-in file";
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  LARGE_INTEGER size = {};
  GetFileSizeEx(file, &size);
  std::vector<uint8_t> head(4096);
  DWORD got = 0;
  ReadFile(file, head.data(), static_cast<DWORD>(head.size()), &got, nullptr);
  CloseHandle(file);
  head.resize(got);
  const std::string notProgram = "not a Windows program file";
  if (size.QuadPart == 0) return notProgram + " (it is empty)";
  if (got < sizeof(IMAGE_DOS_HEADER) || head[0] != 'M' || head[1] != 'Z') return notProgram;
  LONG peOffset;
  std::memcpy(&peOffset, head.data() + offsetof(IMAGE_DOS_HEADER, e_lfanew), sizeof peOffset);
  const size_t headersEnd = static_cast<size_t>(peOffset) + 4 + sizeof(IMAGE_FILE_HEADER) + 2;
  if (peOffset <= 0 || headersEnd > got) return notProgram + " (cut short in its headers)";
  if (std::memcmp(head.data() + peOffset, "PE\0\0", 4) != 0) return notProgram;
  IMAGE_FILE_HEADER fileHeader;
  std::memcpy(&fileHeader, head.data() + peOffset + 4, sizeof fileHeader);
  WORD magic;
  std::memcpy(&magic, head.data() + peOffset + 4 + sizeof fileHeader, sizeof magic);
  if (fileHeader.Machine == IMAGE_FILE_MACHINE_AMD64 || magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return "a 64-bit (x64) file: the host and cvhost are 32-bit";
  }
  if (fileHeader.Machine != IMAGE_FILE_MACHINE_I386) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "a file for another processor (machine 0x%04x): the host "
                  "and cvhost are 32-bit x86",
                  fileHeader.Machine);
    return text;
  }
  if (!(fileHeader.Characteristics & IMAGE_FILE_DLL)) return "an executable, not a DLL";
  // The sections' data must all be in the file.
  const size_t sections =
      static_cast<size_t>(peOffset) + 4 + sizeof fileHeader + fileHeader.SizeOfOptionalHeader;
  uint64_t described = 0;
  for (WORD i = 0; i < fileHeader.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER section;
    const size_t at = sections + i * sizeof section;
    if (at + sizeof section > got) return notProgram + " (cut short in its headers)";
    std::memcpy(&section, head.data() + at, sizeof section);
    const uint64_t end = uint64_t{section.PointerToRawData} + section.SizeOfRawData;
    if (section.SizeOfRawData != 0 && end > described) described = end;
  }
  if (described > static_cast<uint64_t>(size.QuadPart)) {
    char text[128];
    std::snprintf(text, sizeof text, " (cut short: %llu bytes of the %llu its headers describe)",
                  static_cast<unsigned long long>(size.QuadPart),
                  static_cast<unsigned long long>(described));
    return notProgram + text;
  }
  return std::string();
}

}  // namespace cvhost
