/*
 * Parses a 32-bit x86 DLL from its bytes without loading it, and either gathers its exports,
 * imports, TLS callbacks, string tables and version strings or records why it can't be used. The
 * constructor does all the parsing: the headers first, then one table after another, each reader
 * adding to the object's members and stopping the whole at the first failure. The tables name
 * their data by image address, so the readers turn each address into a file offset or image byte
 * through shared lookups over the section list, which must be complete before any table is read.
 * Later queries for a string rely on the checks made during that parse and walk the blocks without
 * repeating them. The bytes are read through the pointer given at construction, so they must still
 * be there when a string is asked for.
 */
#include "file/pe_file.h"

#include <cstdio>

namespace cvhost {

namespace {

constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMagicPe32 = 0x010B;
constexpr uint16_t kMagicPe32Plus = 0x020B;
constexpr uint16_t kCharacteristicsDll = 0x2000;
// The file header follows the four signature bytes and the optional header follows it; the section
// table comes next, with one header of kSectionHeaderSize bytes per section.
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kDataDirectoriesAt = 96;  // in the 32-bit optional header
constexpr unsigned kExportDirectory = 0, kImportDirectory = 1, kResourceDirectory = 2;
constexpr unsigned kTlsDirectory = 9;
constexpr unsigned kComDescriptor = 14;
constexpr uint32_t kResourceString = 6, kResourceVersion = 16;
constexpr uint16_t kLanguageUsEnglish = 0x0409, kLanguageNeutral = 0;

// Bounds of what a sound file holds, far above what any plug-in has: a table that claims more
// is broken, and reading it would take the reader's time for nothing.
constexpr uint32_t kMostExports = 1u << 20;
constexpr uint32_t kMostImportedLibraries = 4096;
// Counted for each library on its own, not over the whole import table.
constexpr uint32_t kMostImportedRoutines = 1u << 16;
// Counted over all the resource directories read from one file together, not for each directory.
constexpr uint32_t kMostResourceEntries = 1u << 16;
constexpr uint32_t kMostTlsCallbacks = 1u << 16;
// In characters, without the closing zero.
constexpr size_t kLongestName = 4096;
constexpr unsigned kHighestId = 0xFFFF;

// Little-endian: the bytes 4C 01 give 0x014C. Neither this nor Le32 checks any bound, so the
// caller must already know that the bytes lie in the file.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift; as a plain int, a fourth byte of 0x80 or
  // more would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// digits is the least width, filled up with zeros: Hex(0x1C4, 4) gives "0x01c4", and Hex(0x12345,
// 1) gives "0x12345" uncut.
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*lx", digits, static_cast<unsigned long>(value));
  return text;
}

// What a file for another processor is, by its header's machine and optional header's magic.
std::string MachineName(uint16_t machine, uint16_t magic) {
  switch (machine) {
    case 0x8664:
      return "a 64-bit x64 file";
    case 0xAA64:
      return "a 64-bit ARM (ARM64) file";
    case 0xA641:
      return "a 64-bit ARM64EC file";
    case 0x01C4:
    case 0x01C0:
    case 0x01C2:
      return "a 32-bit ARM file";
    case 0x0200:
      return "a 64-bit Itanium file";
    case kMachineI386:
      return "an x86 file with a 64-bit optional header";
    default:
      return "a file for another processor (machine " + Hex(machine, 4) + ")" +
             (magic == kMagicPe32Plus ? ", 64-bit" : "");
  }
}

// What is said of a table in a section that the system maps inaccessible.
std::string MappedInaccessible(const char* section) {
  return std::string(" lies in section \"") + section +
         "\", which the system maps inaccessible (it has none of the read, write and execute "
         "flags)";
}

// Rounds up to a multiple of 4, as the version resource's blocks are aligned.
size_t Align4(size_t value) { return (value + 3) & ~size_t{3}; }

}  // namespace

// A constructor has no result to give, so the outcome of ReadHeaders is left in kind_ and
// problem_; kind_ stays Kind::None when everything was read.
PeFile::PeFile(const uint8_t* data, size_t size) : data_(data), size_(size) { ReadHeaders(); }

// Keeps the first problem and ignores later ones, so the report names the cause and not what
// followed from it. The answer is false in either case, which lets a reader end with "return
// Fail(...)".
bool PeFile::Fail(Kind kind, const std::string& problem) {
  if (kind_ == Kind::None) {
    kind_ = kind;
    problem_ = problem;
  }
  return false;
}

