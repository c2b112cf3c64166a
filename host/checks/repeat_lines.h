// The repeat lines of the validator's findings: the cvhost call command that makes a failing
// call or check again, with each word as the shells an author uses carry it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The words of a command line as a Windows program's C runtime splits it (the inverse of
// QuoteArgument, and of ShellWord's forms): blanks and tabs part words outside double quotes, a
// quote after an odd number of backslashes is a quote, each pair of backslashes before a quote
// is one.
std::vector<std::string> SplitCommandLine(const std::string& line);

// The command after "repeat with: " in a message, "" for none; and the message without it (and
// without the "; " before it).
std::string RepeatLineOf(const std::string& message);
std::string WithoutRepeatLine(const std::string& message);

// The message of a finding as a repeat must give it again: without its repeat line; with
// "with your " for "with the " (a repeat names the parameter it was given as the user's own);
// with the parameter's label, if given and found after "with ", as "with the call's parameter"
// (a repeat that takes the bytes from a file names them by their number among its own); and
// with every 8-digit hexadecimal number (an address, or a register's value, which depends on
// where the host placed what before: a repeat of fewer calls places the data elsewhere) as
// 0x????????; and for the fault of a thread that the plug-in started, without the words on what
// its access hit (which depend on how far the host had got meanwhile) and on the host condition
// of the call that started it (of several calls that started one, which faults first depends on
// timing).
std::string FindingText(const std::string& message, const std::string& label = std::string());

// Whether a repeat's result is the finding again: the same verdict, the same refusal of the
// host's version, and the same FindingText, each message with the label of its own parameter.
bool SameFinding(const CheckResult& found, const std::string& foundLabel, const CheckResult& again,
                 const std::string& againLabel);

// An argument as cmd.exe, PowerShell and a POSIX shell all carry it to a C program's argv, as
// it is or in double quotes; "" when no one form does that (a quote, $, `, %, !, a byte that is
// no printable ASCII character, two backslashes in a row or one at the end, more than 200
// characters, the empty text).
std::string ShellWord(const std::string& argument);

// An argument as a Windows command line carries it to a C program's argv: for cmd.exe.
std::string QuoteArgument(const std::string& argument);

}  // namespace cvhost
