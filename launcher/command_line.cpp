#include "command_line.h"

const char* FindCommandTail(const char* commandLine, LeadByteTest isLeadByte) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(commandLine);
  if (*p == '"') {
    // A quoted name ends at the next quote that is not the second byte of a character.
    ++p;
    while (*p != '\0' && *p != '"') {
      if (isLeadByte(*p) && p[1] != '\0') ++p;
      ++p;
    }
    if (*p == '"') ++p;
  } else {
    while (*p > ' ') ++p;
  }
  while (*p != '\0' && *p <= ' ') ++p;
  return reinterpret_cast<const char*>(p);
}

bool ComposeInstallerCommand(char* command, uint32_t pathLength, bool pathCut, const char* tail,
                             LeadByteTest isLeadByte, char* applicationName) {
  if (pathCut || pathLength == 0 || pathLength >= kCommandCapacity) return false;
  // Walking forward, a lead byte takes the next byte with it: in code page 932 many characters
  // end in 0x5C, which walking back from the end would take for the folder's backslash.
  uint32_t folderLength = 0;
  for (uint32_t i = 0; i < pathLength; ++i) {
    const unsigned char c = static_cast<unsigned char>(command[i]);
    if (isLeadByte(c) && i + 1 < pathLength) {
      ++i;
    } else if (c == '\\') {
      folderLength = i + 1;
    }
  }
  if (folderLength == 0) return false;

  // Everything must fit with its terminator: the folder, the installer command, the tail.
  if (folderLength + kInstallerCommandLength + 1 > kCommandCapacity) return false;
  const uint32_t tailRoom = kCommandCapacity - folderLength - kInstallerCommandLength - 1;
  uint32_t tailLength = 0;
  while (tail[tailLength] != '\0') {
    if (tailLength == tailRoom) return false;
    ++tailLength;
  }

  char* out = command + folderLength;
  for (uint32_t i = 0; i < kInstallerCommandLength; ++i) *out++ = kInstallerCommand[i];
  for (uint32_t i = 0; i < tailLength; ++i) *out++ = tail[i];
  *out = '\0';

  // The installer's path is the command line up to the blank that ends kInstallerCommand.
  const uint32_t nameLength = folderLength + kInstallerCommandLength - 1;
  for (uint32_t i = 0; i < nameLength; ++i) applicationName[i] = command[i];
  applicationName[nameLength] = '\0';
  return true;
}
