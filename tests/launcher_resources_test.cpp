// What setup.exe carries: the error box's two texts, its version resource, and no icon.
#include <gtest/gtest.h>

#include <map>

#include "emulation/emulated_host.h"
#include "file/plugin_file.h"
#include "test_support.h"
#include "version_resource.h"

namespace {

// The language id 0x0409. The version resource is stored under it even though its string block
// names language 0009.
constexpr WORD kEnglishUs = 1033;

class LauncherFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // LOAD_LIBRARY_AS_DATAFILE maps the file for resource reads only, so none of the launcher's
    // code runs in the test process.
    module_ = LoadLibraryExA(SETUP_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp has failed, so the handle may still be null
    // here.
    if (module_ != nullptr) FreeLibrary(module_);
  }
  HMODULE module_ = nullptr;
};

TEST_F(LauncherFileTest, CarriesTheTwoTextsAndNoIcon) {
  // A string block holds 16 ids, so 0 to 63 spans blocks 1 to 4; id 17, for one, would sit in
  // block 2 (17 / 16 + 1).
  for (unsigned id = 0; id < 64; ++id) {
    const char* expected = id == 1   ? "Setup Error"
                           : id == 2 ? "Setup cannot find the necessary files."
                                     : "";
    EXPECT_EQ(SystemString(module_, id), expected) << "string " << id;
  }
  // Only string block 1 (ids 0 to 15) and version 1: no icon or icon group of any kind.
  const ResourceMap expected = {{{6, 1}, {kEnglishUs}}, {{16, 1}, {kEnglishUs}}};
  EXPECT_EQ(ResourcesOf(module_), expected);
}

TEST_F(LauncherFileTest, VersionResourceDescribesTheFile) {
  VersionResource version;
  ASSERT_TRUE(ReadVersionResource(module_, kEnglishUs, &version));
  ExpectFixedFileInfo(version.fixed, 0x00050000u, 0x00050000u, 1u);
  EXPECT_EQ(version.stringBlocks, 1);
  EXPECT_EQ(version.stringBlock, "000904e4");
  const std::vector<std::pair<std::string, std::string>> fixedEntries = {
      {"Comments", ""},
      {"CompanyName", "Corvane, Inc."},
      {"FileDescription", "Corvane Pro"},
      {"FileVersion", "5, 0, 0, 0"},
      {"InternalName", "Setup"},
      {"LegalCopyright", ""},  // checked below
      {"LegalTrademarks", ""},
      {"OriginalFilename", ""},
      {"PrivateBuild", ""},
      {"ProductName", "Corvane Pro"},
      {"ProductVersion", "5, 0, 0, 0"},
      {"SpecialBuild", ""},
  };
  // The entries are compared by position, so their order counts too. A different size must stop
  // the test here, before the loop and the fixed index below read past the end.
  ASSERT_EQ(version.strings.size(), fixedEntries.size());
  for (size_t i = 0; i < fixedEntries.size(); ++i) {
    EXPECT_EQ(version.strings[i].first, fixedEntries[i].first);
    if (fixedEntries[i].first != "LegalCopyright") {
      EXPECT_EQ(version.strings[i].second, fixedEntries[i].second) << fixedEntries[i].first;
    }
  }
  // Entry 5 is LegalCopyright, which the loop skipped; only the company name and at least one
  // digit are required of it.
  const std::string notice = version.strings[5].second;
  EXPECT_NE(notice.find("Corvane, Inc."), std::string::npos) << notice;
  EXPECT_NE(notice.find_first_of("0123456789"), std::string::npos) << "no years: " << notice;
  ExpectSystemReadsTheSame(SETUP_EXE, version);
  // The same pair as the block name 000904e4: language 0x0009, then code page 0x04E4, which is
  // 1252.
  EXPECT_EQ(version.translation, (std::vector<WORD>{0x0009, 0x04E4}));
}

}  // namespace
