// What a host reads from a plug-in file without calling it: whether its headers make it a
// plug-in this host can load, its registration texts, its export and import tables and its
// version text. The file is read whole, as data, and every table is checked before it is used
// (pe_file.h); nothing of it goes to the system's own readers of strings and versions.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/pe_file.h"

namespace cvhost {

// The first string id of the function names: id 144 + n names function n.
constexpr unsigned kFirstFunctionNameId = 144;
// A larger file is no plug-in that cvhost reads.
constexpr uint64_t kLargestPluginFile = 256u << 20;

class PluginFile {
 public:
  explicit PluginFile(const std::string& path);
  PluginFile(const PluginFile&) = delete;
  PluginFile& operator=(const PluginFile&) = delete;

  // Why the file cannot be a plug-in, as its bytes show before anything loads it: not found, a
  // folder, not readable, too large, not a Windows program file (empty, cut short), a file for
  // another processor (named for what it is), an executable, a .NET assembly, a table that is
  // broken; empty when nothing in them stands in the way.
  const std::string& problem() const { return problem_; }
  // Whether the problem is the machine's, not the file's: the file is there but cannot be read
  // (another process holds it, it may not be read, the disk failed), or its path is one that
  // the system's routines cannot take (too long, or with a character that the code page does
  // not have). cvhost then ends as for a file of its command line that it cannot read.
  bool machine() const { return machine_; }

  // A string of the string table, in the system's ANSI code page; "" when there is none.
  std::string String(unsigned id) const;
  // The names that a host lists: ids 144 + n for function n, for as long as they hold text.
  std::vector<std::string> FunctionNames() const;
  // The number of the function named so (exactly), or -1.
  int64_t FunctionIndex(const std::string& name) const;
  std::string ModuleName() const;
  std::vector<std::string> ExportNames() const;
  // For a file without CVExternCallProc: the decorated form of the name that it exports
  // instead (CVExternCallProc@4, _CVExternCallProc@4, a C++ name), or "".
  std::string DecoratedEntryName() const;
  // Whether CVExternCallProc is there as code of the file's own: false when it is not exported,
  // or only as a forwarder into another library, which is no plug-in's code.
  bool ExportsEntryCode() const;
  // Whether it is exported only as such a forwarder.
  bool ForwardsEntry() const;
  // The version resource's FileVersion text, in the ANSI code page; "" when there is none.
  std::string FileVersion() const;
  const std::vector<PeFile::Import>& Imports() const;
  uint32_t SizeOfImage() const;
  // The TLS callbacks, as offsets in the image, in the order the loader calls them; and the
  // offsets of the TLS directory that lists them and of their list, 0 when there are none
  // (pe_file.h).
  const std::vector<uint32_t>& TlsCallbacks() const;
  uint32_t TlsDirectory() const { return pe_ != nullptr ? pe_->tlsDirectory() : 0; }
  uint32_t TlsCallbackList() const { return pe_ != nullptr ? pe_->tlsCallbackList() : 0; }

 private:
  std::vector<uint8_t> bytes_;
  std::unique_ptr<PeFile> pe_;
  std::string problem_;
  bool machine_ = false;
};

// "PATH has no function named "NAME"; it has: "A" "B"" (or "none"), for every command.
std::string NoSuchFunctionMessage(const std::string& path, const PluginFile& file,
                                  const std::string& name);

// The libraries the file imports that the system finds neither beside it nor on its search
// path, for a load that failed for a missing module.
std::vector<std::string> MissingLibraries(const std::string& path, const PluginFile& file);

// The routines the file imports by name from a library that the system has, but that the
// library does not export. Windows refuses to load such a file; Wine loads it, with a stub in
// each such routine's place that ends the process when it is called. The library is looked up
// as loaded in this process, or else read from its file as data (beside the plug-in first); one
// that is found nowhere, or cannot be read, is left to the load.
struct MissingRoutine {
  std::string library;
  std::string routine;
};
std::vector<MissingRoutine> MissingRoutines(const std::string& path, const PluginFile& file);

// The system's text for an error code, with %1 filled in with insert where the text has it.
std::string SystemErrorText(DWORD code, const std::string& insert = std::string());

}  // namespace cvhost
