// The registry of cvhost validate's checks: every check in the order a run takes them, gathered
// from their groups, a group to a file: check_file.cpp (the file and its entry point),
// check_registration.cpp (the strings a host lists), check_init.cpp (the reply to CallInit),
// check_calls.cpp (every registered function under every host condition) and
// check_unknown_calls.cpp (indices and call kinds the plug-in must ignore) and
// check_process_state.cpp (the process the plug-in shares with the host). What --list prints,
// what --only and --skip select and what a check's process runs all come from here.
#pragma once

#include <string>
#include <vector>

#include "checks/check.h"

namespace cvhost {

std::vector<Check> FileChecks();
std::vector<Check> RegistrationChecks();
std::vector<Check> InitChecks();
std::vector<Check> CallChecks();
std::vector<Check> UnknownCallChecks();
std::vector<Check> ProcessStateChecks();

// What keeps the checks that run the plug-in's code from loading it, read from the file as data
// before any of them runs: a file that the host cannot load (ending the run with
// kExitCannotLoad) or one without the entry point (kExitNoEntry), failed in the words of the
// check's own load; else a pass. A run without file-format and entry-point (call --check,
// --only) so ends as one with them does, and a file that has no entry point runs no code.
CheckResult UnusableFile(const ValidateOptions& options);

// Every check, in the order a run takes them.
const std::vector<Check>& Checks();

// Prints one line for every check of the level, its name and what it checks; with details,
// each check's name, its text and what it calls, as the manual has them.
void ListChecks(bool details, Level level = Level::Thorough);

// The checks that --only, --skip and --level select, in the registry's order.
std::vector<const Check*> SelectedChecks(const ValidateOptions& options);

// The check of this name (exactly), or null.
const Check* FindCheck(const std::string& name);

// Whether the name is one of the patterns' (a name, or * for any characters and ? for one; in
// either case of letters).
bool MatchesAny(const std::vector<std::string>& patterns, const char* name);

// Runs the check in this process: at the thorough level, unless the parameters are narrowed to
// one, once for each of the rounds' seeds, until one fails.
CheckResult RunCheck(const Check& check, ValidateOptions options);

}  // namespace cvhost
