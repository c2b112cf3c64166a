// A check's process: cvhost started again as "run-check" with the check and the run's options
// packed into its record; its side, which runs the check and writes the result there; and the
// parent's reading of how it ended, which trusts nothing the process wrote.
#pragma once

#include <cstdint>
#include <string>

#include "checks/check.h"
#include "emulation/fault_report.h"
#include "tool/child_process.h"

namespace cvhost {

// The request for a check's process: the check's name and the options it runs with.
std::string PackRequest(const std::string& check, const ValidateOptions& options);

// The child's side: runs the one check that the parent describes in the shared memory named
// sharedName and writes its result there.
int RunCheckInChild(const std::string& sharedName);

// What the check's process said, once it has ended, or was ended for how it ended.
CheckResult ResultOfChild(const ChildProcess& child, ChildProcess::Ending ending,
                          const ValidateOptions& options);
// The same from what its record held and the exit code its process ended with.
CheckResult ResultOfRecord(const ChildProcess::Report& report, DWORD exitCode,
                           ChildProcess::Ending ending, const ValidateOptions& options);

// A check's result from the report of a fault that ended its calls (without "cvhost: " and the
// line end): a broken rule fails the check, a crash of the plug-in's leaves it in error, and so
// does the host's own failure, which ends the run with kExitHostFailure unless a check failed.
CheckResult ResultOfFaultLine(const std::string& line, FaultKind kind);

// This process's peak working set, in bytes; 0 where the system does not say.
uint64_t PeakMemory();

}  // namespace cvhost
