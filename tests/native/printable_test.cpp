// Bytes for messages: in quotes every byte that is no printable ASCII character, a quote and a
// backslash escaped; a word without quotes as it is but for its control characters.
#include <gtest/gtest.h>

#include <string>

#include "file/printable.h"

namespace {

TEST(Printable, EscapesWhatAMessageCannotShowAndNothingElse) {
  struct Case {
    std::string bytes;
    const char* quoted;  // Printable
    const char* word;    // PrintableWord
  };
  const Case cases[] = {
      {"", "", ""},
      {"Echo-Text", "Echo-Text", "Echo-Text"},
      // The edges of printable ASCII, and the control characters on either side of them.
      {" ~", " ~", " ~"},
      {"\x1f", "\\x1F", "\\x1F"},
      {"\x7f", "\\x7F", "\\x7F"},
      {std::string(1, '\0'), "\\x00", "\\x00"},
      {"Fb-Avg\r", "Fb-Avg\\x0D", "Fb-Avg\\x0D"},
      {"a\tb\nc\x1b[2K", "a\\x09b\\x0Ac\\x1B[2K", "a\\x09b\\x0Ac\\x1B[2K"},
      // A word keeps its backslashes and quotes (a Windows path), and the bytes of the code page.
      {"C:\\dir\\\"x\".CVX", "C:\\\\dir\\\\\\\"x\\\".CVX", "C:\\dir\\\"x\".CVX"},
      {"\x80\xe9\xff", "\\x80\\xE9\\xFF", "\x80\xe9\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cvhost::Printable(c.bytes), c.quoted) << "Printable of the bytes " << c.quoted;
    EXPECT_EQ(cvhost::PrintableWord(c.bytes), c.word) << "PrintableWord of the bytes " << c.quoted;
  }
}

}  // namespace