// Turns an image address into an offset in the file, for length bytes that must lie wholly in the
// headers or wholly in one section. With a section at 0x1000, virtualSize 0x234, rawSize 0x400 and
// rawOffset 0x400, address 0x1200 with length 4 gives offset 0x600, while 0x1232 with length 4
// ends at 0x1236, past 0x1234, and isn't found. Bytes that exist in memory alone, as zeros after
// the file's data, aren't found either.
bool PeFile::Locate(uint32_t rva, uint32_t length, size_t* offset) const {
  // In 64 bits, since an address near 4 GB plus a length would wrap in 32 and pass the comparisons
  // below.
  const uint64_t end = uint64_t{rva} + length;
  // The headers are mapped at the start of the image just as they stand in the file, so there the
  // address is the offset.
  if (end <= sizeOfHeaders_ && end <= size_) {
    *offset = rva;
    return true;
  }
  for (const Section& section : sections_) {
    // What of the section the file holds, as far as the section reaches in memory.
    const uint32_t held = section.virtualSize != 0 && section.virtualSize < section.rawSize
                              ? section.virtualSize
                              : section.rawSize;
    if (rva < section.address || end > uint64_t{section.address} + held) continue;
    const uint64_t at = uint64_t{section.rawOffset} + (rva - section.address);
    if (at + length > size_) return false;
    *offset = static_cast<size_t>(at);
    return true;
  }
  return false;
}

// The section around rva if it has none of the access flags, else nullptr, which also stands for
// the headers and for an address in no section. Locate can succeed on such a section, because its
// bytes are in the file; that is why the table readers ask both.
const PeFile::Section* PeFile::Inaccessible(uint32_t rva) const {
  constexpr uint32_t kAnyAccess = 0x20000000u | 0x40000000u | 0x80000000u;  // execute, read, write
  if (rva < sizeOfHeaders_) return nullptr;
  for (const Section& section : sections_) {
    const uint32_t spans =
        section.virtualSize > section.rawSize ? section.virtualSize : section.rawSize;
    // The first test keeps the subtraction from wrapping, and subtracting rather than adding the
    // span to the address keeps a section near 4 GB from overflowing. SectionAt and ImageByte do
    // the same.
    if (rva < section.address || rva - section.address >= spans) continue;
    return (section.characteristics & kAnyAccess) == 0 ? &section : nullptr;
  }
  return nullptr;
}

// Goes by the size in memory, so it also finds addresses that the file holds no bytes for, where
// Locate fails. The headers and the gaps between sections give nullptr.
const PeFile::Section* PeFile::SectionAt(uint32_t rva) const {
  for (const Section& section : sections_) {
    // A section without a size in memory takes its size in the file.
    const uint32_t inMemory = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
    if (rva >= section.address && rva - section.address < inMemory) return &section;
  }
  return nullptr;
}

// One byte as the loaded image would hold it. It is false only past sizeOfImage_; an address
// inside the image that the file has no data for gives 0, unlike Locate, which refuses it.
bool PeFile::ImageByte(uint32_t rva, uint8_t* byte) const {
  if (rva >= sizeOfImage_) return false;
  *byte = 0;
  if (rva < sizeOfHeaders_) {
    if (rva < size_) *byte = data_[rva];
    return true;
  }
  // A section takes whole pages of the alignment in memory: its data in the file as far as they
  // reach, zeros after.
  const bool aligned = sectionAlignment_ != 0 && (sectionAlignment_ & (sectionAlignment_ - 1)) == 0;
  for (const Section& section : sections_) {
    const uint64_t inMemory = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
    const uint64_t pages =
        aligned ? (inMemory + sectionAlignment_ - 1) & ~uint64_t{sectionAlignment_ - 1} : inMemory;
    if (rva < section.address || rva - section.address >= pages) continue;
    const uint64_t at = uint64_t{section.rawOffset} + (rva - section.address);
    if (rva - section.address < section.rawSize && at < size_) *byte = data_[at];
    return true;
  }
  // Between the headers and the sections: the headers' last page.
  return true;
}

// Takes an absolute address, as the TLS directory holds them, and gives its offset from
// imageBase_. Comparing with imageBase_ first keeps the subtraction from wrapping, and the 64-bit
// sum does the same for the length. It says nothing of whether the file holds the bytes.
bool PeFile::InImage(uint32_t va, uint32_t length, uint32_t* rva) const {
  if (va < imageBase_ || uint64_t{va - imageBase_} + length > sizeOfImage_) return false;
  *rva = va - imageBase_;
  return true;
}

// On failure value is left as it was, here and in U32, so a caller that doesn't check the result
// must set it beforehand.
bool PeFile::U16(uint32_t rva, uint16_t* value) const {
  size_t at;
  if (!Locate(rva, 2, &at)) return false;
  *value = Le16(data_ + at);
  return true;
}

bool PeFile::U32(uint32_t rva, uint32_t* value) const {
  size_t at;
  if (!Locate(rva, 4, &at)) return false;
  *value = Le32(data_ + at);
  return true;
}

// Reads up to a zero byte and fails when there is none after maxLength characters or when the text
// leaves what the file holds. A failure can leave the part read so far in text.
bool PeFile::Text(uint32_t rva, size_t maxLength, std::string* text) const {
  text->clear();
  // One turn more than maxLength, so that a text of just that length still finds its closing zero.
  for (size_t i = 0; i <= maxLength; ++i) {
    size_t at;
    // Each byte is located by itself since the length isn't known ahead; the 64-bit sum stops at
    // the end of the address space instead of going on at address 0.
    if (uint64_t{rva} + i > 0xFFFFFFFFu || !Locate(static_cast<uint32_t>(rva + i), 1, &at)) {
      return false;
    }
    if (data_[at] == 0) return true;
    *text += static_cast<char>(data_[at]);
  }
  return false;
}

