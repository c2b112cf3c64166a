// The real setup.exe starting a stand-in installer under Wine, in the default run's code page
// 1252: the installer's path and command line byte for byte, how it is started, and that the
// launcher shows nothing and ends first.
#include <gtest/gtest.h>

#include <string>

#include "launcher_support.h"

namespace {

class LauncherStartTest : public LauncherTest {
 protected:
  void SetUp() override {
    // The Wine wrappers fix this run's locale; the byte-for-byte cases below are bytes of 1252.
    ASSERT_EQ(GetACP(), 1252u) << "the default run must use code page 1252 whatever the user's "
                                  "locale (tools/wine-env.sh fixes it)";
    LauncherTest::SetUp();
  }
};

TEST_F(LauncherStartTest, HandsItsCommandTailOnByteForByte) {
  const std::string folder = MakeInstallFolder("kvhush-launcher", Installer::StandIn);
  const std::string self = folder + "setup.exe";
  struct Case {
    std::string commandLine;
    std::string tail;
  };
  const Case cases[] = {
      {"setup", ""},
      {"setup.exe /S", "/S"},
      {"setup a b", "a b"},
      {"setup \"quoted arg\"  inner   trailing  ", "\"quoted arg\"  inner   trailing  "},
      {"setup\t \t/x", "/x"},
      {"\"" + self + "\" /S /D=C:\\Program Files\\Corvane", "/S /D=C:\\Program Files\\Corvane"},
      {"\"" + self + "\"", ""},
      {"\"" + self + "\"   ", ""},
      {"\"" + self, ""},  // no closing quote: all of it is the name
      {"\"setup\"text after", "text after"},
      {"\"set up\"\"next\"", "\"next\""},
      {" \tsetup.exe arg", "setup.exe arg"},  // a leading blank makes the name empty
      {"set\xE9up arg\xE9 \xA0", "arg\xE9 \xA0"},
  };
  for (const Case& c : cases) {
    ExpectInstallerStarted("command line [" + Printable(c.commandLine) + "]", self, c.commandLine,
                           folder, c.tail);
  }
}

TEST_F(LauncherStartTest, StartsFromAFolderWithBlanksInItsPath) {
  const std::string folder = MakeInstallFolder("kvhush launcher  with blanks", Installer::StandIn);
  const std::string self = folder + "setup.exe";
  ExpectInstallerStarted("no arguments", self, "setup", folder, "");
  ExpectInstallerStarted("quoted name", self, "\"" + self + "\" -q \"x y\"", folder, "-q \"x y\"");
}

TEST_F(LauncherStartTest, StartsWhenTheCommandJustFits) {
  const std::string folder = MakeInstallFolder("kvhush-fits", Installer::StandIn);
  // folder + "files\setup.exe " + tail + terminator, at 1023 and at exactly 1024 bytes.
  for (size_t total : {1023u, 1024u}) {
    const std::string tail(total - folder.size() - 16 - 1, 'x');
    ExpectInstallerStarted(std::to_string(total) + " bytes", folder + "setup.exe", "setup " + tail,
                           folder, tail);
  }
}

}  // namespace
