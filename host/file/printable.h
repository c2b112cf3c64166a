// Bytes as C++ would write them in a string literal, so that a message shows every byte.
#pragma once

#include <string>

namespace cvhost {

std::string Printable(const std::string& bytes);

}  // namespace cvhost
