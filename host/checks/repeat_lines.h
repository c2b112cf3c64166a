// The repeat lines of the validator's findings: the cvhost call command that makes a failing
// call or check again, with each word as the shells an author uses carry it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checks/check.h"
#include "checks/parameters.h"

namespace cvhost {

// The most bytes a repeat line carries in hexadecimal (--param-hex), two digits each.
constexpr size_t kMostHexBytes = 100;

// The command line that makes the check's calls of one function with one parameter again:
// "cvhost call --check NAME --seed S [--level L] PLUGIN FUNCTION TEXT", the parameter as a text
// where a command line carries it, else as the file it was read from, else for one of the
// user's in hexadecimal (--param-hex) up to kMostHexBytes, else as the file it was saved to,
// else by its number in the run's list. With calls, the call made so many times in a row.
std::string RepeatCommand(const ValidateOptions& options, const std::string& function,
                          const Parameter& parameter, uint32_t calls = 0);
// The command line that makes the check's calls of one function with the smallest parameter
// found to fail as one of the run did: as RepeatCommand, the parameter as its text where a
// command line carries it as it is, else in hexadecimal (--param-hex) up to kMostHexBytes, else
// as savedFile, the file it was saved to ("" for none); "" when none of these carries it.
std::string SmallestRepeatCommand(const ValidateOptions& options, const std::string& function,
                                  const std::string& bytes, const std::string& savedFile,
                                  uint32_t calls);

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

// What of a finding stays the same when a smaller parameter fails the same way: its FindingText
// with what measures the parameter masked, every word and every place kept. Each hexadecimal
// number becomes 0x# (an address, a byte's value, a register's, the offset into a system
// routine, which moves with the data it works on) but an offset into an image ("in the
// plug-in's image at offset 0x10a8", "called from the plug-in at offset 0x100a of its image"),
// where the plug-in's instruction lies; each decimal number becomes
// # (a size, a count, an offset into the parameter) but a handle's (#1), a function's, an
// export's ordinal, a byte of the call block ("byte 30 of the call block") and a code the host
// fails resizes with, which name what was hit and the host's condition; a number that is part of
// a word ("x87", "kernel32") stays.
std::string FailureShape(const std::string& message, const std::string& label = std::string());

// Whether a call with a smaller parameter (labelled againLabel in its message) fails the same way
// as the finding did: the same verdict, the same refusal of the host's version, and the same
// FailureShape. For a fault, that is the same kind of fault (the same words: an access to what
// the host guards, or an exception of the plug-in's own, and what it hit), by the same
// instruction, in the same call under the same host condition; for a rule that a call broke, the
// same rule, in the same words.
bool SameFailure(const CheckResult& found, const std::string& foundLabel, const CheckResult& again,
                 const std::string& againLabel);

// An argument as cmd.exe, PowerShell and a POSIX shell all carry it to a C program's argv, as
// it is or in double quotes; "" when no one form does that (a quote, $, `, %, !, a byte that is
// no printable ASCII character, two backslashes in a row or one at the end, more than 200
// characters, the empty text).
std::string ShellWord(const std::string& argument);

// An argument as a Windows command line carries it to a C program's argv: for cmd.exe.
std::string QuoteArgument(const std::string& argument);

}  // namespace cvhost
