// The Pause parameter texts that matter and the 32-bit request each one reads as. Shared by
// the test of the real plug-in under Wine and the native test of the text routines under
// sanitizers. A request above 2000 is not slept and answers "0".
#pragma once

#include <cstdint>
#include <string>

struct PauseCase {
  std::string parameter;  // the parameter handle's exact bytes
  uint32_t request;       // what its first ten characters read as
};

inline const PauseCase kPauseCases[] = {
    {"250", 250},
    {"", 0},
    {"abc", 0},
    {" 250", 250},
    {"+5", 5},
    {"-5", 4294967291u},
    {"- 5", 0},
    {"+-5", 0},  // only one sign is taken
    {"-0", 0},
    {"-", 0},
    {"   ", 0},
    {"0", 0},
    {"2000", 2000},
    {"2001", 2001},
    {"0000002000", 2000},
    {"4294967295", 4294967295u},
    {"4294967296", 4294967295u},  // too large: clamped
    {"9999999999", 4294967295u},
    {"-999999999", 3294967297u},
    {"12345678901", 1234567890},  // the eleventh character does not count
    {"00000000250", 25},
    {"         7", 7},
    {"          7", 0},  // the digit is the eleventh character
    {"250ms", 250},
    {"2.5", 2},
    {"0x10", 0},
    {"\t\n7", 7},
    {"\v\f\r 12", 12},
    {"\2405", 0},                     // 0xA0 (octal 240) is not white space
    {std::string("25\0000", 4), 25},  // a zero byte ends the text
    {std::string("\000250", 4), 0},
};