// The order matters: each length is checked before the fields it covers are read, and the machine
// and magic come before the rest of the optional header, whose layout depends on them. The tables
// come last because Locate needs the sizes and sections gathered here.
bool PeFile::ReadHeaders() {
  const std::string notProgram = "not a Windows program file";
  if (size_ == 0) return Fail(Kind::NotAProgram, notProgram + " (it is empty)");
  // 64 bytes cover the field at 0x3C, the last four of them, which tells where the PE signature
  // is.
  if (size_ < 64 || data_[0] != 'M' || data_[1] != 'Z') return Fail(Kind::NotAProgram, notProgram);
  const uint32_t pe = Le32(data_ + 0x3C);
  // Enough for the signature, the file header and the two bytes of magic; the rest of the optional
  // header is checked once its size is known.
  if (pe == 0 || uint64_t{pe} + 4 + kFileHeaderSize + 2 > size_) {
    return Fail(Kind::NotAProgram, notProgram + " (cut short in its headers)");
  }
  if (data_[pe] != 'P' || data_[pe + 1] != 'E' || data_[pe + 2] != 0 || data_[pe + 3] != 0) {
    return Fail(Kind::NotAProgram, notProgram);
  }
  const uint8_t* header = data_ + pe + 4;
  machine_ = Le16(header);
  const uint16_t sectionCount = Le16(header + 2);
  const uint16_t optionalSize = Le16(header + 16);
  const uint16_t characteristics = Le16(header + 18);
  const size_t optional = pe + 4 + kFileHeaderSize;
  magic_ = Le16(data_ + optional);
  if (machine_ != kMachineI386 || magic_ != kMagicPe32) {
    return Fail(Kind::OtherMachine,
                MachineName(machine_, magic_) + ": the host and cvhost are 32-bit x86");
  }
  if ((characteristics & kCharacteristicsDll) == 0) {
    return Fail(Kind::NotADll, "an executable, not a DLL");
  }
  // The fixed fields read below reach up to kDataDirectoriesAt, so a header of at least that size
  // covers them all.
  if (optionalSize < kDataDirectoriesAt || optional + optionalSize > size_) {
    return Fail(Kind::NotAProgram, notProgram + " (cut short in its headers)");
  }
  const uint8_t* opt = data_ + optional;
  imageBase_ = Le32(opt + 28);
  sectionAlignment_ = Le32(opt + 32);
  sizeOfImage_ = Le32(opt + 56);
  sizeOfHeaders_ = Le32(opt + 60);
  uint32_t directories = Le32(opt + 92);
  // The format defines 16 directories, and a larger count is cut to that. All 16 need 96 + 8 * 16
  // = 224 bytes of optional header, which the next test asks for.
  if (directories > 16) directories = 16;
  if (kDataDirectoriesAt + 8 * size_t{directories} > optionalSize) {
    return Fail(Kind::NotAProgram, notProgram +
                                       " (its optional header is too short for its "
                                       "data directories)");
  }
  // The section table follows the optional header, wherever that ends in the headers.
  const uint64_t table = uint64_t{optional} + optionalSize;
  if (table + uint64_t{kSectionHeaderSize} * sectionCount > size_) {
    return Fail(Kind::NotAProgram, notProgram + " (cut short in its headers)");
  }
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint8_t* s = data_ + table + size_t{kSectionHeaderSize} * i;
    // The values aren't in the order of the section header: the address comes first, then the size
    // in memory, the size in the file, the offset in the file and the flags.
    Section section = {Le32(s + 12), Le32(s + 8), Le32(s + 16), Le32(s + 20), Le32(s + 36), {}};
    // As text: up to its first zero byte, anything but printable ASCII shown as '?'.
    for (size_t n = 0; n < 8 && s[n] != 0; ++n) {
      section.name[n] = s[n] >= 0x20 && s[n] < 0x7F ? static_cast<char>(s[n]) : '?';
    }
    const uint64_t end = uint64_t{section.rawOffset} + section.rawSize;
    // described_ becomes the end of the section data that lies furthest into the file. A section
    // without data in the file is left out, as its offset means nothing.
    if (section.rawSize != 0 && end > described_) described_ = end;
    sections_.push_back(section);
  }
  // Finds a file that was copied or downloaded in part: its headers are whole, but section data at
  // 0x400 of size 0x200 needs 1536 bytes. Passing this also means that the raw data of each
  // section lies in the file.
  if (described_ > size_) {
    return Fail(Kind::NotAProgram, notProgram + " (cut short: " + std::to_string(size_) +
                                       " bytes of the " + std::to_string(described_) +
                                       " its headers describe)");
  }
  // Sets both values even when it answers false, with 0 for a directory that the header doesn't
  // have. The TLS step below uses the address without regard to the answer.
  auto directory = [&](unsigned index, uint32_t* rva, uint32_t* size) {
    *rva = index < directories ? Le32(opt + kDataDirectoriesAt + 8 * index) : 0;
    *size = index < directories ? Le32(opt + kDataDirectoriesAt + 8 * index + 4) : 0;
    return *rva != 0 && *size != 0;
  };
  uint32_t rva, size;
  // Asked before any table is read, so that a .NET file is reported as one and not by whatever may
  // be unusual in its other tables.
  if (directory(kComDescriptor, &rva, &size)) {
    return Fail(Kind::DotNet,
                "a .NET assembly, whose code needs the .NET runtime: the host loads plug-ins of "
                "native x86 code");
  }
  // Each reader has called Fail itself when it answers false, so nothing is added here; the tables
  // after a broken one stay unread.
  if (directory(kExportDirectory, &rva, &size) && !ReadExports(rva, size)) return false;
  if (directory(kImportDirectory, &rva, &size) && !ReadImports(rva, size)) return false;
  // The loader takes the TLS directory by its address alone, whatever size the headers give it.
  directory(kTlsDirectory, &rva, &size);
  if (rva != 0 && !ReadTls(rva)) return false;
  if (directory(kResourceDirectory, &rva, &size) && !ReadResources(rva, size)) return false;
  return true;
}

