// Reads a module's version resource the way the system stores it, keeping the order of the
// entries, which VerQueryValueA cannot show.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

struct VersionResource {
  VS_FIXEDFILEINFO fixed = {};
  std::string stringBlock;  // the key of the one string table, e.g. "040904e4"
  std::vector<std::pair<std::string, std::string>> strings;  // in the order they are stored
  std::vector<WORD> translation;
  int stringBlocks = 0;
};

// False when the module has no version resource 1 in the given language, or it is malformed.
bool ReadVersionResource(HMODULE module, WORD language, VersionResource* out);
