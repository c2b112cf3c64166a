// Numbers with decimals as cvhost writes them, in its lines and reports: always with a full stop,
// whatever the C runtime's locale says. The locale is the whole process's, one C runtime for
// cvhost and the plug-in, and a plug-in may change it; cvhost's own output must not follow.
#pragma once

#include <string>

namespace cvhost {

// value with decimals digits after the full stop (at most 9), rounded half away from zero:
// "0.544", "12.0", "-1.5". A value that needs more than 18 digits comes out as 18 nines (with
// the full stop among them), one that is no number as 0.
std::string FixedPoint(double value, unsigned decimals);

}  // namespace cvhost
