// What the system's own routines read from a built module or file, apart from the rest of the
// tests' support: USER32 and VERSION, which they need, cost every process that loads them about
// 30 ms under Wine, and only the tests of resources use them.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

std::string SystemString(HMODULE module, unsigned id) {
  char text[4096];
  const int length = LoadStringA(module, id, text, sizeof text);
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

std::vector<std::string> SystemFunctionNames(HMODULE module) {
  std::vector<std::string> names;
  for (unsigned id = cvhost::kFirstFunctionNameId; id <= 0xFFFF; ++id) {
    std::string name = SystemString(module, id);
    if (name.empty()) break;
    names.push_back(name);
  }
  return names;
}

std::string SystemFileVersion(const std::string& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return std::string();
  std::vector<char> info(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, info.data())) return std::string();
  WORD* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < 4) {
    return std::string();
  }
  char key[64];
  std::snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\FileVersion", translation[0],
                translation[1]);
  char* text = nullptr;
  if (!VerQueryValueA(info.data(), key, reinterpret_cast<void**>(&text), &length)) {
    return std::string();
  }
  return std::string(text, strnlen(text, length));
}
