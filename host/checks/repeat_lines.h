// The repeat lines of the validator's findings: the cvhost call command that makes a failing
// call or check again, with each word as the shells an author uses carry it.
#pragma once

#include <cstdint>
#include <string>

#include "checks/check.h"
#include "checks/parameters.h"

namespace cvhost {

// The command line that makes the check's calls of one function with one parameter again:
// "cvhost call --check NAME --seed S [--level L] PLUGIN FUNCTION TEXT", the parameter as a text
// where a command line carries it, else as the file it was read from or saved to, else by its
// number in the run's list. With calls, the call made so many times in a row.
std::string RepeatCommand(const ValidateOptions& options, const std::string& function,
                          const Parameter& parameter, uint32_t calls = 0);
// The command line that runs the whole check again (with its --calls), for a failure of no one
// call; narrowed to the one function that options name, if they name one.
std::string RepeatCheckCommand(const ValidateOptions& options, const std::string& check);

// An argument as cmd.exe, PowerShell and a POSIX shell all carry it to a C program's argv, as
// it is or in double quotes; "" when no one form does that (a quote, $, `, %, !, a byte that is
// no printable ASCII character, two backslashes in a row or one at the end, more than 200
// characters, the empty text).
std::string ShellWord(const std::string& argument);

// An argument as a Windows command line carries it to a C program's argv: for cmd.exe.
std::string QuoteArgument(const std::string& argument);

}  // namespace cvhost
