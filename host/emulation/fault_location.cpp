#include "emulation/fault_location.h"

#include <cstddef>
#include <cstring>

namespace cvhost {

namespace {

// Bounds: the exports looked through in one module, the bytes of an exported name, the stack
// walked for the plug-in's caller, the regions a range read may span.
constexpr uint32_t kMaxExports = 1u << 16;
constexpr uint32_t kMaxNameLength = 96;
constexpr uint32_t kMaxStackWalk = 256u << 10;
constexpr int kMaxRegions = 16;
// Where the NT headers may start in an image.
constexpr LONG kMaxHeaderOffset = 1 << 16;

constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kExecutable =
    PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

bool Usable(const MEMORY_BASIC_INFORMATION& info, DWORD wanted) {
  return info.State == MEM_COMMIT && (info.Protect & wanted) != 0 &&
         (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0;
}

// The readable memory that the last read found, so that reads in a row ask the system once.
class ReadableSpan {
 public:
  // Whether the size bytes at address are committed and readable.
  bool Covers(uintptr_t address, uint32_t size) {
    const uint64_t from = address;
    const uint64_t to = from + size;
    if (to > (uint64_t{1} << 32)) return false;
    if (from >= start_ && to <= end_) return true;
    start_ = end_ = 0;
    uint64_t at = from;
    for (int i = 0; i < kMaxRegions && (at < to || i == 0); ++i) {
      MEMORY_BASIC_INFORMATION info;
      if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(at)), &info,
                       sizeof info) != sizeof info ||
          !Usable(info, kReadable)) {
        start_ = end_ = 0;
        return false;
      }
      const uint64_t base = reinterpret_cast<uintptr_t>(info.BaseAddress);
      if (i == 0) start_ = base;
      end_ = at = base + info.RegionSize;
    }
    if (at < to) start_ = end_ = 0;
    return at >= to;
  }
  bool Read(uintptr_t address, void* to, uint32_t size) {
    if (!Covers(address, size)) return false;
    std::memcpy(to, reinterpret_cast<const void*>(address), size);
    return true;
  }

 private:
  uint64_t start_ = 0;
  uint64_t end_ = 0;
};

// A module's image as it lies in memory, read only within its SizeOfImage and only where it is
// readable: the headers and every table in it may hold anything.
class ImageInMemory {
 public:
  explicit ImageInMemory(uintptr_t base) : base_(base) {
    IMAGE_DOS_HEADER dos;
    if (base == 0 || !span_.Read(base, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        dos.e_lfanew < 0 || dos.e_lfanew > kMaxHeaderOffset) {
      return;
    }
    if (!span_.Read(base + dos.e_lfanew, &nt_, sizeof nt_) || nt_.Signature != IMAGE_NT_SIGNATURE ||
        nt_.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC ||
        static_cast<uint64_t>(dos.e_lfanew) + sizeof nt_ > nt_.OptionalHeader.SizeOfImage) {
      return;
    }
    size_ = nt_.OptionalHeader.SizeOfImage;
  }
  bool ok() const { return size_ != 0; }
  uint32_t size() const { return size_; }
  bool Contains(uintptr_t address) const {
    return ok() && address >= base_ && address - base_ < size_;
  }
  // The size bytes at rva, when they lie in the image and are readable.
  bool Read(uint64_t rva, void* to, uint32_t size) {
    if (rva > size_ || size > size_ - rva) return false;
    return span_.Read(base_ + static_cast<uintptr_t>(rva), to, size);
  }
  // The export directory's place, when the image has one.
  bool ExportDirectory(uint32_t* rva, uint32_t* size) const {
    // Only the entries that the optional header both counts and holds.
    constexpr uint32_t kEntries = offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
    const uint32_t held =
        nt_.FileHeader.SizeOfOptionalHeader < kEntries
            ? 0
            : (nt_.FileHeader.SizeOfOptionalHeader - kEntries) / sizeof(IMAGE_DATA_DIRECTORY);
    if (nt_.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT ||
        held <= IMAGE_DIRECTORY_ENTRY_EXPORT) {
      return false;
    }
    const IMAGE_DATA_DIRECTORY& entry =
        nt_.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    *rva = entry.VirtualAddress;
    *size = entry.Size;
    return entry.VirtualAddress != 0 && entry.Size >= sizeof(IMAGE_EXPORT_DIRECTORY);
  }

 private:
  uintptr_t base_;
  IMAGE_NT_HEADERS32 nt_ = {};
  uint32_t size_ = 0;
  ReadableSpan span_;
};

// The nearest export at or below rva: its name into name (empty when it has none) or its
// ordinal, and how far rva lies past it. False when the image exports nothing at or below rva.
bool NearestExport(ImageInMemory& image, uint32_t rva, char* name, uint32_t capacity,
                   uint32_t* ordinal, uint32_t* offset) {
  uint32_t directoryRva = 0;
  uint32_t directorySize = 0;
  IMAGE_EXPORT_DIRECTORY directory;
  if (!image.ExportDirectory(&directoryRva, &directorySize) ||
      !image.Read(directoryRva, &directory, sizeof directory)) {
    return false;
  }
  const auto forwarded = [&](uint32_t at) {
    return at >= directoryRva && at - directoryRva < directorySize;
  };
  const uint32_t functions =
      directory.NumberOfFunctions < kMaxExports ? directory.NumberOfFunctions : kMaxExports;
  bool found = false;
  uint32_t best = 0;
  uint32_t bestRva = 0;
  for (uint32_t i = 0; i < functions; ++i) {
    uint32_t at = 0;
    if (!image.Read(uint64_t{directory.AddressOfFunctions} + 4ull * i, &at, sizeof at)) break;
    if (at == 0 || at > rva || forwarded(at) || (found && at <= bestRva)) continue;
    found = true, best = i, bestRva = at;
  }
  if (!found) return false;
  name[0] = '\0';
  const uint32_t names =
      directory.NumberOfNames < kMaxExports ? directory.NumberOfNames : kMaxExports;
  for (uint32_t j = 0; j < names; ++j) {
    uint16_t index = 0;
    if (!image.Read(uint64_t{directory.AddressOfNameOrdinals} + 2ull * j, &index, sizeof index)) {
      break;
    }
    if (index != best) continue;
    uint32_t nameRva = 0;
    if (!image.Read(uint64_t{directory.AddressOfNames} + 4ull * j, &nameRva, sizeof nameRva)) break;
    uint32_t length = 0;
    char c = 0;
    while (length + 1 < capacity && length < kMaxNameLength &&
           image.Read(uint64_t{nameRva} + length, &c, 1) && c > ' ' && c < 0x7F) {
      name[length++] = c;
    }
    // A name that does not end where it should is none.
    name[c == '\0' ? length : 0] = '\0';
    if (name[0] != '\0') break;
  }
  *ordinal = directory.Base + best;
  *offset = rva - bestRva;
  return true;
}

// The module that holds address, as the system's loader knows it; null for none.
HMODULE ModuleHolding(uintptr_t address) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) != sizeof info ||
      info.State == MEM_FREE) {
    return nullptr;
  }
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}

