#include "file/message_text.h"

namespace cvhost {

std::string FillMessageInserts(const std::string& text, const std::string& first) {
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
      out += number == 1 && format == "s" ? first : std::string("?");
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

}  // namespace cvhost
