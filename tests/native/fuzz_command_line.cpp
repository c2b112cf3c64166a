// libFuzzer: the command tail and the installer's command line against the plain models, on
// random command lines and paths, with every buffer at its exact size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command_line.h"
#include "command_line_model.h"

namespace {

unsigned char gLeadLow, gLeadHigh;
bool FuzzedLead(unsigned char b) { return b >= gLeadLow && b <= gLeadHigh && b >= 0x80; }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_command_line: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  gLeadLow = data[0];
  gLeadHigh = data[1];
  // A long path now and then: the third byte scales the path with filler.
  const size_t filler = data[2] < 0xF0 ? 0 : (data[2] - 0xF0) * 70;
  const std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  // Up to the first zero: the command line (and the tail); after it: the launcher's path.
  const size_t cut = rest.find('\0');
  const std::string line = rest.substr(0, cut);
  std::string path = cut == std::string::npos ? "" : rest.substr(cut + 1);
  path = path.substr(0, path.find('\0'));
  if (filler) path.insert(0, std::string(filler, 'p'));

  char* lineCopy = static_cast<char*>(std::malloc(line.size() + 1));
  std::memcpy(lineCopy, line.c_str(), line.size() + 1);
  const char* tail = FindCommandTail(lineCopy, FuzzedLead);
  if (tail < lineCopy || tail > lineCopy + line.size()) Fail("tail outside the line");
  if (static_cast<size_t>(tail - lineCopy) != ModelTailOffset(line, FuzzedLead)) Fail("tail");

  char* command = static_cast<char*>(std::malloc(kCommandCapacity));
  char* name = static_cast<char*>(std::malloc(kCommandCapacity));
  const size_t pathLength = path.size() < kCommandCapacity ? path.size() : kCommandCapacity;
  std::memcpy(command, path.data(), pathLength);
  const bool ok = ComposeInstallerCommand(command, static_cast<uint32_t>(pathLength), false, tail,
                                          FuzzedLead, name);
  const std::string expected = ModelInstallerCommand(
      path.size() <= kCommandCapacity ? path : std::string(kCommandCapacity, 'x'),
      std::string(tail), FuzzedLead);
  // A path without lead bytes gives what the byte-wise cut from the end gives.
  bool anyLead = false;
  for (unsigned char c : path) anyLead = anyLead || FuzzedLead(c);
  if (!anyLead && path.size() <= kCommandCapacity &&
      expected != BytewiseInstallerCommand(path, std::string(tail))) {
    Fail("a path without lead bytes");
  }
  if (ok != !expected.empty()) Fail("whether it starts");
  if (ok) {
    if (std::strlen(command) + 1 > kCommandCapacity || expected != command) Fail("command line");
    const std::string prefix = expected.substr(0, expected.size() - std::strlen(tail) - 1);
    if (prefix != name) Fail("application name");
  }
  std::free(name);
  std::free(command);
  std::free(lineCopy);
  return 0;
}