// Records the exports that have a name, and the module's own name if there is one. Routines
// exported by ordinal alone are counted in functions but get no entry in exports_.
bool PeFile::ReadExports(uint32_t rva, uint32_t size) {
  const std::string table = "its export table";
  size_t at;
  if (size < 40 || !Locate(rva, 40, &at)) {
    return Fail(Kind::BrokenTable, table + " lies outside the file");
  }
  const uint8_t* d = data_ + at;
  const uint32_t nameRva = Le32(d + 12), base = Le32(d + 16), functions = Le32(d + 20),
                 names = Le32(d + 24), functionsRva = Le32(d + 28), namesRva = Le32(d + 32),
                 ordinalsRva = Le32(d + 36);
  if (nameRva != 0 && !Text(nameRva, kLongestName, &moduleName_)) {
    return Fail(Kind::BrokenTable, table + "'s module name lies outside the file or has no end");
  }
  // The system's lookup of a name reads each of these in the loaded image.
  for (const auto& [what, at] : {std::pair<const char*, uint32_t>{"", rva},
                                 {"'s list of routines", functions != 0 ? functionsRva : 0},
                                 {"'s list of names", names != 0 ? namesRva : 0},
                                 {"'s list of ordinals", names != 0 ? ordinalsRva : 0}}) {
    if (const Section* section = at != 0 ? Inaccessible(at) : nullptr) {
      return Fail(Kind::BrokenTable, table + what + " lies in section \"" + section->name +
                                         "\", which the system maps inaccessible (it has none "
                                         "of the read, write and execute flags)");
    }
  }
  // Comes before the lists are located because their sizes are products in 32 bits: at the bound
  // of 1 << 20, 4 * functions is 4 MB and can't overflow.
  if (functions > kMostExports || names > kMostExports || names > functions) {
    return Fail(Kind::BrokenTable, table + " claims " + std::to_string(functions) +
                                       " routines and " + std::to_string(names) + " names");
  }
  size_t ignored;
  // The lists are located whole, which is why the loop below takes their elements through U32 and
  // U16 without looking at the results.
  if ((functions != 0 && !Locate(functionsRva, 4 * functions, &ignored)) ||
      (names != 0 &&
       (!Locate(namesRva, 4 * names, &ignored) || !Locate(ordinalsRva, 2 * names, &ignored)))) {
    return Fail(Kind::BrokenTable, table + "'s lists lie outside the file");
  }
  for (uint32_t i = 0; i < names; ++i) {
    uint32_t nameAt = 0, function = 0;
    uint16_t index = 0;
    Export entry;
    U32(namesRva + 4 * i, &nameAt);
    U16(ordinalsRva + 2 * i, &index);
    if (!Text(nameAt, kLongestName, &entry.name)) {
      return Fail(Kind::BrokenTable, table + "'s name number " + std::to_string(i + 1) +
                                         " lies outside the file or has no end");
    }
    if (const Section* section = Inaccessible(nameAt)) {
      return Fail(Kind::BrokenTable, table + "'s name \"" + entry.name + "\" lies in section \"" +
                                         section->name +
                                         "\", which the system maps inaccessible (it has none "
                                         "of the read, write and execute flags)");
    }
    // The ordinal list holds positions in the list of routines, starting at 0. This must be
    // checked before index is used to read functionsRva.
    if (index >= functions) {
      return Fail(Kind::BrokenTable,
                  table + "'s name \"" + entry.name + "\" stands for a routine it does not have");
    }
    U32(functionsRva + 4 * index, &function);
    // The ordinal that importers use counts from base: with base 1, position 4 is ordinal 5.
    entry.ordinal = base + index;
    // An address inside the export table itself isn't code but the text naming a routine of
    // another DLL. With the table at 0x5000 and size 0x200, 0x5120 is forwarded and 0x5200 is not.
    entry.forwarded = function >= rva && function - rva < size;
    exports_.push_back(entry);
  }
  return true;
}

