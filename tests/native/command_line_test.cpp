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

Composed Compose(const std::string& path, uint32_t pathLength, const std::string& tail) {
  auto command = std::make_unique<char[]>(kCommandCapacity);
  auto name = std::make_unique<char[]>(kCommandCapacity);
  std::memset(command.get(), 0x55, kCommandCapacity);
  std::memcpy(command.get(), path.data(),
              path.size() < kCommandCapacity ? path.size() : kCommandCapacity);
  auto tailCopy = ExactCopy(tail);
  Composed result;
  result.ok = ComposeInstallerCommand(command.get(), pathLength, tailCopy.get(), name.get());
  if (result.ok) {
    result.command = std::string(command.get(), strnlen(command.get(), kCommandCapacity));
    result.applicationName = std::string(name.get(), strnlen(name.get(), kCommandCapacity));
  }
  return result;
}

TEST(InstallerCommand, IsTheFolderTheInstallerAndTheTail) {
  struct Case {
    std::string path;
    std::string tail;
    std::string command;  // empty: nothing may start
  };
  const Case cases[] = {
      {"C:\\dir\\setup.exe", "", "C:\\dir\\files\\setup.exe "},
      {"D:\\setup.exe", "/S", "D:\\files\\setup.exe /S"},
      {"C:\\a b\\c d\\setup.exe", "\"x y\"  z ", "C:\\a b\\c d\\files\\setup.exe \"x y\"  z "},
      {"\\setup.exe", "", "\\files\\setup.exe "},
      {"C:\\dir\\", "", "C:\\dir\\files\\setup.exe "},
      {"setup.exe", "", ""},  // no backslash
      {"", "", ""},           // the path could not be obtained
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path [" + c.path + "], tail [" + c.tail + "]");
    const Composed r = Compose(c.path, static_cast<uint32_t>(c.path.size()), c.tail);
    EXPECT_EQ(r.ok, !c.command.empty());
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(ModelInstallerCommand(c.path, c.tail), c.command);
    if (r.ok)
      EXPECT_EQ(r.applicationName, c.command.substr(0, c.command.size() - 1 - c.tail.size()));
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
  const std::string deep = "C:\\" + std::string(1004, 'd') + "\\setup.exe";  // folder of 1008
  EXPECT_FALSE(Compose(deep, static_cast<uint32_t>(deep.size()), "").ok);
  const std::string deepest = "C:\\" + std::string(1003, 'd') + "\\setup.exe";  // 1007 + 17 = 1024
  EXPECT_TRUE(Compose(deepest, static_cast<uint32_t>(deepest.size()), "").ok);
}

}  // namespace
