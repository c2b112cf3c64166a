// Plain models of the launcher's text work, written with std::string for clarity: the
// references the fixed-buffer routines are checked against.
#pragma once

#include <string>
#include <vector>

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

// The path cut into its characters: a lead byte and the byte after it make one.
template <typename IsLead>
std::vector<std::string> ModelCharacters(const std::string& path, IsLead isLead) {
  std::vector<std::string> characters;
  for (size_t i = 0; i < path.size(); ++i) {
    const bool pair = isLead(static_cast<unsigned char>(path[i])) && i + 1 < path.size();
    characters.push_back(path.substr(i, pair ? 2 : 1));
    if (pair) ++i;
  }
  return characters;
}

// The installer's command line for a launcher at path, or "" when there is none to start: the
// folder runs up to the last character that is a backslash.
template <typename IsLead>
std::string ModelInstallerCommand(const std::string& path, const std::string& tail, IsLead isLead) {
  if (path.empty() || path.size() >= 1024) return "";
  std::string folder, sofar;
  for (const std::string& character : ModelCharacters(path, isLead)) {
    sofar += character;
    if (character == "\\") folder = sofar;
  }
  if (folder.empty()) return "";
  std::string command = folder + "files\\setup.exe " + tail;
  return command.size() + 1 <= 1024 ? command : "";
}

// The same by the byte-wise cut back from the end, which is right for every path that holds no
// lead byte.
inline std::string BytewiseInstallerCommand(const std::string& path, const std::string& tail) {
  if (path.empty() || path.size() >= 1024) return "";
  const size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return "";
  std::string command = path.substr(0, slash + 1) + "files\\setup.exe " + tail;
  return command.size() + 1 <= 1024 ? command : "";
}
