// A file that cvhost writes a report into (the JUnit XML): never one of the files it reads, found
// writable before any check runs, its earlier content gone from the moment the run starts, and
// the new one written beside it under another name (a new file, never one that is there
// already) and put in its place only once whole, so that no killed or broken run leaves a
// report that looks like one of its own. And a report that goes to standard output instead, once
// whole, while the run's lines go to standard error.
#pragma once

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "file/plugin_file.h"

namespace cvhost {

// The full path that path leads to from the current folder now; path itself when the system
// cannot say.
std::string FullPath(const std::string& path);

class ReportFile {
 public:
  ReportFile() = default;
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Takes path for the report: false, with why, when it is one of inputs (the same file by
  // another name too), or when neither it nor a file beside it can be written. Removes what the
  // path held.
  bool Open(const std::string& path, const std::vector<std::string>& inputs, std::string* error);
  // Writes the whole report and puts it in place.
  bool Write(const std::string& contents, std::string* error);

 private:
  std::string path_;     // as given, for messages
  std::string full_;     // the full path it had when the run began, which the file is written to
  std::string partial_;  // the full path of the file it is written into first
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// The name of a report that goes to standard output.
inline constexpr char kStandardOutput[] = "-";

// A report that goes to standard output (--json -, --junit -), which then carries it alone: for
// the run, the C runtime's descriptor 1 and the system's standard output both lead to standard
// error, so that the run's lines, and whatever else the process writes to its standard output
// meanwhile (a plug-in that prints, with --in-process), go there; the report is written on the
// standard output the run began with, once whole.
class StandardOutputReport {
 public:
  StandardOutputReport() = default;
  StandardOutputReport(const StandardOutputReport&) = delete;
  StandardOutputReport& operator=(const StandardOutputReport&) = delete;
  ~StandardOutputReport() {
    if (kept_ == nullptr) return;
    std::fflush(stdout);
    if (keptDescriptor_ >= 0) {
      _dup2(keptDescriptor_, 1);
      _close(keptDescriptor_);
    }
    SetStdHandle(STD_OUTPUT_HANDLE, original_);
    CloseHandle(kept_);
  }

  bool Take(std::string* error) {
    std::fflush(stdout);
    original_ = GetStdHandle(STD_OUTPUT_HANDLE);
    if (original_ == nullptr || original_ == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), original_, GetCurrentProcess(), &kept_, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      kept_ = nullptr;
      *error = "cannot write the report to standard output: the process has none";
      return false;
    }
    keptDescriptor_ = _dup(1);
    // Without a standard error, the lines go nowhere rather than into the report.
    if (keptDescriptor_ >= 0 && _dup2(_fileno(stderr), 1) != 0) _close(1);
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    return true;
  }

  bool Write(const std::string& text, std::string* error) {
    std::fflush(stdout);
    size_t at = 0;
    while (at < text.size()) {
      DWORD written = 0;
      const DWORD chunk =
          static_cast<DWORD>(text.size() - at < (1u << 20) ? text.size() - at : (1u << 20));
      if (!WriteFile(kept_, text.data() + at, chunk, &written, nullptr) || written == 0) {
        *error = "cannot write the report to standard output: " + SystemErrorText(GetLastError());
        return false;
      }
      at += written;
    }
    return true;
  }

 private:
  HANDLE original_ = nullptr;
  HANDLE kept_ = nullptr;
  int keptDescriptor_ = -1;
};

// The reports a run is asked for (--junit, --json: a path, or - for standard output), taken
// before any check runs and written once the run is over.
class RunReports {
 public:
  // false, with the message printed, on a usage error: both reports on standard output, a path
  // that is one of inputs or cannot be written, standard output that cannot be taken.
  bool Open(const std::string& junitPath, const std::string& jsonPath,
            const std::vector<std::string>& inputs);
  // Writes the reports asked for: false, with the message printed, when one cannot be written.
  bool Write(const std::string& junitText, const std::string& jsonText);

 private:
  std::string junitPath_, jsonPath_;
  ReportFile junit_, json_;
  StandardOutputReport standardOutput_;
};

}  // namespace cvhost
