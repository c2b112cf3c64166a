/*
 * Builds message text byte by byte, with \xNN for what cannot be shown; only Printable also
 * escapes quotes and backslashes.
 */
#include "file/printable.h"

#include <cstdio>

namespace cvhost {

std::string Printable(const std::string& bytes) {
  std::string text;
  // Unsigned, so that 0xE9 gives \xE9 and is not widened as a negative number.
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      text += escape;
    }
  }
  return text;
}

std::string PrintableWord(const std::string& word) {
  std::string text;
  for (unsigned char c : word) {
    // Bytes from 0x80 up pass unchanged.
    if (c >= 0x20 && c != 0x7F) {
      text += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      text += escape;
    }
  }
  return text;
}

}  // namespace cvhost
