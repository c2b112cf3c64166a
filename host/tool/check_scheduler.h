// The scheduling of a validate run's checks: what needs no process of its own is settled at once
// (a skip after a fatal failure, a check that only reads the file, every check with
// --in-process); the checks that decide whether the others can run at all come first, one at a
// time; the others then run in processes of their own, up to --jobs at once, each call of the
// plug-in held to the run's limit. A check that finds something keeps its place until the
// processes that prove its repeat line (repeat_proof.h) have run, one after another, each held
// to the same limit and counted among the --jobs, and for a finding of the call alone those of
// the search for a smaller parameter that fails the same way (parameter_shrink.h) too.
#pragma once

#include <string>
#include <vector>

#include "checks/check.h"
#include "tool/run_results.h"

namespace cvhost {

// Runs every check of results and settles each there; inputs are the files the run reads, which
// a saved parameter must not replace.
void RunChecks(const ValidateOptions& options, const std::vector<std::string>& inputs,
               RunResults& results);

// The end of an --in-process run that a report (a fault of the plug-in's, the host's failure)
// has ended: the check under way settled with it, its failing parameter saved where the report's
// repeat line names it, and every check after it skipped; with no check under way (a thread of
// the plug-in's that faulted after the last check), the last check that ran settled again.
void EndInProcessChecks(const ValidateOptions& options, const std::vector<std::string>& inputs,
                        RunResults& results, const CheckResult& report);

}  // namespace cvhost
