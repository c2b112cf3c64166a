/*
 * Turns a level into its word and back: parsing compares the text with LevelName's own words, and
 * null or unknown text leaves the caller's level untouched.
 */
#include "checks/check.h"

#include <cstring>

namespace cvhost {

bool ParseLevel(const char* text, Level* level) {
  for (Level each : {Level::Quick, Level::Standard, Level::Thorough}) {
    if (text != nullptr && std::strcmp(text, LevelName(each)) == 0) {
      *level = each;
      return true;
    }
  }
  return false;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::Quick:
      return "quick";
    case Level::Standard:
      return "standard";
    case Level::Thorough:
      return "thorough";
  }
  return "?";
}

}  // namespace cvhost
