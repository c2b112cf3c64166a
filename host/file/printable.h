// Bytes as C++ would write them in a string literal, so that a message shows every byte.
#pragma once

#include <string>

namespace cvhost {

std::string Printable(const std::string& bytes);

// A word that cvhost did not make itself (a path, an option as given, a name) for a message
// that shows it without quotes: as it is, but for each control character (0x00 to 0x1F and
// 0x7F), written as \xNN, so that the message shows every byte and none of them moves the
// cursor of the terminal that shows it (a carriage return would hide what came before it).
std::string PrintableWord(const std::string& word);

}  // namespace cvhost
