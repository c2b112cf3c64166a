// The validator's results as JUnit XML, the form that CI systems read: one testcase a check,
// a failure element with the message for a failed one, a skipped element for a skipped one,
// and for one that warned, a passed testcase with the warning as a property and in its output.
#pragma once

#include <string>
#include <vector>

#include "validator.h"

namespace cvhost {

struct ReportedCheck {
  std::string name;
  CheckResult result;
  double seconds = 0;
};

// The document; texts in the system's ANSI code page become UTF-8, and bytes that XML cannot
// carry are written as \xNN.
std::string JUnitXml(const std::string& plugin, uint64_t seed,
                     const std::vector<ReportedCheck>& checks, double seconds);

}  // namespace cvhost
