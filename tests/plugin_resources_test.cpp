// What the host and the system read from the plug-in file without calling it: registration
// strings, the version resource, and the export and import tables.
#include <gtest/gtest.h>

#include <map>

#include "emulation/emulated_host.h"
#include "file/plugin_file.h"
#include "test_support.h"
#include "version_resource.h"

namespace {

// 1033 is 0x0409, the same number that opens the string block's name "040904e4" and the
// translation pair checked below.
constexpr WORD kEnglishUs = 1033;

// Loads the plug-in anew for each test as a mapped image rather than as a data file, because the
// table checks turn relative addresses into pointers by adding them to the module's base.
class PluginFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryA(KVHUSH_CVX);
    // A fatal failure here skips the test body but not TearDown, which therefore checks for null
    // before freeing.
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // For a module mapped as an image, the handle is the address of its first byte, the DOS header.
  uint8_t* Base() const { return reinterpret_cast<uint8_t*>(module_); }
  IMAGE_NT_HEADERS* Nt() const {
    return reinterpret_cast<IMAGE_NT_HEADERS*>(
        Base() + reinterpret_cast<IMAGE_DOS_HEADER*>(Base())->e_lfanew);
  }
  // Gives null for a directory entry of size 0, so a test can tell an absent table from a present
  // one. The pointer is into the mapped image and ends with the module.
  template <typename T>
  T* Directory(int entry) const {
    const IMAGE_DATA_DIRECTORY& dir = Nt()->OptionalHeader.DataDirectory[entry];
    return dir.Size == 0 ? nullptr : reinterpret_cast<T*>(Base() + dir.VirtualAddress);
  }
  HMODULE module_ = nullptr;
};

// The texts that the tests pin are read from tests/shipped_texts.txt itself, beside the tests'
// sources, where a release changes them by hand: a copy in the build, or a file that the build
// writes, follows the build's own sources, and a slip in those would pass.
TEST(ShippedTexts, AreReadFromTheFileBesideTheTestsSources) {
  const std::string path = SHIPPED_TEXTS;
  const std::string folder = FolderOf(path);
  EXPECT_EQ(path.substr(folder.size()), "shipped_texts.txt") << path;
  const DWORD beside = GetFileAttributesA((folder + "test_support.cpp").c_str());
  EXPECT_TRUE(beside != INVALID_FILE_ATTRIBUTES && !(beside & FILE_ATTRIBUTE_DIRECTORY))
      << "expected the pinned texts read from tests/shipped_texts.txt, beside the tests' sources; "
         "they are read from "
      << path << ", which has no test_support.cpp beside it";
}

TEST_F(PluginFileTest, StringTableHoldsExactlyTheRegistrationTexts) {
  std::map<unsigned, std::string> expected;
  for (unsigned id : {128, 129, 131, 144, 145}) {
    expected[id] = ShippedText("string " + std::to_string(id));
  }
  // Every id of the two blocks and of their neighbours.
  for (unsigned id = 112; id < 176; ++id) {
    auto it = expected.find(id);
    // An id outside the five must read as empty, which is also what SystemString gives for a
    // missing string, so a stray text in blocks 8 to 11 fails.
    EXPECT_EQ(SystemString(module_, id), it == expected.end() ? "" : it->second) << "string " << id;
  }
  // The names a host lists are those of the functions in index order.
  EXPECT_EQ(SystemFunctionNames(module_), (std::vector<std::string>{expected[144], expected[145]}));
}

TEST_F(PluginFileTest, ResourcesAreInUsEnglishOnly) {
  // String blocks hold sixteen ids each: 9 holds 128 to 143, 10 holds 144 to 159.
  const ResourceMap expected = {
      {{6, 9}, {kEnglishUs}},   // RT_STRING, ids 128 to 143
      {{6, 10}, {kEnglishUs}},  // RT_STRING, ids 144 to 159
      {{16, 1}, {kEnglishUs}},  // RT_VERSION 1
  };
  // The whole map is compared, so an extra type, name or language fails just as a missing one
  // does.
  EXPECT_EQ(ResourcesOf(module_), expected);
}

// "1.0.0.0" from the fixed part's two words.
std::string Dotted(DWORD high, DWORD low) {
  return std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." +
         std::to_string(low >> 16) + "." + std::to_string(low & 0xFFFF);
}

