/*
 * Reads a plug-in file whole into memory in the constructor and answers later questions from the
 * tables parsed out of that copy, so that none of the file's code runs. When the constructor stops
 * early there is no parser, and the accessors give empty texts, empty lists or 0; problem() tells
 * such a file from one that merely lacks the item asked for. MissingLibraries and MissingRoutines
 * then hold the import table against what the system has, the second reading a library's file with
 * this same class when it is not yet in the process.
 */
#include "file/plugin_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "file/message_text.h"
#include "file/printable.h"

namespace cvhost {

namespace {

// Converts in two calls: the first, without a buffer, returns the number of bytes needed, the
// second fills them in. The length is passed, so no terminator is counted. Empty text returns
// early because WideCharToMultiByte takes a length of 0 as an error. The cast holds because
// wchar_t has 16 bits on Windows.
std::string Ansi(const std::u16string& text) {
  if (text.empty()) return std::string();
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
  std::string ansi(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, wide, length, ansi.data(), bytes, nullptr, nullptr);
  return ansi;
}

// The folder a path names its file in, with its last backslash; "" for a bare name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Why the machine keeps cvhost from reading path, which the system answered with error: the
// name, its length, or the system's own words (another process holds the file, it may not be
// read, the disk failed).
std::string MachineReason(DWORD error, const std::string& path) {
  // No Windows file name can hold '?', so one here marks a lost character. This comes before the
  // length and the error code, since the system's own answer about such a name would mislead.
  if (path.find('?') != std::string::npos) {
    return "its name holds a character that the system's code page (" + std::to_string(GetACP()) +
           ") cannot write, which reached cvhost as '?': give the path in that code page's "
           "characters, or rename the file or a folder on the way";
  }
  // MAX_PATH is 260 and counts the terminating NUL, so a path of 259 characters still passes and
  // one of 260 is the first refused.
  if (path.size() >= MAX_PATH) {
    return "its path is " + std::to_string(path.size()) +
           " characters long, longer than the system's file routines for such names take (" +
           std::to_string(MAX_PATH - 1) + "): move it to a shorter path";
  }
  return SystemErrorText(error, path);
}

}  // namespace

PluginFile::PluginFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    // "Not found" is believed only for a path the system could take. A path of 300 characters may
    // get the same error code although the file exists, so it counts as the machine's problem and
    // gets MachineReason's words.
    const bool missing = (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) &&
                         path.find('?') == std::string::npos && path.size() < MAX_PATH;
    machine_ = !missing;
    problem_ = missing ? "not found" : "cannot be read: " + MachineReason(error, path);
    return;
  }
  // Asked before the open, because CreateFileA refuses a folder with "access denied", which would
  // then pass for the machine's problem.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    problem_ = "is a folder, not a plug-in file";
    return;
  }
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    machine_ = true;
    problem_ = "cannot be read: " + MachineReason(GetLastError(), path);
    return;
  }
  LARGE_INTEGER size = {};
  GetFileSizeEx(file, &size);
  // Checked before the buffer is sized, so that a huge file costs no memory. A file of exactly
  // 268435456 bytes still passes.
  if (static_cast<uint64_t>(size.QuadPart) > kLargestPluginFile) {
    CloseHandle(file);
    problem_ = "is larger than 256 MiB, more than a plug-in file that cvhost reads";
    return;
  }
  bytes_.resize(static_cast<size_t>(size.QuadPart));
  size_t got = 0;
  // Reads at most 16 MiB at a time: a file of 40 MiB takes pieces of 16, 16 and 8. A read that
  // succeeds with 0 bytes means the file became shorter after its size was taken; without that
  // test the loop would not end. An empty file skips the loop and is left for PeFile to judge.
  while (got < bytes_.size()) {
    DWORD chunk = 0;
    const DWORD wanted =
        static_cast<DWORD>(bytes_.size() - got < (1u << 24) ? bytes_.size() - got : (1u << 24));
    if (!ReadFile(file, bytes_.data() + got, wanted, &chunk, nullptr) || chunk == 0) break;
    got += chunk;
  }
  // Taken before CloseHandle, which may change the thread's last error. It counts only when bytes
  // are lacking.
  const DWORD readError = GetLastError();
  CloseHandle(file);
  if (got < bytes_.size()) {
    machine_ = true;
    problem_ = "cannot be read: the system gave " + std::to_string(got) + " of its " +
               std::to_string(bytes_.size()) + " bytes (" + SystemErrorText(readError, path) + ")";
    bytes_.clear();
    return;
  }
  // PeFile works on the bytes in place, so bytes_ must not be resized or assigned from here on. It
  // is declared before pe_ and so destroyed after it. A file with a problem keeps its parser too.
  pe_ = std::make_unique<PeFile>(bytes_.data(), bytes_.size());
  problem_ = pe_->problem();
}

