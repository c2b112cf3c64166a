// validate's progress while it runs, for someone who watches it on an interactive console: one
// line on standard error ("cvhost: 12 of 24 checks done, 5.3 s"), written over in place, erased
// before any other line is printed and at the end. Shown only when standard error is a console,
// so that it never goes into a file, a pipe or a report.
#pragma once

#include <cstddef>

namespace cvhost {

// The run begins: total checks, from now on.
void BeginProgress(size_t total);
// done checks have their verdict: the line shows it, and the time, at most every quarter of a
// second but at once when done changed.
void ShowProgress(size_t done);
// The same with the time as it is now, for the checks done as last shown.
void TickProgress();
// The line goes, so that what is printed next begins a line of its own.
void EraseProgress();

}  // namespace cvhost
