// cvhost validate: the checks of the registry run against any plug-in of the host, each in a
// process of its own (cvhost starting itself), so that a crash or a hang fails that check and
// the run goes on: the run's first line, its reports and its summary. The scheduling of the
// checks' processes is in check_scheduler.*, the gathering of their results in run_results.*,
// a check's process itself in check_process.*.
#pragma once

#include "checks/check.h"

namespace cvhost {

// Runs the checks that options select; answers the exit code (0, kExitChecksFailed, the load
// failure's code, or kExitRefused). Unknown check names are the caller's to refuse.
int Validate(const ValidateOptions& options);

}  // namespace cvhost
