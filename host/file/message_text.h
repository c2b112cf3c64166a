// The system's text of an error, as FormatMessage keeps it with its inserts left in ("%1 is not
// a valid Win32 application."), filled in by cvhost itself: the one insert cvhost has (a path)
// goes where the text takes a string as its first and only insert, and every other insert,
// which cvhost cannot know, is shown as "?" (in a text with two or more, the first too).
// FormatMessage filling them itself would read as many arguments as the text asks for,
// whatever cvhost passed.
#pragma once

#include <string>

namespace cvhost {

std::string FillMessageInserts(const std::string& text, const std::string& first);

}  // namespace cvhost
