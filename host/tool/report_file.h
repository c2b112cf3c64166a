// A file that cvhost writes a report into (the JUnit XML): never one of the files it reads, found
// writable before any check runs, its earlier content gone from the moment the run starts, and
// the new one written beside it under another name (a new file, never one that is there
// already) and put in its place only once whole, so that no killed or broken run leaves a
// report that looks like one of its own.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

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

}  // namespace cvhost