TEST_F(PluginFileTest, VersionResourceDescribesTheFile) {
  VersionResource version;
  // Fatal, because everything below reads what this call fills in.
  ASSERT_TRUE(ReadVersionResource(module_, kEnglishUs, &version));
  EXPECT_EQ(Dotted(version.fixed.dwFileVersionMS, version.fixed.dwFileVersionLS),
            ShippedText("file version"))
      << "the fixed part's file version";
  EXPECT_EQ(Dotted(version.fixed.dwProductVersionMS, version.fixed.dwProductVersionLS),
            ShippedText("product version"))
      << "the fixed part's product version";
  // The two version words are passed back as they were read, since Dotted has just compared them
  // with the pinned texts; this call is for the remaining fields. 2 is VFT_DLL.
  ExpectFixedFileInfo(version.fixed, version.fixed.dwFileVersionMS,
                      version.fixed.dwProductVersionMS, 2u);

  EXPECT_EQ(version.stringBlocks, 1);
  // Language 0x0409 followed by code page 0x04e4 (1252), in hexadecimal; the translation pair must
  // name the same two, or the system would look for the strings under another block.
  EXPECT_EQ(version.stringBlock, "040904e4");
  const std::vector<std::string> keys = {"CompanyName",  "FileDescription", "FileVersion",
                                         "InternalName", "LegalCopyright",  "OriginalFilename"};
  std::vector<std::pair<std::string, std::string>> expected;
  for (const std::string& key : keys) expected.emplace_back(key, ShippedText(key));
  EXPECT_EQ(version.strings, expected) << "the version resource's strings, in their order";
  // What the texts have in common, which a release that changes them must keep.
  std::map<std::string, std::string> values(version.strings.begin(), version.strings.end());
  EXPECT_EQ(values["FileDescription"], SystemString(module_, 128) + " plug-in");
  // With no space in the text, find gives npos and substr keeps all of it; "1.2 beta" would give
  // "1.2".
  EXPECT_EQ(values["FileVersion"].substr(0, values["FileVersion"].find(' ')),
            ShippedText("answer Kvrt-Version#"))
      << "FileVersion begins with the version that Kvrt-Version# answers";
  EXPECT_NE(values["LegalCopyright"].find(values["CompanyName"]), std::string::npos);
  EXPECT_EQ(values["InternalName"].find_first_of(" \t"), std::string::npos);
  ExpectSystemReadsTheSame(KVHUSH_CVX, version);
  EXPECT_EQ(version.translation, (std::vector<WORD>{0x0409, 0x04E4}));

  // The system's own reading agrees.
  EXPECT_EQ(SystemFileVersion(KVHUSH_CVX), ShippedText("FileVersion"));
}

TEST_F(PluginFileTest, ExportsOnlyTheEntryPointAtOrdinalOne) {
  auto* exports = Directory<IMAGE_EXPORT_DIRECTORY>(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(exports, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(Base() + exports->Name), "Kavrit Pause.CVX");
  EXPECT_EQ(exports->Base, 1u);
  EXPECT_EQ(exports->NumberOfFunctions, 1u);
  // Fatal, because names[0] is read next.
  ASSERT_EQ(exports->NumberOfNames, 1u);
  const auto* names = reinterpret_cast<const DWORD*>(Base() + exports->AddressOfNames);
  EXPECT_STREQ(reinterpret_cast<const char*>(Base() + names[0]), "CVExternCallProc");
  FARPROC byName = GetProcAddress(module_, "CVExternCallProc");
  EXPECT_NE(byName, nullptr);
  // A name argument whose upper bits are zero is taken as an ordinal, so this looks up ordinal 1
  // and must reach the same address as the name.
  EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(1)), byName);
}

TEST_F(PluginFileTest, ImportsFromKernel32Only) {
  auto* desc = Directory<IMAGE_IMPORT_DESCRIPTOR>(IMAGE_DIRECTORY_ENTRY_IMPORT);
  ASSERT_NE(desc, nullptr);
  std::vector<std::string> dlls;
  // The descriptors carry no count; an entry with a zero Name ends them.
  for (; desc->Name != 0; ++desc) dlls.push_back(reinterpret_cast<char*>(Base() + desc->Name));
  EXPECT_EQ(dlls, (std::vector<std::string>{"KERNEL32.dll"}));
  // Only presence matters for these two tables, so void serves as the type, and null means that
  // the directory entry is empty.
  EXPECT_EQ(Directory<void>(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT), nullptr);
  EXPECT_EQ(Directory<void>(IMAGE_DIRECTORY_ENTRY_TLS), nullptr);
}

}  // namespace
