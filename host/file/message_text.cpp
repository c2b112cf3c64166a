#include "file/message_text.h"

namespace cvhost {

namespace {

// The text with each insert as fill gives it for its number and printf format.
template <typename Fill>
std::string WithInserts(const std::string& text, const Fill& fill) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at++];
    if (c != '%' || at == text.size()) {
      out += c;
      continue;
    }
    const char next = text[at];
    if (next >= '1' && next <= '9') {
      // Inserts run from 1 to 99: two digits at most.
      unsigned number = 0;
      for (int digits = 0; digits < 2 && at < text.size() && text[at] >= '0' && text[at] <= '9';
           ++digits) {
        number = number * 10 + static_cast<unsigned>(text[at++] - '0');
      }
      // A printf format between two '!' ("%1!d!"): a string only when it says s.
      std::string format = "s";
      if (at < text.size() && text[at] == '!') {
        const size_t end = text.find('!', at + 1);
        if (end != std::string::npos) {
          format = text.substr(at + 1, end - at - 1);
          at = end + 1;
        }
      }
      out += fill(number, format);
    } else if (next == 'n' || next == 'r') {
      out += ' ';
      ++at;
    } else if (next == '0') {
      break;
    } else {
      // "%%", "%.", "%!" and the like: the character itself.
      out += next;
      ++at;
    }
  }
  return out;
}

}  // namespace

std::string FillMessageInserts(const std::string& text, const std::string& first) {
  // A text with a second insert speaks of something else than a file alone (a message number
  // and the file it is missing from): its first insert is no path either.
  bool others = false;
  WithInserts(text, [&others](unsigned number, const std::string&) {
    others = others || number != 1;
    return std::string();
  });
  return WithInserts(text, [&](unsigned number, const std::string& format) {
    return !others && number == 1 && format == "s" ? first : std::string("?");
  });
}

}  // namespace cvhost
