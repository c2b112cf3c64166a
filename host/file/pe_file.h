// What a plug-in file holds, read as data: its headers, sections, export table, import table,
// TLS directory and resources (string tables, version resource). Every offset, count and length is
// checked against the bytes before it is used, so that no file, however broken or hostile, makes
// the reader touch a byte it was not given. It reads the file as it lies on disk; the host routes a
// loaded module's imports by the slots the file names, and reads nothing of the module itself.
// Platform-free: it builds natively too, under the sanitizers and libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cvhost {

class PeFile {
 public:
  // Reads the headers and every table; data must outlive the object.
  PeFile(const uint8_t* data, size_t size);

  // Why the bytes cannot be a plug-in whose tables can be read, in words ("not a Windows
  // program file (cut short in its headers)", "its export table's module name runs past the
  // end of the file"), or "" when nothing stands in the way.
  const std::string& problem() const { return problem_; }
  // What kind of problem: the file is no program file at all (or a cut one), or one for another
  // processor or system, or a program file with a broken table.
  enum class Kind { None, NotAProgram, OtherMachine, NotADll, DotNet, BrokenTable };
  Kind kind() const { return kind_; }

  uint16_t machine() const { return machine_; }
  uint16_t optionalMagic() const { return magic_; }
  uint32_t sizeOfImage() const { return sizeOfImage_; }
  // The bytes the sections' data needs in the file, as the section table gives them.
  uint64_t describedFileSize() const { return described_; }

  struct Export {
    std::string name;
    uint32_t ordinal = 0;
    bool forwarded = false;
  };
  const std::string& moduleName() const { return moduleName_; }
  const std::vector<Export>& exports() const { return exports_; }

  struct ImportedRoutine {
    std::string name;   // "" for one imported by ordinal
    uint32_t slot = 0;  // the address (relative to the image) of its slot in the table
  };
  struct Import {
    std::string library;
    std::vector<ImportedRoutine> routines;  // empty when the table has no names for them
  };
  const std::vector<Import>& imports() const { return imports_; }

  // The TLS callbacks, which the loader calls before DllMain, in the order it calls them: each
  // as its offset in the image. Empty for a file without a TLS directory or callbacks.
  const std::vector<uint32_t>& tlsCallbacks() const { return tlsCallbacks_; }
  // The offsets in the image of the TLS directory that lists them and of their list; 0 when
  // they are none.
  uint32_t tlsDirectory() const { return tlsDirectory_; }
  uint32_t tlsCallbackList() const { return tlsCallbackList_; }

  // The string with this id, from the string table in US English, or else in the neutral
  // language, or else in the first language that the table has it in; false when there is none.
  bool String(unsigned id, std::u16string* text) const;
  // Whether a string table holds any string at all from id on (up to 65535).
  unsigned HighestStringId() const { return highestStringId_; }

  // The version resource's string values (key, value), from the string table of its first
  // translation, or else its first string table; empty when it has none.
  const std::vector<std::pair<std::u16string, std::u16string>>& versionStrings() const {
    return versionStrings_;
  }

 private:
  struct Section {
    uint32_t address, virtualSize, rawSize, rawOffset;
    uint32_t characteristics;
    char name[9];
  };
  struct StringBlock {
    unsigned block;  // ids block * 16 - 16 to block * 16 - 1
    uint16_t language;
    uint32_t rva, size;
  };

  // The offset of [rva, rva + length) in the data, when it lies there whole.
  bool Locate(uint32_t rva, uint32_t length, size_t* offset) const;
  bool U16(uint32_t rva, uint16_t* value) const;
  bool U32(uint32_t rva, uint32_t* value) const;
  // The section that rva lies in, when the system maps it inaccessible: one with none of the
  // read, write and execute flags. Null for any other place, the headers among them.
  const Section* Inaccessible(uint32_t rva) const;
  // The section whose place in memory holds rva; null for none (the headers among them).
  const Section* SectionAt(uint32_t rva) const;
  // The byte at rva of the image as the system maps it: the file's, or a zero where the file
  // gives a page of the image no data; false outside the image.
  bool ImageByte(uint32_t rva, uint8_t* byte) const;
  // The offset in the image of [va, va + length), an address as the file's headers give it;
  // false when it does not lie within the image.
  bool InImage(uint32_t va, uint32_t length, uint32_t* rva) const;
  // A NUL-terminated string at rva of at most maxLength characters.
  bool Text(uint32_t rva, size_t maxLength, std::string* text) const;
  bool Fail(Kind kind, const std::string& problem);

  bool ReadHeaders();
  bool ReadExports(uint32_t rva, uint32_t size);
  bool ReadImports(uint32_t rva, uint32_t size);
  bool ReadTls(uint32_t rva);
  bool ReadResources(uint32_t rva, uint32_t size);
  bool ReadStringBlock(const StringBlock& block);
  bool ReadVersion(uint32_t rva, uint32_t size);

  const uint8_t* data_;
  size_t size_;
  std::string problem_;
  Kind kind_ = Kind::None;
  uint16_t machine_ = 0, magic_ = 0;
  uint32_t imageBase_ = 0, sectionAlignment_ = 0, sizeOfImage_ = 0, sizeOfHeaders_ = 0;
  uint64_t described_ = 0;
  std::vector<Section> sections_;
  std::string moduleName_;
  std::vector<Export> exports_;
  std::vector<Import> imports_;
  std::vector<uint32_t> tlsCallbacks_;
  uint32_t tlsDirectory_ = 0, tlsCallbackList_ = 0;
  std::vector<StringBlock> stringBlocks_;
  unsigned highestStringId_ = 0;
  std::vector<std::pair<std::u16string, std::u16string>> versionStrings_;
};

}  // namespace cvhost
