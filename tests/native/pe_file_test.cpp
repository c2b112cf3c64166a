// The reader of plug-in files at each of its limits: the headers' sizes, the section table's and
// the sections' ends, the headers' size in memory, a section's end in memory and in the file,
// the tables' lists, the lengths of names, the counts of exports, libraries, routines, TLS
// callbacks and resource entries, the string table's block numbers and lengths, the version
// resource's blocks, and where the TLS directory's addresses may lead.
// For each, a file that lies exactly at the limit is read, and the same file one byte across it
// is refused in the words cvhost says. Every file's bytes are exactly as long as the file, so
// that AddressSanitizer sees a read of one byte more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file/pe_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The PE header follows directly on the 64-byte DOS header, so a file of exactly 64 bytes ends
// where the PE header would begin.
constexpr uint32_t kPeAt = 0x40;
// The optional header comes after the 4-byte signature and the 20-byte file header, at 0x58 (88).
// The offsets that Build writes from here are those of the 32-bit format.
constexpr uint32_t kOptionalAt = kPeAt + 4 + 20;
// The headers together must stay within these 512 bytes. With one section and a full optional
// header the section table ends at 0x160, which leaves 160 bytes for afterTable.
constexpr uint32_t kRawAt = 0x200;  // where the section's data begins in the file
// The section's first byte has this RVA, so an RVA in the section becomes an offset in File::data
// when kSectionRva is subtracted. The cases patch fields that way after the tables are laid out.
constexpr uint32_t kSectionRva = 0x1000;
// Indices into the optional header's data directories, as the PE format numbers them. They count
// from 0, so kTls is the tenth entry and needs a directory count of at least 10 to be seen.
constexpr unsigned kExports = 0, kImports = 1, kResources = 2, kTls = 9, kClr = 14;

