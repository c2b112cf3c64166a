// The parameter of the call a check's process made last, and the count of its calls, where the
// process that runs the check can read them: the one record the checks write for the tool's
// side, besides their result.
#pragma once

#include <cstdint>

namespace cvhost {

// Its number in the run's list and the seed of the list (a thorough round's); and how many calls
// of the plug-in's functions the check has made since it loaded the plug-in, this one among
// them, for a repeat that needs every call before it.
struct ParameterMark {
  volatile uint32_t number;
  volatile uint32_t seedLow;
  volatile uint32_t seedHigh;
  volatile uint32_t callsSinceLoad;
};

}  // namespace cvhost
