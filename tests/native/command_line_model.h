// Plain models of the launcher's text work, written with std::string for clarity: the
// references the fixed-buffer routines are checked against.
#pragma once

#include <string>

// Offset of the command tail in line.
template <typename IsLead>
size_t ModelTailOffset(const std::string& line, IsLead isLead) {
  size_t i = 0;
  if (!line.empty() && line[0] == '"') {
    for (i = 1; i < line.size() && line[i] != '"'; ++i) {
      if (isLead(static_cast<unsigned char>(line[i])) && i + 1 < line.size()) ++i;
    }
    if (i < line.size()) ++i;  // the closing quote
  } else {
    while (i < line.size() && static_cast<unsigned char>(line[i]) > ' ') ++i;
  }
  while (i < line.size() && static_cast<unsigned char>(line[i]) <= ' ') ++i;
  return i;
}

// The installer's command line for a launcher at path, or "" when there is none to start.
inline std::string ModelInstallerCommand(const std::string& path, const std::string& tail) {
  if (path.empty() || path.size() >= 1024) return "";
  const size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return "";
  std::string command = path.substr(0, slash + 1) + "files\\setup.exe " + tail;
  return command.size() + 1 <= 1024 ? command : "";
}