// Whether the bytes right before a return address end a call instruction: a call rel32, or an
// indirect call through a register or through memory in any of its forms. at(k) is the byte k
// before the address.
bool EndsACall(const uint8_t* before) {
  const auto at = [before](int k) { return before[7 - k]; };
  if (at(5) == 0xE8) return true;                            // call rel32
  if (at(2) == 0xFF && (at(1) & 0xF8) == 0xD0) return true;  // call reg
  if (at(2) == 0xFF && (at(1) & 0xF8) == 0x10 && at(1) != 0x14 && at(1) != 0x15) {
    return true;  // call [reg]
  }
  if (at(3) == 0xFF && (at(2) & 0xF8) == 0x50 && at(2) != 0x54) return true;  // call [reg+d8]
  if (at(3) == 0xFF && at(2) == 0x14 && (at(1) & 7) != 5) return true;        // call [sib]
  if (at(4) == 0xFF && at(3) == 0x54) return true;                            // call [sib+d8]
  if (at(6) == 0xFF && (at(5) == 0x15 || ((at(5) & 0xF8) == 0x90 && at(5) != 0x94))) {
    return true;  // call [d32], [reg+d32]
  }
  if (at(7) == 0xFF && (at(6) == 0x94 || (at(6) == 0x14 && (at(5) & 7) == 5))) {
    return true;  // call [sib+d32]
  }
  return false;
}

}  // namespace

FixedText& FixedText::operator<<(const char* text) {
  while (*text != '\0' && length_ < capacity_) text_[length_++] = *text++;
  return *this;
}

