// The parameters every function is called with: generated from the run's seed and level, then
// the author's own; and the seeds of each call and of the thorough level's rounds, derived from
// the run's, so that one call or one round can be made again alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checks/check.h"
#include "checks/parameter_mark.h"

namespace cvhost {

// Longer parameters are named by what they hold rather than shown.
constexpr size_t kShownBytes = 40;

struct Parameter {
  std::string bytes;
  std::string label;    // how a message names it: "\"250\" (3 bytes)", "every byte 0x00 to 0xFF"
  uint32_t number = 0;  // its place in the run's list, from 1
  bool own = false;     // the user's (--param, --param-file), not generated
  std::string file;     // for one of --param-file: the file
  uint64_t hash = 0;    // of the bytes, for the seeds of its calls (CallSeed)
};

// Empty; digits; numbers (every whole number from -1 to 100, the edges of 8, 16, 32 and 64
// bits with and without a sign, and the forms a number takes in text: leading zeros, signs,
// blanks, a decimal point, an exponent); text; each byte value alone; every byte value in one;
// long ones up to 64 KiB; random ones from the seed; then the author's own. The quick level
// takes a few of each kind, the thorough one many more random ones. The same seed and level
// give the same list; --parameter takes one of it.
std::vector<Parameter> ValidationParameters(const ValidateOptions& options);

// How many parameters the run of these options has before --parameter takes one.
size_t ParameterCount(ValidateOptions options);

// A parameter that a check adds of its own, outside the run's list (its number is 0), named
// by its bytes as a generated one is.
Parameter CheckParameter(const std::string& bytes);

// A nonzero 16-bit code other than -108, from the seed.
int16_t RandomFailureCode(uint64_t seed);

// The seed of everything random about one call (the block's noise, a code the host fails with):
// from the run's seed, the function and the parameter's bytes alone, so that a repeat of that
// one call is the same call.
uint64_t CallSeed(uint64_t seed, uint32_t index, const Parameter& parameter);

// The seeds of the thorough level's rounds: the run's own first, then ones derived from it.
constexpr unsigned kThoroughRounds = 3;
uint64_t RoundSeed(uint64_t seed, unsigned round);

// Where a failing parameter is saved for the repeat line: DIR\CHECK-SEED-NUMBER.bin.
std::string SavedParameterPath(const ValidateOptions& options, const std::string& check,
                               uint32_t number);
// Where the smallest parameter that fails as that one did is saved: DIR\CHECK-SEED-NUMBER-
// smallest.bin.
std::string SmallestParameterPath(const ValidateOptions& options, const std::string& check,
                                  uint32_t number);

// The smallest parameter found to fail as a parameter of the run did, named by its bytes as a
// generated one is ("the parameter \"12\" (2 bytes)"), or when it is long as "the smallest
// parameter (N bytes)".
Parameter SmallestParameter(const std::string& bytes);

// Where each call's parameter is marked before the call is made (MarkParameter), for a check's
// parent to save the one that failed; null for nowhere.
void SetParameterMark(ParameterMark* mark);
void MarkParameter(const Parameter& parameter, uint64_t seed);
// The check has loaded the plug-in anew: its calls count from here.
void MarkPluginLoaded();

}  // namespace cvhost