// Writes the low 16 bits of value in little-endian order and drops the rest. The vector grows with
// zeros when the place lies past its end, so fields can be written in any order and the gaps
// between them read as 0.
void Put16(Bytes& bytes, size_t at, uint32_t value) {
  if (bytes.size() < at + 2) bytes.resize(at + 2);
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Two calls of Put16, low half first, so it grows the vector in the same way: writing at 0x3C into
// two bytes makes a vector of 64.
void Put32(Bytes& bytes, size_t at, uint32_t value) {
  Put16(bytes, at, value & 0xFFFF);
  Put16(bytes, at + 2, value >> 16);
}

// Unlike the Put functions it does not grow the vector: at + 3 must lie within it. Each byte is
// widened to 32 unsigned bits before the shift, since a byte promoted to int and shifted by 24
// could reach the sign bit.
uint32_t Get32(const Bytes& bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// The size is passed by value before Put16 grows the vector, so the new bytes land exactly at the
// old end. Nothing is aligned here; callers that need it call Align4 first.
void Append16(Bytes& bytes, uint32_t value) { Put16(bytes, bytes.size(), value); }
void Append32(Bytes& bytes, uint32_t value) { Put32(bytes, bytes.size(), value); }
// Pads with zeros to the next multiple of 4 and leaves a size that is one already: 5 becomes 8, 8
// stays 8.
void Align4(Bytes& bytes) { bytes.resize((bytes.size() + 3) & ~size_t{3}); }

// The bytes include the ending zero, so a name of 4096 characters takes 4097 bytes. The cases for
// a name's length count the characters without it.
Bytes Text(const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// A 32-bit x86 DLL with one section, which holds every table the case adds, at kSectionRva in
// memory and kRawAt in the file; its headers' fields as the case sets them.
struct File {
  // The machine number of 32-bit x86. One case sets another to see that the reader names a file
  // for x64.
  uint16_t machine = 0x014C;
  // The TLS cases set this, because a TLS directory holds addresses with the image base added; the
  // other tables use RVAs and leave it at 0.
  uint32_t imageBase = 0;
  uint32_t sizeOfImage = 0;  // 0: the section's end in memory, rounded up to a page
  // Stays 0 except in the cases where the loader's whole pages matter, which set 0x1000 so that
  // bytes past the section's size in memory still count as mapped.
  uint32_t sectionAlignment = 0;
  // 224 is the 96 bytes of fixed fields and 16 data directories of 8 bytes each. Build cuts or
  // extends the header to this size, whatever it wrote before.
  uint16_t optionalSize = 224;
  // The count the headers claim, written as it is. It is independent of optionalSize, so a case
  // can claim more directories than there is room for.
  uint32_t rvaAndSizes = 16;
  uint32_t sizeOfHeaders = kRawAt;
  uint16_t sections = 1;                  // the first holds the data; any others are empty
  // Signed and wide, so that -1 can mean "not set" while 0 remains a value of its own: one case
  // writes a real 0 into the section table.
  int64_t virtualSize = -1;               // the first section's size in memory; -1: the data's size
  // Changes the number in the section table and leaves the file's bytes alone. With -1 the last
  // byte of data is still in the file but no longer belongs to the section, which moves the limit
  // without cutting the file.
  int64_t rawSizeChange = 0;              // added to the data's size in the section table
  uint32_t characteristics = 0x40000040;  // the first section's: initialised data, readable
  Bytes data;                             // the first section's data
  Bytes afterTable;                       // bytes of the headers right after the section table
  // For each directory its RVA and then its size. Cases overwrite either one after a table has
  // been added, and Build writes whatever stands here.
  uint32_t directory[16][2] = {};

  // The RVA of bytes added to the section's data, at a multiple of 4.
  uint32_t Add(const Bytes& bytes) {
    // Padding goes before the new bytes and not after them, so the last part added ends the data
    // exactly. The cases at the section's end depend on this. After a first part of 10 bytes, the
    // next begins at offset 12, RVA 0x100C.
    Align4(data);
    const uint32_t rva = kSectionRva + static_cast<uint32_t>(data.size());
    data.insert(data.end(), bytes.begin(), bytes.end());
    return rva;
  }
  // The RVA that the following Add will return. It pads the data itself, so a table can refer to
  // its own place or to a part that comes after it before either is added.
  uint32_t Next() {
    Align4(data);
    return kSectionRva + static_cast<uint32_t>(data.size());
  }
  // The index must be below 16, the size of the array; nothing checks it.
  void Directory(unsigned index, uint32_t rva, uint32_t size) {
    directory[index][0] = rva;
    directory[index][1] = size;
  }
  // Where afterTable begins, both in the file and in memory, because the headers are mapped at the
  // image's start without a shift. By default this is 88 + 224 + 40 = 352 (0x160). Ask for it
  // after optionalSize and sections have their final values, since Build computes the place from
  // them again.
  uint32_t TableEnd() const { return kOptionalAt + optionalSize + 40u * sections; }

  // The file, exactly as long as its headers and data.
  Bytes Build() const {
    Bytes file;
    file.push_back('M');
    file.push_back('Z');
    // The DOS header's last field holds the offset of the PE header. Writing it also grows the
    // file to the full 64 bytes.
    Put32(file, 0x3C, kPeAt);
    Put32(file, kPeAt, 0x00004550);  // "PE\0\0"
    Put16(file, kPeAt + 4, machine);
    Put16(file, kPeAt + 6, sections);
    Put16(file, kPeAt + 20, optionalSize);
    Put16(file, kPeAt + 22, 0x2102);  // a DLL, 32-bit, executable
    Put16(file, kOptionalAt, 0x010B);
    Put32(file, kOptionalAt + 28, imageBase);
    Put32(file, kOptionalAt + 32, sectionAlignment);
    // The image ends on the page boundary after the data: 40 bytes of data give 0x2000, no data
    // gives 0x1000. A case that needs the image to end inside a page sets sizeOfImage itself.
    Put32(file, kOptionalAt + 56,
          sizeOfImage != 0
              ? sizeOfImage
              : kSectionRva + ((static_cast<uint32_t>(data.size()) + 0xFFF) & ~0xFFFu));
    Put32(file, kOptionalAt + 60, sizeOfHeaders);
    Put32(file, kOptionalAt + 92, rvaAndSizes);
    // A directory is written only if all its 8 bytes fit in optionalSize. At 224 there are 16 of
    // them, at 223 the last is left out, and at 96 there are none.
    for (unsigned i = 0; i < 16 && 96 + 8 * (i + 1) <= optionalSize; ++i) {
      Put32(file, kOptionalAt + 96 + 8 * i, directory[i][0]);
      Put32(file, kOptionalAt + 100 + 8 * i, directory[i][1]);
    }
    const uint32_t table = kOptionalAt + optionalSize;
    // This may shorten the file as well as lengthen it. With an optionalSize of 95, writing the
    // field at 92 has already grown the header to 96 bytes, and the last one is taken off again
    // here.
    file.resize(table);
    for (unsigned i = 0; i < sections; ++i) {
      const size_t s = table + 40 * i;
      file.resize(s + 40);
      if (i == 0) {
        // The sum is taken in 64 signed bits so that a negative change works. No data and no
        // change give 0, and then the section's file offset is written as 0 too.
        const uint32_t raw =
            static_cast<uint32_t>(static_cast<int64_t>(data.size()) + rawSizeChange);
        Put32(file, s + 8,
              virtualSize >= 0 ? static_cast<uint32_t>(virtualSize)
                               : static_cast<uint32_t>(data.size()));
        // Five of the name's eight bytes; the others stay 0 from the resize. The refusals for
        // inaccessible sections quote this name.
        for (size_t n = 0; n < 5; ++n) file[s + n] = static_cast<uint8_t>(".data"[n]);
        Put32(file, s + 12, kSectionRva);
        Put32(file, s + 16, raw);
        Put32(file, s + 20, raw != 0 ? kRawAt : 0);
        Put32(file, s + 36, characteristics);
      } else {
        // Further sections get an address of their own, 0x100000 apart, and zero for both sizes,
        // so they lengthen the section table and describe no bytes of the file.
        Put32(file, s + 12, kSectionRva + 0x100000 * i);
      }
    }
    file.insert(file.end(), afterTable.begin(), afterTable.end());
    if (!data.empty()) {
      // Fills the gap between the headers and the section's data. A resize to 512 would also cut
      // off headers longer than that, so afterTable must end before kRawAt. Without data nothing
      // is padded and the file ends with its headers, which is what the header cases cut into.
      file.resize(kRawAt, 0);
      file.insert(file.end(), data.begin(), data.end());
    }
    return file;
  }
};

// Takes bytes off the end. The count must not exceed the size, or the subtraction would wrap to a
// huge length.
Bytes Cut(Bytes bytes, size_t by) {
  bytes.resize(bytes.size() - by);
  return bytes;
}

// An export directory (40 bytes) of the module name, with functions routines and the names given,
// each for the routine of its index.
Bytes ExportDirectory(uint32_t nameRva, uint32_t functions, uint32_t names, uint32_t functionsRva,
                      uint32_t namesRva, uint32_t ordinalsRva) {
  // Fields that are not set here, such as the time stamp, stay 0. The counts are written as given
  // and need not agree with the lists, which is how a table can claim more than it has.
  Bytes d(40, 0);
  Put32(d, 12, nameRva);
  // With a base of 1, the routine at index 0 has ordinal 1. The ordinal list holds indices without
  // this base.
  Put32(d, 16, 1);  // the ordinals' base
  Put32(d, 20, functions);
  Put32(d, 24, names);
  Put32(d, 28, functionsRva);
  Put32(d, 32, namesRva);
  Put32(d, 36, ordinalsRva);
  return d;
}

// Exports of one routine, CVExternCallProc, named so; the parts in the order given by last
// ("directory", "functions", "names", "ordinals"), so that the one named ends the data.
void AddExports(File& f, const std::string& moduleName, const std::string& entryName,
                const std::string& last = "directory", uint32_t functions = 1, uint16_t ordinal = 0,
                uint32_t names = 1) {
  // The module name goes first, so it begins at kSectionRva. The routines' addresses point there
  // as well, which is outside the export directory's range, so none of them counts as forwarded.
  const uint32_t module = f.Add(Text(moduleName));
  const uint32_t entry = f.Add(Text(entryName));
  Bytes functionList, nameList, ordinalList;
  // All routines share one address and all names share one string and one index, so the lists can
  // be made as long as a case needs without more text.
  for (uint32_t i = 0; i < functions; ++i) Append32(functionList, kSectionRva);
  for (uint32_t i = 0; i < names; ++i) {
    Append32(nameList, entry);
    Append16(ordinalList, ordinal);
  }
  uint32_t functionsRva = 0, namesRva = 0, ordinalsRva = 0;
  for (const char* part : {"functions", "names", "ordinals"}) {
    // The part that must end the data is skipped here and added after the directory.
    if (part == last) continue;
    // A std::string, so that the comparisons below compare text; two character pointers would
    // compare addresses.
    const std::string name = part;
    (name == "functions" ? functionsRva
     : name == "names"   ? namesRva
                         : ordinalsRva) = f.Add(name == "functions" ? functionList
                                              : name == "names"   ? nameList
                                                                  : ordinalList);
  }
  uint32_t directory = 0;
  // It reads the three RVAs by reference at the time of the call, so each must have its final
  // value before then.
  const auto addDirectory = [&] {
    directory = f.Next();
    f.Add(ExportDirectory(module, functions, names, functionsRva, namesRva, ordinalsRva));
  };
  if (last != "directory") {
    // The directory first, with the RVA its last part will have.
    const uint32_t at = f.Next();
    // The directory has to name a list that is not yet in the data. Its 40 bytes are a multiple of
    // 4, so Add puts no padding after it and the list really begins at at + 40.
    const uint32_t lastRva = at + 40;
    (last == "functions" ? functionsRva : last == "names" ? namesRva : ordinalsRva) = lastRva;
    addDirectory();
    f.Add(last == "functions" ? functionList : last == "names" ? nameList : ordinalList);
  } else {
    addDirectory();
  }
  f.Directory(kExports, directory, 40);
}

// An import descriptor (20 bytes).
Bytes ImportDescriptor(uint32_t names, uint32_t nameRva, uint32_t slots) {
  // The time stamp and the forwarder field, at 4 and 8, stay 0. A descriptor of 20 zero bytes
  // would mean the end of the table.
  Bytes d(20, 0);
  Put32(d, 0, names);
  Put32(d, 12, nameRva);
  Put32(d, 16, slots);
  return d;
}

// A resource tree of one type, one id and one language (US English), its data entry last,
// followed at once by the data.
void AddResource(File& f, uint32_t type, uint32_t id, const Bytes& payload, int sizeChange = 0,
                 int dataSizeChange = 0) {
  // Taken before the tree is built, since the data entry needs an RVA while the entries above it
  // hold offsets from the root.
  const uint32_t root = f.Next();
  Bytes tree;
  // Three directories of 24 bytes each, a 16-byte header and one 8-byte entry, at offsets 0, 24
  // and 48. The high bit of a target marks another directory; the last target, 72, lacks it and
  // leads to the data entry.
  for (const auto& [entryId, target] : {std::pair<uint32_t, uint32_t>{type, 0x80000000u | 24},
                                        {id, 0x80000000u | 48},
                                        {0x0409, 72}}) {
    const size_t at = tree.size();
    tree.resize(at + 16, 0);
    Put16(tree, at + 14, 1);  // one entry with an id
    Append32(tree, entryId);
    Append32(tree, target);
  }
  // The tree is 72 + 16 = 88 bytes long, a multiple of 4, so the payload that is added next begins
  // exactly at root + 88.
  Append32(tree, root + 88);
  // dataSizeChange alters the length the entry claims and not the payload, so the reader meets a
  // block that seems to end inside its last string.
  Append32(tree, static_cast<uint32_t>(static_cast<int64_t>(payload.size()) + dataSizeChange));
  Append32(tree, 0);
  Append32(tree, 0);
  f.Add(tree);
  f.Add(payload);
  // The directory's size covers the tree without the payload. With a sizeChange of -1 it is 87,
  // and the data entry, bytes 72 to 87, no longer fits.
  f.Directory(kResources, root, static_cast<uint32_t>(tree.size() + sizeChange));
}

// A string table block: sixteen strings of the lengths given, of the letter s.
Bytes StringBlock(const std::vector<uint16_t>& lengths) {
  // Each string is its length in characters, 16 bits, and then its characters with no ending zero;
  // an empty string is just a length of 0. A block must be given sixteen lengths, as the strings'
  // ids follow from their places in it.
  Bytes block;
  for (uint16_t length : lengths) {
    Append16(block, length);
    for (uint16_t i = 0; i < length; ++i) Append16(block, 's');
  }
  return block;
}

// Lengths that tell strings apart: the first is "s" and the last "sss". They make 16 + 67 units of
// 16 bits, 166 bytes. The last string is not empty, so the highest id of the block is also the
// highest in use.
const std::vector<uint16_t> kSixteenStrings = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 3};

// A block of the version resource: its key, its value and its children, each child at a multiple
// of 4 from the block's start; its length the bytes it holds, and lengthChange more.
Bytes VersionBlock(const std::u16string& key, const Bytes& value, uint16_t valueLength,
                   uint16_t type, const std::vector<Bytes>& children, int lengthChange = 0) {
  // The first 6 bytes are the block's length, its value's length and its type. The length is
  // filled in last, when the size is known.
  Bytes block(6, 0);
  Put16(block, 2, valueLength);
  Put16(block, 4, type);
  for (char16_t c : key) Append16(block, c);
  Append16(block, 0);
  if (!value.empty()) {
    // Alignment counts from this block's own start. It also holds in the finished resource,
    // because each block is itself placed at a multiple of 4 in its parent.
    Align4(block);
    block.insert(block.end(), value.begin(), value.end());
  }
  for (const Bytes& child : children) {
    Align4(block);
    block.insert(block.end(), child.begin(), child.end());
  }
  // Padding goes only before a value or a child, so a block ends with its last child.
  // "Translation" takes 6 + 24 = 30 bytes, is padded to 32, and with its 4-byte value has a length
  // of 36. lengthChange alters this number and no bytes.
  Put16(block, 0, static_cast<uint32_t>(static_cast<int64_t>(block.size()) + lengthChange));
  return block;
}

Bytes Utf16(const std::u16string& text) {
  Bytes bytes;
  for (char16_t c : text) Append16(bytes, c);
  Append16(bytes, 0);
  return bytes;
}

// VS_VERSION_INFO with VarFileInfo's translation first and StringFileInfo's table last, whose
// last string is FileVersion; the lengths of the root, StringFileInfo, its table and that string
// as changed.
struct VersionChanges {
  // The tests fill these by position, from the outermost block to the innermost, so the order of
  // the members matters.
  int root = 0, stringFileInfo = 0, table = 0, fileVersion = 0;
  bool fileVersionWithoutValue = false;
};

// The blocks that can be changed form one chain, each the last child of the one above it, and all
// end at the same byte. That is why a single byte more in any of their lengths runs past the
// parent's end.
Bytes VersionResource(const VersionChanges& change) {
  Bytes translation;
  Append16(translation, 0x0409);
  Append16(translation, 0x04B0);
  const Bytes var =
      VersionBlock(u"VarFileInfo", {}, 0, 1, {VersionBlock(u"Translation", translation, 4, 0, {})});
  const Bytes name = VersionBlock(u"ProductName", Utf16(u"Case"), 5, 1, {});
  // Without a value the block ends right after its key's zero, at 30 bytes, so a length one byte
  // less ends inside the key.
  const Bytes fileVersion =
      change.fileVersionWithoutValue
          ? VersionBlock(u"FileVersion", {}, 0, 1, {}, change.fileVersion)
          : VersionBlock(u"FileVersion", Utf16(u"1.2.3.4"), 8, 1, {}, change.fileVersion);
  const Bytes table = VersionBlock(u"040904b0", {}, 0, 1, {name, fileVersion}, change.table);
  const Bytes strings = VersionBlock(u"StringFileInfo", {}, 0, 1, {table}, change.stringFileInfo);
  return VersionBlock(u"VS_VERSION_INFO", {}, 0, 0, {var, strings}, change.root);
}

// "(none)" sets a missing key apart from a key whose value is empty, which one case expects. The
// characters are narrowed one by one, which keeps them intact for the ASCII text used here.
std::string FileVersion(const cvhost::PeFile& pe) {
  for (const auto& [key, value] : pe.versionStrings()) {
    if (key == u"FileVersion") return std::string(value.begin(), value.end());
  }
  return "(none)";
}

// A limit: the file at it (across 0) and one byte across it (across 1), what the reader must
// say of each ("" for nothing in the way), and what it must have read from the first.
struct Limit {
  const char* what;
  std::function<Bytes(int across)> file;
  std::string at;
  std::string across;
  // Left empty where the absence of a problem is all a case checks. ExpectEachLimit calls it only
  // for the file at the limit.
  std::function<bool(const cvhost::PeFile&)> read = nullptr;
};

// This must stand before kCut, which is built from it: strings like these are initialised in the
// order in which one source file defines them.
const std::string kNotProgram = "not a Windows program file";
const std::string kCut = kNotProgram + " (cut short in its headers)";

// Builds each file twice, with across 0 and 1, and compares the whole text of the problem, so a
// refusal for another reason fails too. It uses EXPECT and not ASSERT, so one failing limit does
// not hide those after it.
void ExpectEachLimit(const std::vector<Limit>& limits) {
  for (const Limit& limit : limits) {
    for (int across = 0; across <= 1; ++across) {
      // A vector may own more memory than its size, and a read just past the size could then go
      // unseen. The array below has no such room. It is declared before the PeFile and so outlives
      // it.
      const Bytes bytes = limit.file(across);
      // Its own copy, exactly as long as the file.
      std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
      std::copy(bytes.begin(), bytes.end(), data.get());
      const cvhost::PeFile pe(data.get(), bytes.size());
      EXPECT_EQ(pe.problem(), across == 0 ? limit.at : limit.across)
          << limit.what << (across == 0 ? ", at the limit" : ", one byte across it");
      if (across == 0 && limit.read) {
        EXPECT_TRUE(limit.read(pe)) << limit.what << ": not read as the file holds it";
      }
    }
  }
}

// In the cases without data, Build ends the file with the last header, so that Cut takes a byte
// from exactly the header in question. The other cases leave the file whole and change a size or a
// count.
TEST(PeFileLimits, Headers) {
  ExpectEachLimit({
      {"the DOS header's 64 bytes",
       [](int across) {
         Bytes file(64 - across, 0);
         file[0] = 'M';
         file[1] = 'Z';
         // Only at the full 64 bytes, since writing this field would grow the file of 63 back to
         // 64. At the limit the PE header's offset equals the file's length, so the reader gets
         // one step further and says the headers are cut short.
         if (across == 0) Put32(file, 0x3C, kPeAt);
         return file;
       },
       kCut, kNotProgram},
      {"the PE header and the optional header's magic",
       [](int across) {
         File f;
         f.machine = 0x8664;
         // Leaves 88 + 2 = 90 bytes, or 89. Ninety bytes suffice for the reader to reach the
         // machine and the magic, and its words about x64 show that it did; with one byte less it
         // must stop before judging the machine.
         return Cut(f.Build(), f.Build().size() - (kOptionalAt + 2) + across);
       },
       "a 64-bit x64 file: the host and cvhost are 32-bit x86", kCut},
      {"the optional header's end",
       [](int across) {
         File f;
         // With no section table the file ends with the optional header, at 88 + 224 = 312 bytes.
         f.sections = 0;
         return Cut(f.Build(), across);
       },
       "", kCut},
      {"the optional header's end, at its least size",
       [](int across) {
         File f;
         f.sections = 0;
         // No directories are claimed, so the 96 fixed bytes are enough and the file is 184 bytes
         // long.
         f.rvaAndSizes = 0;
         f.optionalSize = 96;
         return Cut(f.Build(), across);
       },
       "", kCut},
      {"the optional header's least size, 96 bytes",
       [](int across) {
         File f;
         f.sections = 0;
         f.rvaAndSizes = 0;
         // Here the header itself says 95 bytes and the file ends with it, so nothing was cut off
         // after the sizes were written.
         f.optionalSize = static_cast<uint16_t>(96 - across);
         return f.Build();
       },
       "", kCut},
      {"the optional header's room for its data directories",
       [](int across) {
         File f;
         // Sixteen directories need 96 + 16 * 8 = 224 bytes. The section table moves with the
         // header's size, so at 223 the file is still whole and the room for the directories is
         // the one thing amiss.
         f.optionalSize = static_cast<uint16_t>(224 - across);
         return f.Build();
       },
       "", kNotProgram + " (its optional header is too short for its data directories)"},
      {"more than 16 data directories, read as 16",
       [](int across) {
         File f;
         // Both files are accepted. The count may claim 17, but the header has room for 16, so a
         // reader that took the count at its word would demand 232 bytes and refuse the second
         // file.
         f.rvaAndSizes = 16 + across;
         return f.Build();
       },
       "", ""},
      {"the CLR directory, the 15th",
       [](int across) {
         File f;
         // With a count of 14 the last directory that counts has index 13, so the CLR entry is in
         // the file but must be ignored. With 15 it counts, and the file is a .NET assembly.
         f.rvaAndSizes = 14 + across;
         f.Directory(kClr, kSectionRva, 72);
         return f.Build();
       },
       "",
       "a .NET assembly, whose code needs the .NET runtime: the host loads plug-ins of native "
       "x86 code"},
      {"the section table's end",
       [](int across) {
         File f;
         // The second section has no data, so the file ends with the table, at 88 + 224 + 80 = 392
         // bytes.
         f.sections = 2;
         return Cut(f.Build(), across);
       },
       "", kCut},
      {"the sections' data",
       [](int across) {
         File f;
         // The section's data fill offsets 512 to 1023, so the file needs 1024 bytes. The bytes'
         // value does not matter, as no directory points at them.
         f.data.assign(512, 0xCC);
         return Cut(f.Build(), across);
       },
       "", kNotProgram + " (cut short: 1023 bytes of the 1024 its headers describe)"},
  });
}

// Each case places the export directory's last byte at the limit and checks the module name to see
// that the directory was really read. The other bounds are kept wide, so that the one under test
// decides.
TEST(PeFileLimits, WhereTablesLie) {
  ExpectEachLimit({
      {"the headers' size in memory, for a table in the headers",
       [](int across) {
         File f;
         const uint32_t module = f.Add(Text("headers.CVX"));
         // The directory stands in the headers, at RVA 0x160, and claims no routines and no names.
         // Only the module name is in the section.
         f.afterTable = ExportDirectory(module, 0, 0, 0, 0, 0);
         f.Directory(kExports, f.TableEnd(), 40);
         // The directory needs the headers to reach 352 + 40 = 392 bytes in memory. At 391 its
         // last byte belongs neither to the headers nor to the section, though the file still
         // holds it.
         f.sizeOfHeaders = f.TableEnd() + 40 - across;
         return f.Build();
       },
       "", "its export table lies outside the file",
       [](const cvhost::PeFile& pe) { return pe.moduleName() == "headers.CVX"; }},
      {"a section's size in memory, below its size in the file",
       [](int across) {
         File f;
         AddExports(f, "virtual.CVX", "CVExternCallProc");
         const uint32_t end = static_cast<uint32_t>(f.data.size());
         // Sixty-four bytes more in the file than in memory, so that the size in memory is the
         // smaller bound and decides.
         f.data.resize(end + 64, 0);
         f.virtualSize = end - across;
         return f.Build();
       },
       "", "its export table lies outside the file",
       [](const cvhost::PeFile& pe) { return pe.moduleName() == "virtual.CVX"; }},
      {"a section's size in the file, below its size in memory",
       [](int across) {
         File f;
         AddExports(f, "raw.CVX", "CVExternCallProc");
         // The reverse: memory reaches 0x100 bytes further than the file's data. Those bytes would
         // be zeros in memory, but the reader takes tables from the file and must refuse one that
         // runs into them.
         f.virtualSize = static_cast<int64_t>(f.data.size()) + 0x100;
         f.rawSizeChange = -across;
         return f.Build();
       },
       "", "its export table lies outside the file",
       [](const cvhost::PeFile& pe) { return pe.moduleName() == "raw.CVX"; }},
      {"a section without a size in memory, as large as in the file",
       [](int across) {
         File f;
         AddExports(f, "no-size.CVX", "CVExternCallProc");
         // With 0 in the size in memory, the size in the file stands in for it, so lowering that
         // by one byte moves the section's end in both.
         f.virtualSize = 0;
         f.rawSizeChange = -across;
         return f.Build();
       },
       "", "its export table lies outside the file",
       [](const cvhost::PeFile& pe) { return pe.moduleName() == "no-size.CVX"; }},
  });
}

TEST(PeFileLimits, Exports) {
  const std::string table = "its export table";
  // The lambdas below capture this by copy, because they are stored in the list and called later.
  const std::string name4096(4096, 'N');
  ExpectEachLimit({
      {"the export directory's size, 40 bytes",
       [](int across) {
         File f;
         AddExports(f, "size.CVX", "CVExternCallProc");
         // The directory's 40 bytes are all present, and only the size that the headers claim
         // falls short.
         f.directory[kExports][1] = 40 - across;
         return f.Build();
       },
       "", table + " lies outside the file",
       [](const cvhost::PeFile& pe) { return pe.exports().size() == 1; }},
      {"the module name's length, 4096",
       [name4096](int across) {
         File f;
         AddExports(f, name4096 + std::string(across, 'N'), "CVExternCallProc");
         return f.Build();
       },
       "", table + "'s module name lies outside the file or has no end",
       [name4096](const cvhost::PeFile& pe) { return pe.moduleName() == name4096; }},
      {"the module name's end at the section's end",
       [](int across) {
         File f;
         AddExports(f, "first.CVX", "CVExternCallProc");
         const uint32_t name = f.Add(Text("last.CVX"));
         // Adds a second name after the directory and redirects the field at 12 to it, so that the
         // ending zero of "last.CVX" is the section's last byte. The directory is found by its RVA
         // less kSectionRva.
         Put32(f.data, f.directory[kExports][0] - kSectionRva + 12, name);
         f.rawSizeChange = -across;
         return f.Build();
       },
       "", table + "'s module name lies outside the file or has no end",
       [](const cvhost::PeFile& pe) { return pe.moduleName() == "last.CVX"; }},
      {"an exported name's length, 4096",
       [name4096](int across) {
         File f;
         AddExports(f, "name.CVX", name4096 + std::string(across, 'N'));
         return f.Build();
       },
       "", table + "'s name number 1 lies outside the file or has no end",
       [name4096](const cvhost::PeFile& pe) {
         return pe.exports().size() == 1 && pe.exports()[0].name == name4096;
       }},
      {"the count of routines, 2^20",
       [](int across) {
         File f;
         // The list of routines takes 4 MiB and is present in full, also with one routine more, so
         // the count is refused for its own sake. One name stands for all of them and one export
         // is expected, which shows that exports are counted by name.
         AddExports(f, "many.CVX", "CVExternCallProc", "directory", (1u << 20) + across);
         return f.Build();
       },
       "", table + " claims 1048577 routines and 1 names",
       [](const cvhost::PeFile& pe) { return pe.exports().size() == 1; }},
      {"no more names than routines",
       [](int across) {
         File f;
         // Both names are the same string for the same routine and are still expected as two
         // exports. The lists hold the third name too, so what refuses it is the comparison of the
         // two counts.
         AddExports(f, "names.CVX", "CVExternCallProc", "directory", 2, 0, 2 + across);
         return f.Build();
       },
       "", table + " claims 2 routines and 3 names",
       [](const cvhost::PeFile& pe) { return pe.exports().size() == 2; }},
      {"the list of routines at the section's end",
       [](int across) {
         File f;
         // The directory is followed by 3 * 4 = 12 bytes of addresses that end the section; with
         // the section one byte shorter, the last address is incomplete.
         AddExports(f, "list.CVX", "CVExternCallProc", "functions", 3);
         f.rawSizeChange = -across;
         return f.Build();
       },
       "", table + "'s lists lie outside the file"},
      {"the list of names at the section's end",
       [](int across) {
         File f;
         AddExports(f, "list.CVX", "CVExternCallProc", "names", 3, 0, 3);
         f.rawSizeChange = -across;
         return f.Build();
       },
       "", table + "'s lists lie outside the file"},
      {"the list of ordinals at the section's end",
       [](int across) {
         File f;
         // Ordinals have 16 bits, so this list ends after 6 bytes and not on a multiple of 4.
         AddExports(f, "list.CVX", "CVExternCallProc", "ordinals", 3, 0, 3);
         f.rawSizeChange = -across;
         return f.Build();
       },
       "", table + "'s lists lie outside the file"},
      {"a name's routine, the last of the list",
       [](int across) {
         File f;
         // Two routines have the indices 0 and 1. Index 1 is the last and, with the base of 1, is
         // ordinal 2; index 2 has no entry in the list.
         AddExports(f, "index.CVX", "CVExternCallProc", "directory", 2,
                    static_cast<uint16_t>(1 + across));
         return f.Build();
       },
       "", table + "'s name \"CVExternCallProc\" stands for a routine it does not have",
       [](const cvhost::PeFile& pe) {
         return pe.exports().size() == 1 && pe.exports()[0].ordinal == 2;
       }},
  });
}

// The system's lookup of an exported name reads the export directory, its three lists and the
// names in the loaded image: any of them in a section that the system maps inaccessible (one with
// none of the read, write and execute flags) is refused, and named; any one of the flags makes
// the section readable, and the headers always are.
TEST(PeFileLimits, ExportsThatTheSystemCanRead) {
  const std::string inaccessible =
      " lies in section \".data\", which the system maps inaccessible (it has none of the read, "
      "write and execute flags)";
  struct Case {
    const char* what;
    std::function<Bytes()> file;
    std::string problem;
  };
  // The whole export table stays in the section, so the directory is the first part that the
  // reader can find inaccessible, and the refusal names it alone.
  const auto flags = [](uint32_t characteristics) {
    return [characteristics] {
      File f;
      AddExports(f, "flags.CVX", "CVExternCallProc");
      f.characteristics = characteristics;
      return f.Build();
    };
  };
  // The directory in the headers, and, with lists too, its lists; the rest in the section.
  const auto inHeaders = [](bool lists) {
    return [lists] {
      File f;
      f.characteristics = 0x00000040;
      const uint32_t module = f.Add(Text("parts.CVX"));
      const uint32_t entry = f.Add(Text("CVExternCallProc"));
      // The headers are mapped from the file's start, so this offset is also the RVA of the
      // directory.
      const uint32_t table = f.TableEnd();
      Bytes functionList, nameList, ordinalList;
      Append32(functionList, kSectionRva);
      Append32(nameList, entry);
      Append16(ordinalList, 0);
      // Places right behind the 40-byte directory: 4 bytes of addresses, 4 of names, 2 of
      // ordinals. The parts are appended below in this same order and without padding.
      uint32_t functions = table + 40, names = table + 44, ordinals = table + 48;
      if (!lists) {
        functions = f.Add(functionList);
        names = f.Add(nameList);
        ordinals = f.Add(ordinalList);
      }
      f.afterTable = ExportDirectory(module, 1, 1, functions, names, ordinals);
      if (lists) {
        for (const Bytes* part : {&functionList, &nameList, &ordinalList}) {
          f.afterTable.insert(f.afterTable.end(), part->begin(), part->end());
        }
      }
      f.Directory(kExports, table, 40);
      // The headers must reach to the end of what was added, or the reader would find the
      // directory outside the file before it came to the section's flags.
      f.sizeOfHeaders = table + static_cast<uint32_t>(f.afterTable.size());
      return f.Build();
    };
  };
  for (const Case& c : {
           Case{"no flag", flags(0x00000040), "its export table" + inaccessible},
           Case{"read", flags(0x40000040), ""},
           Case{"write", flags(0x80000040), ""},
           Case{"execute", flags(0x20000020), ""},
           Case{"the lists outside the headers", inHeaders(false),
                "its export table's list of routines" + inaccessible},
           Case{"the name outside the headers", inHeaders(true),
                "its export table's name \"CVExternCallProc\"" + inaccessible},
       }) {
    const Bytes bytes = c.file();
    const cvhost::PeFile pe(bytes.data(), bytes.size());
    EXPECT_EQ(pe.problem(), c.problem) << c.what;
  }
}

// A routine whose address lies in the export table's own range is forwarded to another module:
// the range's first byte and its last are in it, the bytes just outside are not.
TEST(PeFileLimits, ForwardedExports) {
  struct Case {
    // Signed, so that the byte before the table can be given as -1.
    int64_t from;  // the routine's address, from the table's start
    bool forwarded;
  };
  const uint32_t size = 0x80;
  for (const Case c : {Case{-1, false}, Case{0, true}, Case{size - 1, true}, Case{size, false}}) {
    File f;
    AddExports(f, "forward.CVX", "CVExternCallProc");
    // The range of 0x80 bytes is longer than the directory's 40, so the data are extended behind
    // it. All four addresses then lie within the section, and the range alone decides.
    f.data.resize(f.data.size() + size, 0);
    const uint32_t table = f.directory[kExports][0];
    f.directory[kExports][1] = size;
    // The field at 28 leads to the list of routines, whose first and only entry is replaced. The
    // RVA is read back because AddExports returns none of its places.
    const uint32_t functions = Get32(f.data, table - kSectionRva + 28);
    Put32(f.data, functions - kSectionRva, static_cast<uint32_t>(table + c.from));
    const Bytes bytes = f.Build();
    const cvhost::PeFile pe(bytes.data(), bytes.size());
    // ASSERT here, since reading exports()[0] below needs one export to be there.
    ASSERT_EQ(pe.problem(), "") << c.from;
    ASSERT_EQ(pe.exports().size(), 1u) << c.from;
    EXPECT_EQ(pe.exports()[0].forwarded, c.forwarded)
        << "a routine at the table's start + " << c.from;
  }
}

// The import table: libraries, each with a name and a list of routines (by name, with a hint
// before it, or by ordinal), ended by an empty descriptor; the part named by last ends the data.
struct Imports {
  uint32_t libraries = 1;
  uint32_t routines = 1;
  bool byOrdinal = false;
  std::string library = "KERNEL32.dll";
  std::string routine = "GetTickCount";
  std::string last = "descriptors";  // or "routines"
};

// The parts are added in the order in which they are referred to, so their RVAs are known. The
// exception is a list that must end the data, whose place is computed in advance. All descriptors
// share one name and one list.
void AddImports(File& f, const Imports& imports) {
  const uint32_t library = f.Add(Text(imports.library));
  // An imported name has a 16-bit hint before it, here 0, and the list points at the hint and not
  // at the text.
  Bytes hint = {0, 0};
  const Bytes name = Text(imports.routine);
  hint.insert(hint.end(), name.begin(), name.end());
  const uint32_t routine = f.Add(hint);
  Bytes list;
  for (uint32_t i = 0; i < imports.routines; ++i)
    Append32(list, imports.byOrdinal ? 0x80000001u : routine);
  // The zero entry that ends the list. It takes a place of its own, so 65535 routines make 65536
  // entries.
  Append32(list, 0);
  const uint32_t listRva = imports.last == "routines" ? 0 : f.Add(list);
  Bytes descriptors;
  const uint32_t at = f.Next();
  // The list will follow the descriptors and the empty one that ends them. With one library that
  // is at + 40, and as each descriptor has 20 bytes, Add puts no padding between them.
  const uint32_t routinesRva =
      imports.last == "routines" ? at + 20 * (imports.libraries + 1) : listRva;
  for (uint32_t i = 0; i < imports.libraries; ++i) {
    const Bytes d = ImportDescriptor(routinesRva, library, routinesRva);
    descriptors.insert(descriptors.end(), d.begin(), d.end());
  }
  // Twenty zero bytes, the empty descriptor that ends the table.
  descriptors.resize(descriptors.size() + 20, 0);
  f.Add(descriptors);
  if (imports.last == "routines") f.Add(list);
  // The size covers one descriptor and not the empty one after it. The table of 4095 libraries is
  // expected to be read whole with this same size, so the reader has to go by the empty
  // descriptor.
  f.Directory(kImports, at, 20);
}

TEST(PeFileLimits, Imports) {
  const std::string table = "its import table";
  const std::string name4096(4096, 'L');
  ExpectEachLimit({
      {"the descriptors at the section's end",
       [](int across) {
         File f;
         AddImports(f, {});
         // The empty descriptor ends the data, so it is the one that loses its last byte. The
         // library itself is intact, but the table then has no complete end.
         f.rawSizeChange = -across;
         return f.Build();
       },
       "", table + " runs past the end of the file",
       [](const cvhost::PeFile& pe) {
         return pe.imports().size() == 1 && pe.imports()[0].routines.size() == 1 &&
                pe.imports()[0].routines[0].name == "GetTickCount";
       }},
      {"a library's name's length, 4096",
       [name4096](int across) {
         File f;
         Imports imports;
         imports.library = name4096 + std::string(across, 'L');
         AddImports(f, imports);
         return f.Build();
       },
       "", table + "'s library number 1 has a name outside the file or without an end",
       [name4096](const cvhost::PeFile& pe) {
         return pe.imports().size() == 1 && pe.imports()[0].library == name4096;
       }},
      {"a routine's name's length, 4096",
       [name4096](int across) {
         File f;
         Imports imports;
         imports.routine = name4096 + std::string(across, 'L');
         AddImports(f, imports);
         return f.Build();
       },
       "",
       table + "'s routine number 1 from KERNEL32.dll has a name outside the file or without "
               "an end",
       [name4096](const cvhost::PeFile& pe) {
         return pe.imports().size() == 1 && pe.imports()[0].routines.size() == 1 &&
                pe.imports()[0].routines[0].name == name4096;
       }},
      {"the count of libraries, 4095 and the end",
       [](int across) {
         File f;
         Imports imports;
         // With the empty one, 4095 libraries make 4096 descriptors. One library more puts the end
         // at the 4097th, past the reader's limit, though the file holds it.
         imports.libraries = 4095 + across;
         AddImports(f, imports);
         return f.Build();
       },
       "", table + " has no end within 4096 libraries",
       [](const cvhost::PeFile& pe) { return pe.imports().size() == 4095; }},
      {"the count of routines, 65535 and the end",
       [](int across) {
         File f;
         Imports imports;
         imports.routines = 65535 + across;
         // Imports by ordinal have no text to look up, and their names are expected to be empty.
         imports.byOrdinal = true;
         AddImports(f, imports);
         return f.Build();
       },
       "", table + "'s routines from KERNEL32.dll have no end",
       [](const cvhost::PeFile& pe) {
         return pe.imports().size() == 1 && pe.imports()[0].routines.size() == 65535 &&
                pe.imports()[0].routines[0].name.empty();
       }},
      {"a list of routines at the section's end",
       [](int across) {
         File f;
         Imports imports;
         imports.last = "routines";
         AddImports(f, imports);
         // The list is one entry and the zero, 8 bytes, and here the zero is cut short by one
         // byte.
         f.rawSizeChange = -across;
         return f.Build();
       },
       "", table + "'s routines from KERNEL32.dll run past the end of the file",
       [](const cvhost::PeFile& pe) {
         return pe.imports().size() == 1 && pe.imports()[0].routines.size() == 1;
       }},
  });
}

// The resource types of string tables and of the version resource, as Windows numbers them.
constexpr uint32_t kStrings = 6, kVersion = 16;

TEST(PeFileLimits, Resources) {
  const std::string broken = "its resources' directory is broken (an entry lies outside it)";
  // Block 10 holds the ids from (10 - 1) * 16 = 144 to 159, and its last string is not empty, so
  // 159 is the highest.
  const auto strings144 = [](const cvhost::PeFile& pe) { return pe.HighestStringId() == 159; };
  ExpectEachLimit({
      {"the resources at the section's end",
       [](int across) {
         File f;
         AddResource(f, kStrings, 10, StringBlock(kSixteenStrings));
         // Replaces the size of the tree alone with one that reaches to the section's end, 88 +
         // 166 = 254 bytes. One byte more goes past it, although the tree and the strings still
         // fit.
         f.directory[kResources][1] =
             static_cast<uint32_t>(kSectionRva + f.data.size() - f.directory[kResources][0]) +
             across;
         return f.Build();
       },
       "", "its resources lie outside the file", strings144},
      {"a directory's header within the resources' size, at the file's end",
       [](int across) {
         File f;
         // An empty directory is just its 16-byte header with both counts 0, and is accepted. Data
         // and size shrink together here, so a reader that took the whole header unchecked would
         // also run past the file.
         f.Directory(kResources, f.Add(Bytes(16 - across, 0)), 16 - across);
         return f.Build();
       },
       "", broken},
      {"a directory's entries within the resources' size",
       [](int across) {
         File f;
         Bytes root(16, 0);
         Put16(root, 14, 1);
         Append32(root, 3);  // an icon, which cvhost does not read
         // The target, 64, lies outside the 24 bytes that the headers give. The file at the limit
         // is accepted all the same, so the reader must not follow types that it has no use for.
         Append32(root, 0x80000000u | 64);
         // More data behind the entry, so that at 23 bytes the resources' size refuses it and not
         // the section's end.
         root.resize(64, 0);
         f.Directory(kResources, f.Add(root), 24 - across);
         return f.Build();
       },
       "", broken},
      {"a data entry within the resources' size",
       [](int across) {
         File f;
         AddResource(f, kStrings, 10, StringBlock(kSixteenStrings), -across);
         return f.Build();
       },
       "", broken, strings144},
      {"the count of entries, 65536",
       [](int across) {
         File f;
         Bytes root(16, 0);
         // Each of the two counts has 16 bits and ends at 65535, so 65536 entries need both of
         // them, and the limit is on their sum.
         Put16(root, 12, 1 + across);  // named, which cvhost does not read
         Put16(root, 14, 65535);
         for (uint32_t i = 0; i < 65536u + across; ++i) {
           Append32(root, i == 0 ? 0x80000000u : 3);
           // Offset 0 with the high bit set leads back to the root itself. The file at the limit
           // must be read to its end without following these loops.
           Append32(root, 0x80000000u);
         }
         // The size covers all entries, also the one too many, so only their count can be at
         // fault.
         f.Directory(kResources, f.Add(root), static_cast<uint32_t>(root.size()));
         return f.Build();
       },
       "", broken},
      {"a resource's data at the section's end",
       [](int across) {
         File f;
         AddResource(f, kStrings, 10, StringBlock(kSixteenStrings));
         f.rawSizeChange = -across;
         return f.Build();
       },
       "", "its resources' data lie outside the file", strings144},
      {"the highest string block, 4096 (ids 65520 to 65535)",
       [](int across) {
         File f;
         // Block 4096 begins at id 4095 * 16 = 65520 and its last string has id 65535, the highest
         // that 16 bits can hold. That string is "sss", which shows that the last place of the
         // block was found.
         AddResource(f, kStrings, 4096 + across, StringBlock(kSixteenStrings));
         return f.Build();
       },
       "", "its resources hold a string table block numbered 4097, past id 65535",
       [](const cvhost::PeFile& pe) {
         std::u16string text;
         return pe.HighestStringId() == 65535 && pe.String(65535, &text) && text == u"sss";
       }},
      {"the lowest string block, 1 (ids 0 to 15)",
       [](int across) {
         File f;
         // Blocks count from 1. Number 0 would begin at id -16, so it is refused in the same words
         // as one too high.
         AddResource(f, kStrings, 1 - across, StringBlock(kSixteenStrings));
         return f.Build();
       },
       "", "its resources hold a string table block numbered 0, past id 65535",
       [](const cvhost::PeFile& pe) {
         std::u16string text;
         return pe.HighestStringId() == 15 && pe.String(0, &text) && text == u"s";
       }},
      {"a string's characters within its block",
       [](int across) {
         File f;
         // The block seems to be 165 bytes long, so the last string's 3 characters, 6 bytes, lack
         // one, while its length can still be read.
         AddResource(f, kStrings, 10, StringBlock(kSixteenStrings), 0, -across);
         return f.Build();
       },
       "",
       "its string table gives string 159 a length of 3 characters, more than the table "
       "holds",
       [](const cvhost::PeFile& pe) {
         std::u16string text;
         return pe.String(159, &text) && text == u"sss";
       }},
      {"a string's length within its block",
       [](int across) {
         File f;
         // Sixteen empty strings are 32 bytes of lengths. With 31 the last length itself is cut,
         // which gets words of its own. With no string in use, the highest id is expected to be 0.
         AddResource(f, kStrings, 10, StringBlock(std::vector<uint16_t>(16, 0)), 0, -across);
         return f.Build();
       },
       "", "its string table ends before string 159",
       [](const cvhost::PeFile& pe) { return pe.HighestStringId() == 0; }},
  });
}

// The TLS directory as a linker lays it out, at the image base kImageBase: a data template of 4
// bytes, the index, the list of callbacks (addresses, as given, then a zero unless left out) and
// the directory last, whose size the headers give as 24. The section is code.
constexpr uint32_t kImageBase = 0x10000000;
constexpr uint32_t kCode = 0x60000020;  // code, executable, readable

struct Tls {
  // By default one callback, at the section's first byte. An address here has the image base in
  // it, whereas the reader lists callbacks as offsets in the image.
  std::vector<uint32_t> callbacks = {kImageBase + kSectionRva};
  bool terminated = true;
  bool listLast = false;  // the list after the directory, ending the data
};

// Answers the directory's offset in the section's data, for a case to change its fields.
size_t AddTls(File& f, const Tls& tls) {
  f.imageBase = kImageBase;
  f.characteristics = kCode;
  // By default the template lies at 0x1000, the index at 0x1004, the list at 0x1008 and the
  // directory at 0x1010, and the data end at 0x1028. Several cases and the words they expect rest
  // on these numbers.
  const uint32_t data = f.Add(Bytes(4, 0xAB));
  const uint32_t index = f.Add(Bytes(4, 0));
  Bytes list;
  for (const uint32_t callback : tls.callbacks) Append32(list, callback);
  if (tls.terminated) Append32(list, 0);
  // When the list comes last, its place is known from the directory's 24 bytes, a multiple of 4,
  // so no padding comes between them.
  const uint32_t listRva = tls.listLast ? f.Next() + 24 : f.Add(list);
  Bytes directory;
  // In order: the template's start and end, the index, the list, then the size of the zero fill
  // and the flags, both 0. A case changes them at offsets 0, 4, 8 and 12 from the returned place.
  for (const uint32_t field : {kImageBase + data, kImageBase + data + 4, kImageBase + index,
                               kImageBase + listRva, 0u, 0u}) {
    Append32(directory, field);
  }
  const uint32_t at = f.Add(directory);
  if (tls.listLast) f.Add(list);
  f.Directory(kTls, at, 24);
  return at - kSectionRva;
}

// The callbacks as the reader lists them: their offsets in the image.
std::function<bool(const cvhost::PeFile&)> Lists(std::vector<uint32_t> offsets) {
  // The offsets are captured by copy, so the check can outlive the call. For a list that is not
  // empty it also expects the places of the directory and the list to be known.
  return [offsets](const cvhost::PeFile& pe) {
    return pe.tlsCallbacks() == offsets &&
           (offsets.empty() || (pe.tlsDirectory() != 0 && pe.tlsCallbackList() != 0));
  };
}

TEST(PeFileLimits, TlsCallbacks) {
  const std::string table = "its TLS directory";
  ExpectEachLimit({
      {"the directory at its section's end in the file",
       [](int across) {
         File f;
         AddTls(f, {});
         // Memory reaches past the file's data, so the file's bound is met first and the words
         // speak of the file and not of the image.
         f.virtualSize = static_cast<int64_t>(f.data.size()) + 0x100;
         f.rawSizeChange = -across;
         return f.Build();
       },
       "", table + " lies outside the file", Lists({kSectionRva})},
      {"the directory at the image's end",
       [](int across) {
         File f;
         const size_t directory = AddTls(f, {});
         // The image is made to end with the directory, at 0x1000 + 0x10 + 24 = 0x1028, or one
         // byte before that, while the file still holds all of it.
         f.sizeOfImage = kSectionRva + static_cast<uint32_t>(directory) + 24 - across;
         return f.Build();
       },
       "", table + " lies outside the image", Lists({kSectionRva})},
      {"the list's zero at the image's end",
       [](int across) {
         File f;
         Tls tls;
         tls.listLast = true;
         AddTls(f, tls);
         // The list's zero is now the last 4 bytes of the image. The directory before it fits
         // either way, so the list is what is refused.
         f.sizeOfImage = kSectionRva + static_cast<uint32_t>(f.data.size()) - across;
         return f.Build();
       },
       "", table + "'s list of callbacks has no end within the image", Lists({kSectionRva})},
      {"the list's zero on its section's last page, past its data",
       [](int across) {
         File f;
         Tls tls;
         tls.listLast = true;
         tls.terminated = false;
         AddTls(f, tls);
         f.sectionAlignment = 0x1000;
         // Without its zero the list ends with the data, at 0x1024. The rest of the section's page
         // is zero in memory, so the list ends there if the image includes those 4 bytes, up to
         // 0x1028.
         f.sizeOfImage = kSectionRva + static_cast<uint32_t>(f.data.size()) + 4 - across;
         return f.Build();
       },
       "", table + "'s list of callbacks has no end within the image", Lists({kSectionRva})},
      {"65536 callbacks",
       [](int across) {
         File f;
         Tls tls;
         // With the zero, 65535 callbacks make the 65536 entries that are looked at. One callback
         // more leaves no zero among them, though the file has one right after.
         tls.callbacks.assign(65535 + across, kImageBase + kSectionRva + 4);
         AddTls(f, tls);
         return f.Build();
       },
       "", table + "'s list of callbacks has no end within 65536 callbacks",
       Lists(std::vector<uint32_t>(65535, kSectionRva + 4))},
      // With one callback the data are 40 bytes: the code ends at 0x1028, the image at 0x2000.
      {"a callback at the last byte of the code",
       [](int across) {
         File f;
         const size_t directory = AddTls(f, {});
         const uint32_t end = kSectionRva + static_cast<uint32_t>(f.data.size());
         // The directory's field at 12 gives the list's address; less the image base and the
         // section's RVA, it is the offset of the first callback in the data. The callback becomes
         // 0x1027, then 0x1028, which is still in the image but in no section.
         Put32(f.data, Get32(f.data, directory + 12) - kImageBase - kSectionRva,
               kImageBase + end - 1 + across);
         return f.Build();
       },
       "", "its TLS callback number 1, at offset 0x1028 of the image, lies outside its sections",
       Lists({0x1027})},
      {"the index at the image's end",
       [](int across) {
         File f;
         const size_t directory = AddTls(f, {});
         // The index takes 4 bytes, so the last address with room for it is 0x10001ffc. At
         // 0x10001ffd its final byte would fall outside.
         Put32(f.data, directory + 8, kImageBase + 0x2000 - 4 + across);
         return f.Build();
       },
       "",
       table + "'s index (at address 0x10001ffd), where the loader writes the DLL's TLS index, "
               "lies outside the image",
       Lists({kSectionRva})},
      {"the data template's end at the image's end",
       [](int across) {
         File f;
         const size_t directory = AddTls(f, {});
         // The end is the address after the template's last byte, so it may equal the image's end,
         // 0x10002000.
         Put32(f.data, directory + 4, kImageBase + 0x2000 + across);
         return f.Build();
       },
       "", table + "'s data template (addresses 0x10001000 to 0x10002001) lies outside the image",
       Lists({kSectionRva})},
  });
}

// What the loader takes of a TLS directory, and what no loader can: a directory, list, template
// or index outside the image, the directory or list where the system maps nothing readable, a
// callback that is no code of the image's. Odd but usable directories are read.
TEST(PeFileLimits, TlsDirectoriesTheLoaderCanUse) {
  const std::string table = "its TLS directory";
  const std::string inaccessible =
      " lies in section \".data\", which the system maps inaccessible (it has none of the read, "
      "write and execute flags)";
  struct Case {
    const char* what;
    // Changes the file after AddTls has laid it out, given the directory's offset in the data. It
    // is empty for a case that differs only in its Tls.
    std::function<void(File&, size_t directory)> change;
    std::string problem;
    std::vector<uint32_t> callbacks = {};  // as read, when the file is
    Tls tls = Tls();
  };
  // Replaces one 32-bit field of the directory at the given offset.
  const auto field = [](size_t offset, uint32_t value) {
    return [offset, value](File& f, size_t directory) { Put32(f.data, directory + offset, value); };
  };
  // The directory moved into the headers, and the section's flags as given.
  const auto directoryInHeaders = [](uint32_t characteristics) {
    return [characteristics](File& f, size_t directory) {
      // Copies the directory's 24 bytes behind the section table. They hold addresses and not
      // offsets from the directory, so they stay right in the new place. The old copy remains in
      // the section, but nothing leads to it.
      f.afterTable.assign(f.data.begin() + static_cast<std::ptrdiff_t>(directory),
                          f.data.begin() + static_cast<std::ptrdiff_t>(directory) + 24);
      f.Directory(kTls, f.TableEnd(), 24);
      // The headers' size in memory has to take in the moved directory, up to 0x160 + 24 = 0x178.
      f.sizeOfHeaders = f.TableEnd() + 24;
      f.characteristics = characteristics;
    };
  };
  const auto firstCallback = [](uint32_t value) {
    return [value](File& f, size_t directory) {
      Put32(f.data, Get32(f.data, directory + 12) - kImageBase - kSectionRva, value);
    };
  };
  for (const Case& c : {
           Case{"as a linker lays it out", nullptr, "", {kSectionRva}},
           Case{"two callbacks, in their order",
                nullptr,
                "",
                {kSectionRva + 4, kSectionRva},
                {{kImageBase + kSectionRva + 4, kImageBase + kSectionRva}}},
           Case{"a size of 0 in the headers, which the loader does not read",
                [](File&f, size_t) { f.directory[kTls][1] = 0; },
                "",
                {kSectionRva}},
           Case{"no list of callbacks", field(12, 0), "", {}},
           Case{"an empty list", nullptr, "", {}, {{}}},
           // The section's pages hold the file's data past its size in memory.
           Case{"a list that runs on in the file past its section's size in memory",
                [](File&f, size_t) {
                  // Two callbacks and a zero after the directory make 44 bytes of data, and the
                  // size in memory is set to 36. The first callback lies within it, the second and
                  // the zero do not, but the section's page of 0x1000 bytes takes them in.
                  f.sectionAlignment = 0x1000;
                  f.virtualSize = static_cast<int64_t>(f.data.size()) - 8;
                },
                "",
                {kSectionRva, kSectionRva + 4},
                {{kImageBase + kSectionRva, kImageBase + kSectionRva + 4}, true, true}},
           Case{"an empty data template at address 0",
                [field](File&f, size_t directory) {
                  // A template whose start equals its end has no bytes, so its address is not held
                  // to the image, not even 0.
                  field(0, 0)(f, directory);
                  field(4, 0)(f, directory);
                },
                "",
                {kSectionRva}},
           Case{"no tenth data directory, where the headers end",
                [](File&f, size_t) {
                  // A count of 9 ends at index 8, so the TLS entry is not one of the directories.
                  // The RVA put there is the one that the next case refuses, which shows that it
                  // was not looked at.
                  f.rvaAndSizes = 9;
                  f.directory[kTls][0] = 0xFFFFFF00u;
                },
                "",
                {}},
           Case{"the directory outside the file",
                [](File&f, size_t) { f.directory[kTls][0] = 0xFFFFFF00u; },
                table + " lies outside the file"},
           Case{"the directory in a section without access",
                [](File&f, size_t) { f.characteristics = 0x00000020; }, table + inaccessible},
           Case{"the list in a section without access", directoryInHeaders(0x00000020),
                table + "'s list of callbacks" + inaccessible},
           Case{"the directory in the headers, the rest in code",
                directoryInHeaders(kCode),
                "",
                {kSectionRva}},
           Case{"a data template that ends before it starts",
                field(4, kImageBase + kSectionRva - 1),
                table + "'s data template ends (at address 0x10000fff) before it starts (at "
                        "address 0x10001000)"},
           Case{"a data template below the image base", field(0, kImageBase - 4),
                table + "'s data template (addresses 0x0ffffffc to 0x10001004) lies outside the "
                        "image"},
           Case{"no index", field(8, 0),
                table + "'s index (at address 0x00000000), where the loader writes the DLL's TLS "
                        "index, lies outside the image"},
           Case{"the list below the image base", field(12, kImageBase - 4),
                table + "'s list of callbacks (at address 0x0ffffffc) lies outside the image"},
           Case{"a callback below the image base", firstCallback(kImageBase - 1),
                "its TLS callback number 1 (at address 0x0fffffff) lies outside the image"},
           Case{"a callback past the image's end", firstCallback(kImageBase + 0x2000),
                "its TLS callback number 1 (at address 0x10002000) lies outside the image"},
           Case{"a callback in the headers", firstCallback(kImageBase + 0x10),
                "its TLS callback number 1, at offset 0x10 of the image, lies in its headers, "
                "which are no code"},
           Case{"a callback in data", [](File&f, size_t) { f.characteristics = 0xC0000040; },
                "its TLS callback number 1, at offset 0x1000 of the image, lies in section "
                "\".data\", which is no code (it lacks the execute flag)"},
           Case{"the second callback outside the image",
                nullptr,
                "its TLS callback number 2 (at address 0x00401000) lies outside the image",
                {},
                {{kImageBase + kSectionRva, 0x00401000}}},
       }) {
    // AddTls sets the image base and the section's flags, so the case's change must come after it
    // to have the last word, and Build comes after both.
    File f;
    const size_t directory = AddTls(f, c.tls);
    if (c.change) c.change(f, directory);
    const Bytes bytes = f.Build();
    const cvhost::PeFile pe(bytes.data(), bytes.size());
    EXPECT_EQ(pe.problem(), c.problem) << c.what;
    if (c.problem.empty()) {
      EXPECT_EQ(pe.tlsCallbacks(), c.callbacks) << c.what;
      // A directory whose list is absent or empty leaves no place on record, the same as having no
      // directory.
      EXPECT_EQ(pe.tlsDirectory() != 0, !c.callbacks.empty()) << c.what;
    } else {
      // Besides the words, each refusal must be of the kind for a broken table and not, say, for a
      // file that is no program.
      EXPECT_EQ(pe.kind(), cvhost::PeFile::Kind::BrokenTable) << c.what;
    }
  }
}

TEST(PeFileLimits, VersionResource) {
  const std::string broken = "its version resource is broken";
  const auto read = [](const cvhost::PeFile& pe) { return FileVersion(pe) == "1.2.3.4"; };
  // Wraps the version blocks in a resource with id 1, whose data entry gives exactly the root
  // block's size. The changed lengths are the only difference between the files.
  const auto version = [](VersionChanges change) {
    File f;
    AddResource(f, kVersion, 1, VersionResource(change));
    return f.Build();
  };
  ExpectEachLimit({
      {"the first block within the resource's data",
       [version](int across) { return version({across}); }, "", broken + " (its first block)",
       read},
      {"a block within its parent",
       [version](int across) {
         // The members before the one that is changed are given as 0, so the outer blocks keep
         // their true lengths.
         return version({0, across});
       },
       "", broken + " (a block's length runs past its parent's)", read},
      {"a string table within its block",
       [version](int across) {
         return version({0, 0, across});
       },
       "", broken + " (a block's length runs past its parent's)", read},
      {"a string within its table",
       [version](int across) {
         return version({0, 0, 0, across});
       },
       "", broken + " (a string's length runs past its table's)", read},
      {"a key's end within its block",
       [version](int across) {
         // The length is made shorter here, from 30 to 29, so the block ends inside the zero of
         // its key. At the limit the string has a key and no value, and must be read as present
         // and empty.
         return version({0, 0, 0, -across, true});
       },
       "", broken + " (a string's length runs past its table's)",
       [](const cvhost::PeFile& pe) { return FileVersion(pe).empty(); }},
  });
}

}  // namespace