FixedText& FixedText::Hex(uintptr_t value, int minDigits) {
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

FixedText& FixedText::Decimal(uint32_t value) {
  char text[12];
  int at = sizeof text - 1;
  text[at] = '\0';
  do {
    text[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return *this << text + at;
}

bool InPluginImage(uintptr_t address, HMODULE plugin) {
  return plugin != nullptr && ImageInMemory(reinterpret_cast<uintptr_t>(plugin)).Contains(address);
}

bool InSomeModule(uintptr_t address) { return ModuleHolding(address) != nullptr; }

void SayModuleOf(uintptr_t address, bool names, FixedText& out, FaultFacts* facts) {
  const HMODULE module = ModuleHolding(address);
  if (module == nullptr) return;
  const auto base = reinterpret_cast<uintptr_t>(module);
  WCHAR path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  const WCHAR* file = path;
  for (DWORD i = 0; i < length && i < MAX_PATH; ++i) {
    if (path[i] == L'\\' || path[i] == L'/') file = path + i + 1;
  }
  char name[MAX_PATH];
  const int converted =
      length == 0 || length >= MAX_PATH
          ? 0
          : WideCharToMultiByte(CP_ACP, 0, file, static_cast<int>(path + length - file), name,
                                sizeof name - 1, nullptr, nullptr);
  if (converted <= 0) {
    out << ", in the module at ";
    out.Hex(reinterpret_cast<uintptr_t>(module), 8);
  } else {
    name[converted] = '\0';
    out << ", in " << name;
    if (facts != nullptr) {
      facts->flags |= FaultFacts::kModule;
      facts->offset = static_cast<uint32_t>(address - base);
      PutFactText(facts->module, sizeof facts->module, name);
    }
  }
  if (!names) return;
  ImageInMemory image(base);
  if (!image.Contains(address)) return;
  char exported[kMaxNameLength + 1];
  uint32_t ordinal = 0;
  uint32_t offset = 0;
  if (!NearestExport(image, static_cast<uint32_t>(address - base), exported, sizeof exported,
                     &ordinal, &offset)) {
    out << " at offset ";
    out.Hex(address - base, 1) << " of its image";
    return;
  }
  out << " at ";
  if (exported[0] != '\0') {
    out << exported;
  } else {
    out << "ordinal ";
    out.Decimal(ordinal);
  }
  if (offset != 0) {
    out << "+";
    out.Hex(offset, 1);
  }
}

void SayPluginCaller(uintptr_t esp, HMODULE plugin, FixedText& out, FaultFacts* facts) {
  if (plugin == nullptr) return;
  const auto pluginBase = reinterpret_cast<uintptr_t>(plugin);
  ImageInMemory image(pluginBase);
  if (!image.ok()) return;
  // The thread's own stack bounds when the stack pointer lies in it; otherwise the plug-in has
  // moved it elsewhere, and the walk goes as far as the memory there is readable.
  const uintptr_t stackBase = ThreadBlockField(offsetof(NT_TIB, StackBase));
  const uintptr_t stackLimit = ThreadBlockField(offsetof(NT_TIB, StackLimit));
  uintptr_t at = esp & ~static_cast<uintptr_t>(3);
  uint64_t end = uint64_t{at} + kMaxStackWalk;
  if (at >= stackLimit && at < stackBase && stackBase < end) end = stackBase;
  ReadableSpan stack;
  ReadableSpan code;
  uint64_t executableStart = 0;  // the executable region the last candidate lay in
  uint64_t executableEnd = 0;
  for (; at + uint64_t{4} <= end; at += 4) {
    uint32_t value = 0;
    if (!stack.Read(at, &value, sizeof value)) return;
    if (!image.Contains(value) || value - pluginBase < 8) continue;
    if (value < executableStart || value >= executableEnd) {
      MEMORY_BASIC_INFORMATION info;
      if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(value)), &info,
                       sizeof info) != sizeof info ||
          !Usable(info, kExecutable)) {
        continue;
      }
      executableStart = reinterpret_cast<uintptr_t>(info.BaseAddress);
      executableEnd = executableStart + info.RegionSize;
    }
    uint8_t before[7];
    if (!code.Read(value - sizeof before, before, sizeof before) || !EndsACall(before)) continue;
    out << ", called from the plug-in at offset ";
    out.Hex(value - pluginBase, 1) << " of its image";
    if (facts != nullptr) {
      facts->flags |= FaultFacts::kCaller;
      facts->callerOffset = static_cast<uint32_t>(value - pluginBase);
    }
    return;
  }
}

int64_t OffsetOfBytes(uint32_t value, const char* data, uint32_t size, uint32_t* runs) {
  *runs = 0;
  if (data == nullptr || size < 4) return -1;
  ReadableSpan span;
  if (!span.Covers(reinterpret_cast<uintptr_t>(data), size)) return -1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const uint8_t first = static_cast<uint8_t>(value);
  int64_t at = -1;
  for (uint32_t i = 0; i + 4 <= size; ++i) {
    if (bytes[i] != first) continue;
    const uint32_t run = bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                         static_cast<uint32_t>(bytes[i + 3]) << 24;
    if (run != value) continue;
    if (at < 0) at = i;
    ++*runs;
  }
  return at;
}

}  // namespace cvhost
