// The validator's results as files for machines: JUnit XML, the form that CI systems read (one
// testcase a check; a failure element for a broken rule, an error element for a check that
// could not finish, a skipped element for a skipped one, and for one that warned a passed
// testcase with the warning as a property and in its output; the run's exit code and its reason
// as properties of the suite), and JSON with everything the run knows. Both are the same
// whatever --jobs, but for the times.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "checks/check.h"

namespace cvhost {

// The parameter of a finding's call, as the run's list has it.
struct ReportedParameter {
  bool known = false;   // the finding names one of the run's list
  uint32_t number = 0;  // its place in the list of seed, from 1
  uint64_t seed = 0;
  std::string label;  // as the messages name it
  uint64_t size = 0;
  bool shown = false;  // bytes holds it whole (it has at most kShownParameterBytes)
  std::string bytes;
  std::string file;  // the file it came from (--param-file) or was saved to, "" for none
};
// The longest parameter whose bytes a report gives (in hexadecimal).
constexpr size_t kShownParameterBytes = 4096;

struct ReportedCheck {
  std::string name;
  std::string description;  // the registry's one line
  CheckResult result;
  double seconds = 0;
  int64_t calls = 0;   // the plug-in's calls in the check, its load and unload among them
  std::string repeat;  // the command that repeats its failure, if any
  // The check whose line the run printed this check's fault in full for; "" when its own did.
  std::string sameFaultAs;
  ReportedParameter parameter;  // of its finding's call
};

// The version of the JSON report's format: raised when a field changes its meaning or goes;
// a field added leaves it as it is.
constexpr int kJsonFormatVersion = 1;

// What a run was.
struct RunFacts {
  std::string plugin;
  uint64_t seed = 0;
  // The seeds each check runs with, the run's first: at the thorough level also its rounds'.
  std::vector<uint64_t> roundSeeds;
  // The plug-in's registered functions, in index order, for the findings' function names.
  std::vector<std::string> functionNames;
  std::string level;
  int hostVersion = 0;
  unsigned timeoutSeconds = 0;
  unsigned jobs = 0;
  bool strict = false;
  std::string started;  // ISO 8601, UTC
  std::string hostname;
  std::string version;  // cvhost's
  double seconds = 0;
  int exitCode = 0;                         // the run's, as cvhost exits with it
  std::string exitReason;                   // why, in words
  std::string command = "cvhost validate";  // the JUnit XML's name of its suites
  // What a run of cvhost fuzz tried: its inputs, their batches, the plug-in's calls, and for
  // each finding the run that found it and the file its input was saved to. Only a fuzz's
  // reports have it.
  struct Fuzz {
    bool present = false;
    uint64_t runs = 0;
    uint64_t batches = 0;
    int64_t calls = 0;
    std::vector<std::pair<uint64_t, std::string>> findings;
  } fuzz;
};

// The documents; texts in the system's ANSI code page become UTF-8 (in XML, bytes that XML
// cannot carry are written as \xNN; in JSON, as \u escapes).
std::string JUnitXml(const RunFacts& run, const std::vector<ReportedCheck>& checks);
std::string JsonReport(const RunFacts& run, const std::vector<ReportedCheck>& checks);

const char* VerdictName(Verdict verdict);  // "pass", "fail", "skip", "warn", "error"

// A time of the system's clock (UTC) as the reports give the run's start, in ISO 8601:
// "2024-05-06T07:08:09Z".
std::string Iso8601(const SYSTEMTIME& time);

}  // namespace cvhost
