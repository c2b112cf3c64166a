// validate's and fuzz's progress while they run, for someone who watches it on an interactive
// console: one line on standard error ("cvhost: 12 of 24 checks done, 5.3 s"), written over in
// place, erased before any other line is printed and at the end. Shown only when standard error is
// a console, so that it never goes into a file, a pipe or a report.
#pragma once

#include <cstddef>

namespace cvhost {

// What the line counts: validate's checks, or fuzz's runs (its inputs).
enum class ProgressOf { Checks, Runs };

// The run begins: total checks (or runs; 0 for a total not known), from now on.
void BeginProgress(size_t total, ProgressOf of = ProgressOf::Checks);
// For a count of runs: so many are done. The counts of checks that ShowProgress is then given
// (by the checks of each batch) only bring the time up to date.
void ShowRunsDone(size_t done);
// done checks have their verdict: the line shows it, and the time, at most every quarter of a
// second but at once when done changed.
void ShowProgress(size_t done);
// The same with the time as it is now, for the checks done as last shown.
void TickProgress();
// The line goes, so that what is printed next begins a line of its own.
void EraseProgress();

}  // namespace cvhost
