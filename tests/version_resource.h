// Reads a module's version resource the way the system stores it, keeping the order of the
// entries, which VerQueryValueA cannot show.
#pragma once

#include <windows.h>

#include <map>
#include <set>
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

// Checks the fixed part: the given versions (major.minor in the high word and the rest zero)
// and file type, flags mask 0x3F, no flags, 32-bit Windows, no subtype and no date.
void ExpectFixedFileInfo(const VS_FIXEDFILEINFO& fixed, DWORD fileVersionMS, DWORD productVersionMS,
                         DWORD fileType);

// Checks, for every entry read from the resource, that the system's own GetFileVersionInfoA
// and VerQueryValueA give the same text, and the same fixed part and translation.
void ExpectSystemReadsTheSame(const std::string& path, const VersionResource& version);

// Every resource of a module: (type, name) with the languages it is present in. Resources with
// text names or types are listed under type or name 0.
using ResourceMap = std::map<std::pair<unsigned, unsigned>, std::set<WORD>>;
ResourceMap ResourcesOf(HMODULE module);
