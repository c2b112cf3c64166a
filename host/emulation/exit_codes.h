// The exit codes of cvhost, every command's: one list, which the usage text and the manual
// repeat.
#pragma once

namespace cvhost {

constexpr int kExitOk = 0;
// The command line is wrong; also a file named on it that cannot be read or written.
constexpr int kExitUsage = 2;
constexpr int kExitCannotLoad = 3;
constexpr int kExitNoEntry = 4;
constexpr int kExitUnknownFunction = 5;
constexpr int kExitRefused = 6;
// The plug-in faulted: touched memory it must not, passed a bad handle, broke the calling
// convention, ended the process or did not return in time.
constexpr int kExitPluginFault = 7;
// validate: a check failed (or, with --strict, warned).
constexpr int kExitChecksFailed = 8;
// cvhost itself could not go on (out of memory, a bound of its own reached): not the
// plug-in's fault.
constexpr int kExitHostFailure = 9;

}  // namespace cvhost