std::string PluginFile::String(unsigned id) const {
  std::u16string text;
  // An absent string and an empty one both come back as "", which FunctionNames takes as the end
  // of its list.
  if (pe_ == nullptr || !pe_->String(id, &text)) return std::string();
  return Ansi(text);
}

std::vector<std::string> PluginFile::FunctionNames() const {
  std::vector<std::string> names;
  // Ids are 16 bits: the list ends at 65535 at the latest.
  for (unsigned id = kFirstFunctionNameId; id <= 0xFFFF; ++id) {
    // The first id without text ends the list, even if later ids have some: with texts at 144, 145
    // and 147 there are two functions. As no id is skipped, a name's place in the list is its
    // function's number.
    std::string name = String(id);
    if (name.empty()) break;
    names.push_back(name);
  }
  return names;
}

int64_t PluginFile::FunctionIndex(const std::string& name) const {
  const std::vector<std::string> names = FunctionNames();
  for (size_t i = 0; i < names.size(); ++i) {
    // Compared byte for byte in the ANSI code page, so case counts. Of two functions with the same
    // name, the first is found.
    if (names[i] == name) return static_cast<int64_t>(i);
  }
  return -1;
}

std::string NoSuchFunctionMessage(const std::string& path, const PluginFile& file,
                                  const std::string& name) {
  std::string message =
      PrintableWord(path) + " has no function named \"" + Printable(name) + "\"; it has:";
  const std::vector<std::string> names = file.FunctionNames();
  for (const std::string& known : names) message += " \"" + Printable(known) + "\"";
  return message + (names.empty() ? " none" : "");
}

std::string PluginFile::ModuleName() const {
  return pe_ != nullptr ? pe_->moduleName() : std::string();
}

std::vector<std::string> PluginFile::ExportNames() const {
  std::vector<std::string> names;
  if (pe_ == nullptr) return names;
  // Forwarded exports are listed as well, since an import by name is met by a forwarder too.
  for (const PeFile::Export& entry : pe_->exports()) names.push_back(entry.name);
  return names;
}

bool PluginFile::ExportsEntryCode() const {
  if (pe_ == nullptr) return false;
  for (const PeFile::Export& entry : pe_->exports()) {
    if (entry.name == "CVExternCallProc" && !entry.forwarded) return true;
  }
  return false;
}

bool PluginFile::ForwardsEntry() const {
  if (pe_ == nullptr) return false;
  for (const PeFile::Export& entry : pe_->exports()) {
    if (entry.name == "CVExternCallProc" && entry.forwarded) return true;
  }
  return false;
}

std::string PluginFile::DecoratedEntryName() const {
  for (const std::string& name : ExportNames()) {
    // The exact name is passed over, so a plain or forwarded entry is not reported as decorated.
    // The first match in the export table's order is returned.
    if (name != "CVExternCallProc" && name.find("CVExternCallProc") != std::string::npos) {
      return name;
    }
  }
  return std::string();
}

std::string PluginFile::FileVersion() const {
  if (pe_ == nullptr) return std::string();
  for (const auto& [key, value] : pe_->versionStrings()) {
    if (key == u"FileVersion") return Ansi(value);
  }
  return std::string();
}

const std::vector<PeFile::Import>& PluginFile::Imports() const {
  // The method returns a reference, so the empty list has to outlive the call.
  static const std::vector<PeFile::Import> none;
  return pe_ != nullptr ? pe_->imports() : none;
}

