// The system's error texts filled in with the one insert cvhost has: every other insert shown
// as "?", never taken from arguments nobody passed.
#include <gtest/gtest.h>

#include "file/message_text.h"

namespace {

TEST(FillMessageInserts, PutsThePathWhereTheTextTakesAStringAndNothingElse) {
  struct Case {
    const char* text;
    const char* filled;
  };
  const Case cases[] = {
      {"%1 is not a valid Win32 application.", "C:\\p.CVX is not a valid Win32 application."},
      // Two inserts: the first is no path either.
      {"The system cannot find message text for message number 0x%1 in the message file for %2.",
       "The system cannot find message text for message number 0x? in the message file for ?."},
      {"%1 then %1 again", "C:\\p.CVX then C:\\p.CVX again"},
      {"value %1!d! of %2!s!", "value ? of ?"},
      {"%2 alone", "? alone"},
      {"%1!s! only", "C:\\p.CVX only"},
      {"%12 and %99 and %100", "? and ? and ?0"},
      {"%1 and %12", "? and ?"},
      {"100%% sure%.", "100% sure."},
      {"line%nnext%r", "line next "},
      {"cut here%0 not this", "cut here"},
      {"ends in %", "ends in %"},
      {"%!", "!"},
      {"%1!unterminated", "C:\\p.CVX!unterminated"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cvhost::FillMessageInserts(c.text, "C:\\p.CVX"), c.filled) << "[" << c.text << "]";
  }
}

}  // namespace