// Walks the libraries up to the empty entry, and for each one its list of routines up to a zero.
// Both walks have a bound, as nothing else in the file says where they should end.
bool PeFile::ReadImports(uint32_t rva, uint32_t size) {
  (void)size;  // a linker may give the table's size short: its end is the empty entry
  const std::string table = "its import table";
  for (uint32_t i = 0;; ++i) {
    if (i == kMostImportedLibraries) {
      return Fail(Kind::BrokenTable, table + " has no end within " +
                                         std::to_string(kMostImportedLibraries) + " libraries");
    }
    size_t at;
    if (!Locate(rva + 20 * i, 20, &at)) {
      return Fail(Kind::BrokenTable, table + " runs past the end of the file");
    }
    const uint8_t* d = data_ + at;
    const uint32_t names = Le32(d), nameRva = Le32(d + 12), slots = Le32(d + 16);
    // All five fields must be zero to end the table; an entry with just some of them zero is still
    // read as a library.
    if (names == 0 && nameRva == 0 && slots == 0 && Le32(d + 4) == 0 && Le32(d + 8) == 0) break;
    Import import;
    if (!Text(nameRva, kLongestName, &import.library)) {
      return Fail(Kind::BrokenTable, table + "'s library number " + std::to_string(i + 1) +
                                         " has a name outside the file or without an end");
    }
    // The names of the routines: in their own list, or else in the slots themselves, which the
    // loader fills with the routines' addresses only once the file is loaded.
    const uint32_t list = names != 0 ? names : slots;
    // With neither list given, the library is kept without routines.
    for (uint32_t n = 0; list != 0; ++n) {
      if (n == kMostImportedRoutines) {
        return Fail(Kind::BrokenTable,
                    table + "'s routines from " + import.library + " have no end");
      }
      uint32_t entry = 0;
      if (!U32(list + 4 * n, &entry)) {
        return Fail(Kind::BrokenTable,
                    table + "'s routines from " + import.library + " run past the end of the file");
      }
      if (entry == 0) break;
      ImportedRoutine routine;
      // The slot is counted from slots even when the names come from the other list: the two run
      // in parallel, and the slot is where the routine's address will be once loaded.
      routine.slot = slots + 4 * n;
      // With the top bit set the entry imports by ordinal and the name stays empty. Otherwise it
      // is the address of a two-byte hint followed by the name, hence the + 2.
      if ((entry & 0x80000000u) == 0 && !Text(entry + 2, kLongestName, &routine.name)) {
        return Fail(Kind::BrokenTable, table + "'s routine number " + std::to_string(n + 1) +
                                           " from " + import.library +
                                           " has a name outside the file or without an end");
      }
      import.routines.push_back(routine);
    }
    imports_.push_back(import);
  }
  return true;
}

