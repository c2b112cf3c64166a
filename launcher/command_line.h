// The launcher's text work, free of the platform so that it also builds natively, under
// sanitizers and a fuzzer: finding the command tail, and composing the installer's command line
// in the fixed command buffer.
#pragma once

#include <stdint.h>

// Size in bytes of the command buffer, terminator included; also the limit for the launcher's
// own path.
constexpr uint32_t kCommandCapacity = 1024;
// Appended to the launcher's folder; the blank separates the installer's path from the
// arguments.
constexpr char kInstallerCommand[] = "files\\setup.exe ";
constexpr uint32_t kInstallerCommandLength = sizeof kInstallerCommand - 1;

// Whether a byte begins a double-byte character in the system's ANSI code page.
typedef bool (*LeadByteTest)(unsigned char byte);

// The command tail of a process command line: what follows the program name and the white
// space behind it, byte for byte.
const char* FindCommandTail(const char* commandLine, LeadByteTest isLeadByte);

// command holds the launcher's own path of pathLength characters in a buffer of
// kCommandCapacity bytes; pathCut says that the system reported the buffer too small, in which
// case the path is cut short even when it is shorter than the buffer (in a double-byte code
// page it ends before a character that did not fit). On success command then holds the
// installer's command line (the path's folder, kInstallerCommand, the tail) and
// applicationName, also kCommandCapacity bytes, the installer's full path. The folder ends at
// the path's last backslash that is a character of its own, never the second byte of a
// double-byte character. Fails, leaving nothing to start, when the path is empty, cut or fills
// the buffer, or holds no backslash, or when the command line would not fit.
bool ComposeInstallerCommand(char* command, uint32_t pathLength, bool pathCut, const char* tail,
                             LeadByteTest isLeadByte, char* applicationName);
