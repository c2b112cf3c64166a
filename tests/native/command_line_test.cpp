// The launcher's command tail and command composition, natively under sanitizers. Every input
// sits in a heap block of its exact size, so AddressSanitizer sees any byte read or written
// past it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "command_line_model.h"

namespace {

bool NoLeadBytes(unsigned char) { return false; }
// Lead bytes as in code page 932.
bool ShiftJisLead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

std::unique_ptr<char[]> ExactCopy(const std::string& text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

TEST(CommandTail, FollowsTheStartUpRules) {
  struct Case {
    std::string line;
    bool doubleByte;  // the ANSI code page has lead bytes
    std::string tail;
  };
  const Case cases[] = {
      {"setup", false, ""},
      {"setup a b", false, "a b"},
      {"setup   \"quoted arg\"  inner  trailing  ", false, "\"quoted arg\"  inner  trailing  "},
      {"\"C:\\a b\\setup.exe\" /S", false, "/S"},
      {"\"C:\\a b\\setup.exe\"/S", false, "/S"},  // text right after the closing quote
      {"\"C:\\a b\\setup.exe /S", false, ""},     // no closing quote
      {"\"\" x", false, "x"},
      {"\"", false, ""},
      {"", false, ""},
      {" \tsetup a", false, "setup a"},  // a leading blank: the name is empty
      {"\tsetup", false, "setup"},
      {"setup\t\t\x01\x1F x", false, "x"},
      {"set\xE9up \xA0x", false, "\xA0x"},  // 0x80 to 0xFF belong to names, not to white space
      {"\"\x81\"x\" y", true, "y"},         // the lead byte takes the quote with it
      {"\"\x81\"x\" y", false, "x\" y"},
      {"\"ab\x81", true, ""},  // a lead byte at the very end
      {"\"\x81", true, ""},
      {"setup\x81 x", true, "x"},  // unquoted names do not look at lead bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line [" + c.line + "]");
    auto line = ExactCopy(c.line);
    LeadByteTest isLead = c.doubleByte ? ShiftJisLead : NoLeadBytes;
    const char* tail = FindCommandTail(line.get(), isLead);
    EXPECT_EQ(std::string(tail), c.tail);
    EXPECT_EQ(static_cast<size_t>(tail - line.get()), ModelTailOffset(c.line, isLead));
  }
}

struct Composed {
  bool ok;
  std::string command;
  std::string applicationName;
};

Composed Compose(const std::string& path, uint32_t pathLength, const std::string& tail,
                 LeadByteTest isLead = NoLeadBytes, bool pathCut = false) {
  auto command = std::make_unique<char[]>(kCommandCapacity);
  auto name = std::make_unique<char[]>(kCommandCapacity);
  std::memset(command.get(), 0x55, kCommandCapacity);
  std::memcpy(command.get(), path.data(),
              path.size() < kCommandCapacity ? path.size() : kCommandCapacity);
  auto tailCopy = ExactCopy(tail);
  Composed result;
  result.ok = ComposeInstallerCommand(command.get(), pathLength, pathCut, tailCopy.get(), isLead,
                                      name.get());
  if (result.ok) {
    result.command = std::string(command.get(), strnlen(command.get(), kCommandCapacity));
    result.applicationName = std::string(name.get(), strnlen(name.get(), kCommandCapacity));
  }
  return result;
}

TEST(InstallerCommand, IsTheFolderTheInstallerAndTheTail) {
  struct Case {
    std::string path;
    bool doubleByte;  // the ANSI code page is 932
    std::string tail;
    std::string command;  // empty: nothing may start
  };
  // In code page 932, 0x95 0x5C is one character and 0x5C alone a backslash.
  const Case cases[] = {
      {"C:\\dir\\setup.exe", false, "", "C:\\dir\\files\\setup.exe "},
      {"D:\\setup.exe", false, "/S", "D:\\files\\setup.exe /S"},
      {"C:\\a b\\c d\\setup.exe", false, "\"x y\"  z ",
       "C:\\a b\\c d\\files\\setup.exe \"x y\"  z "},
      {"\\setup.exe", false, "", "\\files\\setup.exe "},
      {"C:\\dir\\", false, "", "C:\\dir\\files\\setup.exe "},
      {"setup.exe", false, "", ""},  // no backslash
      {"", false, "", ""},           // the path could not be obtained
      // The last name ends in a character whose second byte is 0x5C.
      {"C:\\dir\\\x95\x5C.exe", true, "", "C:\\dir\\files\\setup.exe "},
      {"C:\\dir\\\x95\x5C", true, "/S", "C:\\dir\\files\\setup.exe /S"},
      // The same bytes where no byte leads: 0x5C is a backslash wherever it stands.
      {"C:\\dir\\\x95\x5C.exe", false, "", "C:\\dir\\\x95\\files\\setup.exe "},
      // Such characters in a middle folder, and a folder that ends in one.
      {"C:\\\x95\x5C\x83\x5C\\sub\\setup.exe", true, "",
       "C:\\\x95\x5C\x83\x5C\\sub\\files\\setup.exe "},
      {"C:\\kvhush-\x95\x5C\\setup.exe", true, "", "C:\\kvhush-\x95\x5C\\files\\setup.exe "},
      // A lead byte as the path's last byte stands alone.
      {"C:\\dir\\a\x95", true, "", "C:\\dir\\files\\setup.exe "},
      {"C:\\dir\\\x95", true, "", "C:\\dir\\files\\setup.exe "},
      // A name of double-byte characters only, with no backslash of its own.
      {"\x95\x5C\x83\x5C", true, "", ""},
  };
  for (const Case& c : cases) {
    const std::string what = "path [" + c.path + "]" + (c.doubleByte ? " in code page 932" : "") +
                             ", tail [" + c.tail + "]";
    LeadByteTest isLead = c.doubleByte ? ShiftJisLead : NoLeadBytes;
    const Composed r = Compose(c.path, static_cast<uint32_t>(c.path.size()), c.tail, isLead);
    EXPECT_EQ(r.ok, !c.command.empty()) << what << ": whether it starts";
    EXPECT_EQ(r.command, c.command) << what << ": the command line";
    EXPECT_EQ(ModelInstallerCommand(c.path, c.tail, isLead), c.command) << what << ": the model";
    if (r.ok) {
      EXPECT_EQ(r.applicationName, c.command.substr(0, c.command.size() - 1 - c.tail.size()))
          << what << ": the application name";
    }
  }
}

TEST(InstallerCommand, FitsTheBufferOrStartsNothing) {
  const std::string path = "C:\\some folder\\setup.exe";
  const size_t folder = std::string("C:\\some folder\\").size();
  // Folder, installer command, tail and terminator: 1023 and 1024 bytes fit, 1025 does not.
  for (size_t total : {1022u, 1023u, 1024u, 1025u, 1026u, 30000u}) {
    SCOPED_TRACE(testing::Message() << total << " bytes");
    const std::string tail(total - folder - 16 - 1, 't');
    const Composed r = Compose(path, static_cast<uint32_t>(path.size()), tail);
    EXPECT_EQ(r.ok, total <= 1024);
    if (r.ok) EXPECT_EQ(r.command.size() + 1, total);
  }
  // A path that fills the buffer, and a folder too deep for even an empty tail.
  const std::string full = "C:\\" + std::string(1017, 'd') + "\\a.exe";
  ASSERT_GE(full.size(), kCommandCapacity);
  EXPECT_FALSE(Compose(full, kCommandCapacity, "").ok);
  // A path the system cut at the buffer's end: its only backslash comes early, so the folder
  // and the installer would fit, but the folder is not the launcher's.
  const std::string cut = "C:\\" + std::string(kCommandCapacity - 3, 'n');
  for (uint32_t length : {kCommandCapacity, kCommandCapacity + 1, 0xFFFFFFFFu}) {
    EXPECT_FALSE(Compose(cut, length, "").ok)
        << "a path of " << length << " characters from a buffer of " << kCommandCapacity
        << ": expected nothing to start";
  }
  // In code page 932 a path whose last character does not fit whole comes back one byte short
  // of the buffer, with the system saying that the buffer was too small: as cut as any other.
  const std::string shortOfOne = "C:\\" + std::string(kCommandCapacity - 7, 'n') + "\x95\x5C";
  ASSERT_EQ(shortOfOne.size(), kCommandCapacity - 2u);
  const Composed whole = Compose(shortOfOne, kCommandCapacity - 2, "", ShiftJisLead, false);
  EXPECT_TRUE(whole.ok) << "the same path, not cut: expected the installer to start";
  EXPECT_EQ(whole.command, "C:\\files\\setup.exe ");
  for (uint32_t length : {kCommandCapacity - 1, kCommandCapacity - 2, 3u}) {
    EXPECT_FALSE(Compose(shortOfOne, length, "", ShiftJisLead, true).ok)
        << "a path of " << length << " characters that the system reported cut: expected "
        << "nothing to start";
  }
  const std::string deep = "C:\\" + std::string(1004, 'd') + "\\setup.exe";  // folder of 1008
  EXPECT_FALSE(Compose(deep, static_cast<uint32_t>(deep.size()), "").ok);
  const std::string deepest = "C:\\" + std::string(1003, 'd') + "\\setup.exe";  // 1007 + 17 = 1024
  EXPECT_TRUE(Compose(deepest, static_cast<uint32_t>(deepest.size()), "").ok);
}

}  // namespace
