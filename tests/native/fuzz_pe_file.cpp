// libFuzzer: the reader of plug-in files on any bytes at all. Whatever the bytes, it reads
// nothing outside them (AddressSanitizer says so at once), ends, and what it says of a file it
// takes is consistent: a file it refuses has nothing read from it, one it takes answers every
// string id without reading out of bounds, and lists TLS callbacks only within its image, with
// their directory. Seeded with the plug-ins this project builds. The same bytes, as the system's
// text of an error that stopped a load, are filled in with a path as cvhost fills them: every
// insert, whatever the text, becomes the path or "?" and nothing else, so that the text grows by
// the path's length at most once for each two of its bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "file/message_text.h"
#include "file/pe_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = "C:\\plug-ins\\p.CVX";
  const std::string filled =
      cvhost::FillMessageInserts(std::string(reinterpret_cast<const char*>(data), size), path);
  if (filled.size() > size + size / 2 * path.size()) {
    std::fprintf(stderr, "fuzz_pe_file: a text of %zu bytes filled in to %zu\n", size,
                 filled.size());
    std::abort();
  }
  const cvhost::PeFile pe(data, size);
  if (!pe.problem().empty()) {
    if (pe.kind() == cvhost::PeFile::Kind::None) {
      std::fprintf(stderr, "fuzz_pe_file: a problem [%s] of no kind\n", pe.problem().c_str());
      std::abort();
    }
    return 0;
  }
  std::u16string text;
  size_t characters = 0;
  // Every id up to a block past the highest the tables hold, and none beyond it.
  const unsigned highest = pe.HighestStringId();
  for (unsigned id = 0; id <= highest + 16 && id <= 0xFFFF; ++id) {
    if (pe.String(id, &text)) {
      characters += text.size();
      if (id > highest) {
        std::fprintf(stderr, "fuzz_pe_file: string %u past the highest, %u\n", id, highest);
        std::abort();
      }
    }
  }
  for (const auto& entry : pe.exports()) characters += entry.name.size();
  for (const auto& import : pe.imports()) {
    for (const auto& routine : import.routines) characters += routine.name.size();
  }
  for (const auto& [key, value] : pe.versionStrings()) characters += key.size() + value.size();
  for (const uint32_t callback : pe.tlsCallbacks()) {
    if (callback >= pe.sizeOfImage() || pe.tlsDirectory() == 0 ||
        uint64_t{pe.tlsDirectory()} + 24 > pe.sizeOfImage()) {
      std::fprintf(stderr,
                   "fuzz_pe_file: a TLS callback at 0x%x (list at 0x%x) of an image of %u\n",
                   callback, pe.tlsDirectory(), pe.sizeOfImage());
      std::abort();
    }
  }
  // Four bytes of the file for each: where the file holds none, the image holds zeros.
  if (pe.tlsCallbacks().size() * 4 > size) {
    std::fprintf(stderr, "fuzz_pe_file: %zu TLS callbacks from %zu bytes\n",
                 pe.tlsCallbacks().size(), size);
    std::abort();
  }
  // A string the file holds fits in it.
  if (characters > size * 4 + 65536) {
    std::fprintf(stderr, "fuzz_pe_file: %zu characters read from %zu bytes\n", characters, size);
    std::abort();
  }
  return 0;
}
