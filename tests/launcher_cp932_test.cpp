// The real setup.exe under code page 932 (Shift-JIS), where many double-byte characters end in
// the byte 0x5C, the backslash: in folder names, in arguments, in a quoted launcher path, and
// in the launcher's own file name, where a byte-wise cut back to the last 0x5C would stop
// inside a character and start the wrong program.
#include <gtest/gtest.h>

#include <string>

#include "launcher_support.h"

namespace {

// Characters of code page 932 whose second byte is 0x5C, and two that have none.
const std::string kHyo = "\x95\x5C";           // 表
const std::string kSo = "\x83\x5C";            // ソ
const std::string kNou = "\x94\x5C";           // 能
const std::string kJuu = "\x8F\x5C";           // 十
const std::string kYo = "\x97\x5C";            // 予
const std::string kShi = "\x8E\xA6";           // 示
const std::string kFuTo = "\x83\x74\x83\x67";  // フト

class LauncherCodePage932Test : public LauncherTest {
 protected:
  void SetUp() override {
    // Never pass by quietly running under 1252: the locale must really give 932.
    ASSERT_EQ(GetACP(), 932u) << "this run needs code page 932 (KVHUSH_WINE_LOCALE=ja_JP.UTF-8, "
                                 "and the ja_JP.UTF-8 locale that make's set-up generates)";
    LauncherTest::SetUp();
  }
};

TEST_F(LauncherCodePage932Test, StartsFromAFolderWhoseNameEndsInSuchACharacter) {
  const std::string folder = MakeInstallFolder("kvhush-" + kSo + kHyo, Installer::StandIn);
  const std::string self = folder + "setup.exe";
  ExpectInstallerStarted("folder ending in " + Printable(kHyo), self, "setup /S", folder, "/S");
  // The quoted name holds the same characters; the tail begins after its closing quote.
  ExpectInstallerStarted("quoted launcher path", self, "\"" + self + "\" /D=" + kHyo, folder,
                         "/D=" + kHyo);
}

TEST_F(LauncherCodePage932Test, HandsDoubleByteArgumentsOnByteForByte) {
  const std::string folder = MakeInstallFolder("kvhush-args", Installer::StandIn);
  const std::string self = folder + "setup.exe";
  const std::string tails[] = {
      kHyo + kShi,
      "/D=C:\\" + kHyo + "\\" + kSo + kFuTo + " \"" + kYo + " " + kNou + "\"  " + kJuu,
      "\"" + kHyo + "\" " + kSo,  // a quote right after a character that ends in 0x5C
      kNou + " ",
  };
  for (const std::string& tail : tails) {
    ExpectInstallerStarted("tail [" + Printable(tail) + "]", self, "setup " + tail, folder, tail);
    ExpectInstallerStarted("quoted name, tail [" + Printable(tail) + "]", self,
                           "\"" + self + "\" " + tail, folder, tail);
  }
}

// The launcher renamed to a name that ends in 表: walking back from the end, the first 0x5C is
// the second byte of 表, and the folder would come out as "<folder>表", so that the installer
// looked for is "<folder>表files\setup.exe".
TEST_F(LauncherCodePage932Test, StartsTheRightInstallerWhenRenamedToSuchACharacter) {
  const std::string launcherName = kHyo + ".exe";
  const std::string plain = MakeInstallFolder("kvhush-renamed", Installer::StandIn, launcherName);
  ExpectInstallerStarted("launcher named " + Printable(launcherName), plain + launcherName,
                         launcherName + " /S", plain, "/S");

  // Beside a folder that the byte-wise cut would reach: its program must never start.
  const std::string decoyed = MakeInstallFolder("kvhush-decoy", Installer::StandIn, launcherName);
  PlaceDecoy(decoyed, kHyo + "files\\setup.exe");
  ExpectInstallerStarted(
      "launcher named " + Printable(launcherName) + " beside a folder " + Printable(kHyo) + "files",
      decoyed + launcherName, launcherName, decoyed, "");
}

}  // namespace
