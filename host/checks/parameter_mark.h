// The parameter of the call a check's process made last, where the process that runs the check
// can read it: the one record the checks write for the tool's side, besides their result.
#pragma once

#include <cstdint>

namespace cvhost {

// Its number in the run's list and the seed of the list (a thorough round's).
struct ParameterMark {
  volatile uint32_t number;
  volatile uint32_t seedLow;
  volatile uint32_t seedHigh;
};

}  // namespace cvhost
