/*
 * Writes a run's reports so that each appears under its own name only once it is complete. Open
 * refuses a path that is an input or a folder, creates a partial file beside the report and
 * deletes the old report; Write fills the partial and moves it into place. A partial still open at
 * destruction is deleted. RunReports does this for the JUnit and JSON reports together, sending at
 * most one to standard output, and its Open must succeed before Write.
 */
#include "tool/report_file.h"

#include <cstdio>
#include <tuple>
#include <utility>

#include "file/plugin_file.h"
#include "file/printable.h"

namespace cvhost {

namespace {

// The names beside a report that its partial file may take: PATH.partial, PATH.1.partial, ...
constexpr unsigned kPartialNames = 100;

// The volume and the file's number on it, which name a file whatever path leads to it.
bool Identity(const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
  // Asking for no access is enough to read the file's identity, and the backup flag lets a folder
  // be opened too.
  HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const BOOL got = GetFileInformationByHandle(file, info);
  CloseHandle(file);
  return got != 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  // Comparing names, without regard to case, also works for files that do not exist yet. The
  // identities below need both files to exist, and catch a hard link or another path to the same
  // file.
  if (lstrcmpiA(FullPath(a).c_str(), FullPath(b).c_str()) == 0) return true;
  BY_HANDLE_FILE_INFORMATION one, two;
  return Identity(a, &one) && Identity(b, &two) &&
         one.dwVolumeSerialNumber == two.dwVolumeSerialNumber &&
         one.nFileIndexHigh == two.nFileIndexHigh && one.nFileIndexLow == two.nFileIndexLow;
}

}  // namespace

std::string FullPath(const std::string& path) {
  char full[MAX_PATH * 4];
  const DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  // When the buffer is too small, the call returns the size it needs, which is not below sizeof
  // full; the path is then used as given.
  return length > 0 && length < sizeof full ? std::string(full, length) : path;
}

ReportFile::~ReportFile() {
  // The handle is still open only if Write was not reached. The file was opened without sharing,
  // so it must be closed before it can be deleted.
  if (file_ != INVALID_HANDLE_VALUE) {
    CloseHandle(file_);
    DeleteFileA(partial_.c_str());
  }
}

bool ReportFile::Open(const std::string& path, const std::vector<std::string>& inputs,
                      std::string* error) {
  // Checked before anything is created or deleted, so a refused path leaves the input as it was.
  for (const std::string& input : inputs) {
    if (SameFile(path, input)) {
      *error = "cannot write the report to " + PrintableWord(path) + ": it is " +
               PrintableWord(input) + ", which cvhost reads; name another file";
      return false;
    }
  }
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = "cannot write the report to " + PrintableWord(path) + ": it is a folder";
    return false;
  }
  path_ = path;
  // The file as the path leads to it now: the plug-in may change the current folder before the
  // report is written (it shares the process with --in-process).
  full_ = FullPath(path);
  // A file of the partial's name that is there already is never taken over: it may be an input
  // (a plug-in named like a report's partial), or anyone's. Another name beside it is tried.
  DWORD created = ERROR_SUCCESS;
  for (unsigned attempt = 0; attempt < kPartialNames; ++attempt) {
    partial_ = full_ + (attempt == 0 ? std::string() : "." + std::to_string(attempt)) + ".partial";
    // CREATE_NEW fails if the name exists, in one step with the creation. For r.xml the names are
    // r.xml.partial, r.xml.1.partial and so on to r.xml.99.partial; an error other than an
    // existing name ends the search at once.
    file_ = CreateFileA(partial_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    // Read at once, before another call can change it; the message below needs the error of the
    // last attempt.
    created = GetLastError();
    if (file_ != INVALID_HANDLE_VALUE ||
        (created != ERROR_FILE_EXISTS && created != ERROR_ALREADY_EXISTS)) {
      break;
    }
  }
  if (file_ == INVALID_HANDLE_VALUE) {
    *error = "cannot write the report beside " + PrintableWord(path) + ": " +
             SystemErrorText(created, partial_);
    return false;
  }
  // The old report goes only once the partial exists. From here on, a run that stops early leaves
  // no report instead of an earlier run's. If the deletion fails, the destructor removes the
  // partial.
  if (attributes != INVALID_FILE_ATTRIBUTES && !DeleteFileA(full_.c_str())) {
    *error = "cannot replace the report " + PrintableWord(path) + ": " +
             SystemErrorText(GetLastError(), path);
    return false;
  }
  return true;
}

bool ReportFile::Write(const std::string& contents, std::string* error) {
  DWORD written = 0;
  // The count is compared with the full size, so a short write fails, as do contents whose size
  // does not fit in a DWORD.
  const bool wrote =
      WriteFile(file_, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
      written == contents.size();
  // The partial was opened without sharing, so the move below needs it closed; clearing file_ also
  // tells the destructor that nothing is left to remove.
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  // Both names are in the same folder, so the move only renames. Replacing covers a file that took
  // the report's name after Open.
  if (!wrote || !MoveFileExA(partial_.c_str(), full_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    *error = "cannot write the report " + PrintableWord(path_) + ": " +
             SystemErrorText(GetLastError(), path_);
    DeleteFileA(partial_.c_str());
    return false;
  }
  return true;
}

bool RunReports::Open(const std::string& junitPath, const std::string& jsonPath,
                      const std::vector<std::string>& inputs) {
  junitPath_ = junitPath;
  jsonPath_ = jsonPath;
  const bool junitOut = junitPath == kStandardOutput;
  const bool jsonOut = jsonPath == kStandardOutput;
  if (junitOut && jsonOut) {
    std::fprintf(stderr, "cvhost: --junit - and --json - cannot both go to standard output\n");
    return false;
  }
  // Pointers are paired because the list holds copies: the reports opened must be the members
  // themselves.
  for (const auto& [path, report] :
       {std::make_pair(&junitPath_, &junit_), std::make_pair(&jsonPath_, &json_)}) {
    std::string error;
    if (!path->empty() && *path != kStandardOutput && !report->Open(*path, inputs, &error)) {
      std::fprintf(stderr, "cvhost: %s\n", error.c_str());
      return false;
    }
  }
  std::string taken;
  // Standard output is taken last, so a report file that cannot be opened ends the run's start
  // before this.
  if ((junitOut || jsonOut) && !standardOutput_.Take(&taken)) {
    std::fprintf(stderr, "cvhost: %s\n", taken.c_str());
    return false;
  }
  return true;
}

bool RunReports::Write(const std::string& junitText, const std::string& jsonText) {
  for (const auto& [path, report, text] : {std::make_tuple(&junitPath_, &junit_, &junitText),
                                           std::make_tuple(&jsonPath_, &json_, &jsonText)}) {
    // An empty path means that this report was not asked for. JUnit goes first, and a failure
    // there returns before JSON is written.
    if (path->empty()) continue;
    std::string error;
    const bool written = *path == kStandardOutput ? standardOutput_.Write(*text, &error)
                                                  : report->Write(*text, &error);
    if (!written) {
      std::fprintf(stderr, "cvhost: %s\n", error.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace cvhost