uint32_t PluginFile::SizeOfImage() const { return pe_ != nullptr ? pe_->sizeOfImage() : 0; }

const std::vector<uint32_t>& PluginFile::TlsCallbacks() const {
  static const std::vector<uint32_t> none;
  return pe_ != nullptr ? pe_->tlsCallbacks() : none;
}

std::vector<std::string> MissingLibraries(const std::string& path, const PluginFile& file) {
  std::vector<std::string> missing;
  const std::string folder = FolderOf(path);
  for (const PeFile::Import& import : file.Imports()) {
    const std::string& name = import.library;
    // The places are tried from cheapest to dearest, and the first that has the library settles
    // it: the process, the plug-in's folder, the system's search path.
    if (GetModuleHandleA(name.c_str()) != nullptr) continue;
    const DWORD beside = GetFileAttributesA((folder + name).c_str());
    if (beside != INVALID_FILE_ATTRIBUTES && !(beside & FILE_ATTRIBUTE_DIRECTORY)) continue;
    // Mapped as data, the library runs no DllMain and its own imports are not resolved, so a
    // library missing further down the chain is not noticed here.
    if (HMODULE found = LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
      FreeLibrary(found);
      continue;
    }
    missing.push_back(name);
  }
  return missing;
}

std::vector<MissingRoutine> MissingRoutines(const std::string& path, const PluginFile& file) {
  std::vector<MissingRoutine> missing;
  const std::string folder = FolderOf(path);
  for (const PeFile::Import& import : file.Imports()) {
    const std::string& name = import.library;
    std::vector<std::string> named;
    for (const PeFile::ImportedRoutine& routine : import.routines) {
      // A routine imported by ordinal has no name to look for or to report. A library with only
      // such imports is not looked up at all.
      if (!routine.name.empty()) named.push_back(routine.name);
    }
    if (named.empty()) continue;
    // A library of that name already in the process is the one the loader takes; its routines
    // are looked up as the loader would.
    if (HMODULE loaded = GetModuleHandleA(name.c_str())) {
      for (const std::string& routine : named) {
        // GetProcAddress follows forwarders, so one whose target cannot be found counts as missing
        // here, while the search in a file below is content with the name.
        if (GetProcAddress(loaded, routine.c_str()) == nullptr) missing.push_back({name, routine});
      }
      continue;
    }
    // Otherwise its file, beside the plug-in first, read as data: none of its code runs here.
    std::string found = folder + name;
    const DWORD beside = GetFileAttributesA(found.c_str());
    if (beside == INVALID_FILE_ATTRIBUTES || (beside & FILE_ATTRIBUTE_DIRECTORY)) {
      char searched[MAX_PATH * 4];
      const DWORD length =
          SearchPathA(nullptr, name.c_str(), nullptr, sizeof searched, searched, nullptr);
      // SearchPathA returns 0 when it finds nothing, and the size it needs, NUL included, when the
      // buffer is too small. Only a length below the buffer's size means that the path was
      // written.
      if (length == 0 || length >= sizeof searched) continue;
      found.assign(searched, length);
    }
    const PluginFile library(found);
    if (!library.problem().empty()) continue;
    const std::vector<std::string> exported = library.ExportNames();
    for (const std::string& routine : named) {
      if (std::find(exported.begin(), exported.end(), routine) == exported.end()) {
        missing.push_back({name, routine});
      }
    }
  }
  return missing;
}

std::string SystemErrorText(DWORD code, const std::string& insert) {
  char raw[1024];
  // The text with its inserts as they are, which cvhost fills in itself.
  const DWORD rawLength = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                         nullptr, code, 0, raw, sizeof raw, nullptr);
  std::string text = FillMessageInserts(std::string(raw, rawLength), PrintableWord(insert));
  // The number follows on the same line, so the line end and full stop go first: "Access is
  // denied.\r\n" with code 5 becomes "Access is denied (error 5)".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  char number[32];
  // A code that the system has no text for is said by its number alone.
  std::snprintf(number, sizeof number, text.empty() ? "error %lu" : " (error %lu)",
                static_cast<unsigned long>(code));
  return text + number;
}

}  // namespace cvhost