// Checks what the loader will touch in the TLS directory and gathers the callbacks as offsets from
// the image's start. The directory is itself found by such an offset, but its fields are absolute
// addresses and so go through InImage.
bool PeFile::ReadTls(uint32_t rva) {
  const std::string table = "its TLS directory";
  size_t at;
  if (!Locate(rva, 24, &at)) return Fail(Kind::BrokenTable, table + " lies outside the file");
  if (uint64_t{rva} + 24 > sizeOfImage_) {
    return Fail(Kind::BrokenTable, table + " lies outside the image");
  }
  if (const Section* section = Inaccessible(rva)) {
    return Fail(Kind::BrokenTable, table + MappedInaccessible(section->name));
  }
  const uint8_t* d = data_ + at;
  const uint32_t start = Le32(d), end = Le32(d + 4), index = Le32(d + 8), list = Le32(d + 12);
  uint32_t ignored;
  // The loader copies the data template into every thread's TLS block, writes the TLS index it
  // gives the DLL into the index, and reads the list up to its zero: outside the image each of
  // them is memory that is not the DLL's, and Wine's loader faults on it.
  if (end < start) {
    return Fail(Kind::BrokenTable, table + "'s data template ends (at address " + Hex(end, 8) +
                                       ") before it starts (at address " + Hex(start, 8) + ")");
  }
  // An empty template is never copied, so its address doesn't matter and isn't checked.
  if (end != start && !InImage(start, end - start, &ignored)) {
    return Fail(Kind::BrokenTable, table + "'s data template (addresses " + Hex(start, 8) + " to " +
                                       Hex(end, 8) + ") lies outside the image");
  }
  if (!InImage(index, 4, &ignored)) {
    return Fail(Kind::BrokenTable, table + "'s index (at address " + Hex(index, 8) +
                                       "), where the loader writes the DLL's TLS index, lies "
                                       "outside the image");
  }
  if (list == 0) return true;  // no callbacks
  uint32_t listRva;
  if (!InImage(list, 4, &listRva)) {
    return Fail(Kind::BrokenTable, table + "'s list of callbacks (at address " + Hex(list, 8) +
                                       ") lies outside the image");
  }
  if (const Section* section = Inaccessible(listRva)) {
    return Fail(Kind::BrokenTable,
                table + "'s list of callbacks" + MappedInaccessible(section->name));
  }
  for (uint32_t i = 0;; ++i) {
    if (i == kMostTlsCallbacks) {
      return Fail(Kind::BrokenTable, table + "'s list of callbacks has no end within " +
                                         std::to_string(kMostTlsCallbacks) + " callbacks");
    }
    // As the loaded image holds it: past the section's data in the file, zeros end the list.
    uint32_t callback = 0;
    // Byte by byte, since one entry can begin in the section's data and end in the zeros after it;
    // U32 would fail there although the loaded image has a valid end of the list.
    for (uint32_t b = 0; b < 4; ++b) {
      uint8_t byte;
      if (uint64_t{listRva} + 4 * i + b > 0xFFFFFFFFu || !ImageByte(listRva + 4 * i + b, &byte)) {
        return Fail(Kind::BrokenTable, table + "'s list of callbacks has no end within the image");
      }
      callback |= static_cast<uint32_t>(byte) << (8 * b);
    }
    if (callback == 0) break;
    const std::string which = "its TLS callback number " + std::to_string(i + 1);
    uint32_t offset;
    if (!InImage(callback, 1, &offset)) {
      return Fail(Kind::BrokenTable,
                  which + " (at address " + Hex(callback, 8) + ") lies outside the image");
    }
    constexpr uint32_t kExecute = 0x20000000u;
    // Being inside the image isn't enough for a callback, since it is run: it must lie in a
    // section with the execute flag. The headers and gaps give no section and fail here too.
    const Section* section = SectionAt(offset);
    if (section == nullptr || (section->characteristics & kExecute) == 0) {
      return Fail(Kind::BrokenTable,
                  which + ", at offset " + Hex(offset, 1) + " of the image, lies " +
                      (section != nullptr ? "in section \"" + std::string(section->name) +
                                                "\", which is no code (it lacks the execute "
                                                "flag)"
                       : offset < sizeOfHeaders_ ? std::string("in its headers, which are no code")
                                                 : std::string("outside its sections")));
    }
    tlsCallbacks_.push_back(offset);
  }
  // Set only when there is at least one callback, so a TLS directory with just data leaves both
  // members as they were.
  if (!tlsCallbacks_.empty()) tlsDirectory_ = rva, tlsCallbackList_ = listRva;
  return true;
}

// The resources are a tree of three levels: type, then name or number, then language, whose entry
// leads to the data. Only string tables and the version resource are followed; the other types are
// passed over without a look at what they hold.
bool PeFile::ReadResources(uint32_t rva, uint32_t size) {
  const std::string table = "its resources";
  size_t root;
  // Located whole, so that any offset checked against size below can be read directly from root.
  if (!Locate(rva, size, &root)) {
    return Fail(Kind::BrokenTable, table + " lie outside the file");
  }
  uint32_t entries = 0;
  // The entries of the directory at offset within the resources: (id, offset, subdirectory).
  struct Entry {
    uint32_t id;
    uint32_t offset;
    bool directory;
    bool named;
  };
  // Appends the entries of one directory to list, or answers false when it doesn't fit in the
  // resources. A directory is 16 bytes and 8 for each entry, so one with 3 entries takes 40.
  auto read = [&](uint32_t offset, std::vector<Entry>* list) {
    if (uint64_t{offset} + 16 > size) return false;
    const uint8_t* d = data_ + root + offset;
    const uint32_t count = uint32_t{Le16(d + 12)} + Le16(d + 14);
    // The sum runs over all directories, as many entries may point to the same one: each directory
    // could be small while the walk through them all grew out of hand.
    entries += count;
    if (entries > kMostResourceEntries || uint64_t{offset} + 16 + 8ull * count > size) {
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t name = Le32(d + 16 + 8 * i), target = Le32(d + 20 + 8 * i);
      // The top bit of each half is a flag and the rest is the value: a target of 0x80000030 is a
      // directory at 0x30, and 0x48 is a data entry at 0x48.
      list->push_back({name & 0x7FFFFFFFu, target & 0x7FFFFFFFu, (target & 0x80000000u) != 0,
                       (name & 0x80000000u) != 0});
    }
    return true;
  };
  const std::string broken = table + "' directory is broken (an entry lies outside it)";
  std::vector<Entry> types;
  if (!read(0, &types)) return Fail(Kind::BrokenTable, broken);
  bool versionRead = false;
  for (const Entry& type : types) {
    if (type.named || (type.id != kResourceString && type.id != kResourceVersion)) continue;
    std::vector<Entry> names;
    if (!type.directory || !read(type.offset, &names)) return Fail(Kind::BrokenTable, broken);
    for (const Entry& name : names) {
      std::vector<Entry> languages;
      if (!name.directory || !read(name.offset, &languages)) {
        return Fail(Kind::BrokenTable, broken);
      }
      for (const Entry& language : languages) {
        if (language.directory || uint64_t{language.offset} + 16 > size) {
          return Fail(Kind::BrokenTable, broken);
        }
        const uint8_t* entry = data_ + root + language.offset;
        // Unlike the offsets in the directories, which count from the start of the resources, this
        // is an address in the image and needs Locate.
        const uint32_t dataRva = Le32(entry), dataSize = Le32(entry + 4);
        size_t ignored;
        if (!Locate(dataRva, dataSize, &ignored)) {
          return Fail(Kind::BrokenTable, table + "' data lie outside the file");
        }
        if (type.id == kResourceString) {
          // Block numbers start at 1 and each block holds 16 ids, so 65535 / 16 + 1 = 4096 is the
          // last one, with ids 65520 to 65535. Refusing 0 also keeps block - 1 in ReadStringBlock
          // from wrapping.
          if (name.named || name.id == 0 || name.id > kHighestId / 16 + 1) {
            return Fail(Kind::BrokenTable, table + " hold a string table block numbered " +
                                               std::to_string(name.id) + ", past id 65535");
          }
          const StringBlock block = {name.id, static_cast<uint16_t>(language.id), dataRva,
                                     dataSize};
          if (!ReadStringBlock(block)) return false;
          // Added only after ReadStringBlock has passed it; String depends on that.
          stringBlocks_.push_back(block);
        } else if (!versionRead) {
          // The first version resource found is the one used. Further ones, in other languages or
          // under other names, only have their place in the file checked.
          versionRead = true;
          if (!ReadVersion(dataRva, dataSize)) return false;
        }
      }
    }
  }
  return true;
}

