// The validator's checks, a group to a file: check_file.cpp (the file and its entry point),
// check_registration.cpp (the strings a host lists), check_init.cpp (the reply to CallInit),
// check_calls.cpp (every registered function under every host condition) and
// check_unknown_calls.cpp (indices and call kinds the plug-in must ignore).
#pragma once

#include <vector>

#include "validator.h"

namespace cvhost {

std::vector<Check> FileChecks();
std::vector<Check> RegistrationChecks();
std::vector<Check> InitChecks();
std::vector<Check> CallChecks();
std::vector<Check> UnknownCallChecks();

}  // namespace cvhost