// A block is 16 strings in a row, each a 16-bit length and that many UTF-16 units, without a
// closing zero; an unused id has length 0. Walking all 16 here is what allows String to skip
// through a block unchecked.
bool PeFile::ReadStringBlock(const StringBlock& block) {
  size_t at = 0;
  if (!Locate(block.rva, block.size, &at))
    return Fail(Kind::BrokenTable, "its string table lies outside the file");
  const uint8_t* d = data_ + at;
  size_t pos = 0;
  for (unsigned i = 0; i < 16; ++i) {
    // Block 1 holds ids 0 to 15, and block 7 holds 96 to 111.
    const unsigned id = (block.block - 1) * 16 + i;
    if (pos + 2 > block.size) {
      return Fail(Kind::BrokenTable, "its string table ends before string " + std::to_string(id));
    }
    const uint16_t length = Le16(d + pos);
    pos += 2;
    if (pos + 2 * size_t{length} > block.size) {
      return Fail(Kind::BrokenTable, "its string table gives string " + std::to_string(id) +
                                         " a length of " + std::to_string(length) +
                                         " characters, more than the table holds");
    }
    pos += 2 * size_t{length};
    // Empty strings don't count, or the highest id would nearly always be the last of a block.
    if (length != 0 && id > highestStringId_) highestStringId_ = id;
  }
  return true;
}

// Finds the block with the id's string and steps to it. Id 100 is in block 100 / 16 + 1 = 7, at
// place 100 % 16 = 4, so four strings are skipped.
bool PeFile::String(unsigned id, std::u16string* text) const {
  text->clear();
  if (id > kHighestId) return false;
  const unsigned number = id / 16 + 1;
  const StringBlock* chosen = nullptr;
  // US English is preferred, then the neutral language, then whichever block with the number comes
  // first in the file. Once chosen is set it isn't replaced, so the order of the loops is the
  // order of preference.
  for (uint16_t language : {kLanguageUsEnglish, kLanguageNeutral}) {
    for (const StringBlock& block : stringBlocks_) {
      if (chosen == nullptr && block.block == number && block.language == language) {
        chosen = &block;
      }
    }
  }
  for (const StringBlock& block : stringBlocks_) {
    if (chosen == nullptr && block.block == number) chosen = &block;
  }
  size_t at = 0;
  if (chosen == nullptr || !Locate(chosen->rva, chosen->size, &at)) return false;
  const uint8_t* d = data_ + at;
  size_t pos = 0;
  // No bound is checked here: ReadStringBlock has found all 16 lengths to fit.
  for (unsigned i = 0; i < id % 16; ++i) pos += 2 + 2 * size_t{Le16(d + pos)};
  const uint16_t length = Le16(d + pos);
  for (uint16_t c = 0; c < length; ++c)
    text->push_back(static_cast<char16_t>(Le16(d + pos + 2 + 2 * c)));
  // An unused id looks the same as an empty string, so both are answered with false; no block in
  // another language is tried then.
  return length != 0;
}

// Reads nested blocks that share one layout: the root, then StringFileInfo and VarFileInfo, then
// the string tables or the translation, then the strings. All string tables are gathered first,
// since the translation that chooses among them may come after them.
bool PeFile::ReadVersion(uint32_t rva, uint32_t size) {
  size_t at = 0;
  if (!Locate(rva, size, &at))
    return Fail(Kind::BrokenTable, "its version resource lies outside the file");
  const uint8_t* d = data_ + at;
  const std::string broken = "its version resource is broken";
  struct Node {
    std::u16string key;
    // Offsets from the start of the resource, except valueBytes, which is a length.
    size_t value, valueBytes, children, end;
    uint16_t type;
  };
  // The block at pos, which must end by end.
  auto node = [&](size_t pos, size_t end, Node* out) {
    if (pos + 6 > end) return false;
    const uint16_t length = Le16(d + pos), valueLength = Le16(d + pos + 2);
    out->type = Le16(d + pos + 4);
    // The least length of 6 also makes the loops below end: each block moves them on by at least
    // its own header.
    if (length < 6 || pos + length > end) return false;
    out->end = pos + length;
    size_t p = pos + 6;
    out->key.clear();
    for (;; p += 2) {
      if (p + 2 > out->end) return false;
      const uint16_t c = Le16(d + p);
      if (c == 0) break;
      out->key.push_back(static_cast<char16_t>(c));
    }
    // The value starts at the next multiple of 4 after the key's zero. In the root the key's 15
    // characters end at 6 + 30 = 36, the zero at 38, and the value starts at 40. A block without a
    // value may end before the padding does, so the offset is held at its end.
    out->value = Align4(p + 2);
    if (out->value > out->end) out->value = out->end;
    // Text values count characters, others bytes; some writers count bytes for text too.
    const size_t wanted = out->type == 1 ? 2 * size_t{valueLength} : valueLength;
    // Cut to what the block has left, so a length that was counted in bytes and then doubled reads
    // no further than the block's end.
    out->valueBytes = wanted < out->end - out->value ? wanted : out->end - out->value;
    // May lie past end when there are no children; the loops over children then don't run.
    out->children = Align4(out->value + out->valueBytes);
    return true;
  };
  Node root;
  if (!node(0, size, &root) || root.key != u"VS_VERSION_INFO") {
    return Fail(Kind::BrokenTable, broken + " (its first block)");
  }
  std::vector<std::pair<std::u16string, std::vector<std::pair<std::u16string, std::u16string>>>>
      tables;
  std::u16string translation;
  for (size_t pos = root.children; pos < root.end;) {
    Node child;
    if (!node(pos, root.end, &child)) {
      return Fail(Kind::BrokenTable, broken + " (a block's length runs past its parent's)");
    }
    for (size_t p = child.children; p < child.end;) {
      Node grandchild;
      if (!node(p, child.end, &grandchild)) {
        return Fail(Kind::BrokenTable, broken + " (a block's length runs past its parent's)");
      }
      if (child.key == u"StringFileInfo") {
        std::vector<std::pair<std::u16string, std::u16string>> strings;
        for (size_t q = grandchild.children; q < grandchild.end;) {
          Node string;
          if (!node(q, grandchild.end, &string)) {
            return Fail(Kind::BrokenTable, broken + " (a string's length runs past its table's)");
          }
          std::u16string value;
          // Stops at the first zero as well as at the end, since the value's length usually counts
          // its closing zero. Testing v + 1 leaves out an odd last byte.
          for (size_t v = string.value; v + 1 < string.value + string.valueBytes; v += 2) {
            const uint16_t c = Le16(d + v);
            if (c == 0) break;
            value.push_back(static_cast<char16_t>(c));
          }
          strings.emplace_back(string.key, value);
          q = Align4(string.end);
        }
        tables.emplace_back(grandchild.key, strings);
      } else if (child.key == u"VarFileInfo" && grandchild.key == u"Translation" &&
                 grandchild.valueBytes >= 4 && translation.empty()) {
        char key[16];
        // A translation is a language and a code page, and a table's key is the same two numbers
        // as eight hex digits: 0x0409 and 0x04B0 give "040904b0".
        std::snprintf(key, sizeof key, "%04x%04x", Le16(d + grandchild.value),
                      Le16(d + grandchild.value + 2));
        for (const char* c = key; *c != '\0'; ++c) translation.push_back(static_cast<char16_t>(*c));
      }
      p = Align4(grandchild.end);
    }
    pos = Align4(child.end);
  }
  // The table of the first translation, its key in either case; else the first table.
  auto lower = [](std::u16string text) {
    // The keys are hex digits, so A to F are the only letters that need lowering; the translation
    // was written in lower case above.
    for (char16_t& c : text) c = c >= u'A' && c <= u'F' ? static_cast<char16_t>(c + 32) : c;
    return text;
  };
  for (const auto& table : tables) {
    if (versionStrings_.empty() && !translation.empty() && lower(table.first) == translation) {
      versionStrings_ = table.second;
    }
  }
  // Reached with nothing chosen when there is no translation, when no table has its key, or when
  // the table that has it is empty.
  if (versionStrings_.empty() && !tables.empty()) versionStrings_ = tables.front().second;
  return true;
}

}  // namespace cvhost
