// The numbers cvhost writes with decimals: the digits and the full stop of printf's "%.Nf" in
// the C locale, by integer arithmetic, so that no locale can put a comma in their place (which
// the hostile plug-in that sets one shows, in CvhostReports).
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tool/fixed_point.h"

namespace {

struct Case {
  double value;
  unsigned decimals;
  const char* expected;
};

TEST(FixedPointTest, WritesTheDigitsWithAFullStop) {
  const Case cases[] = {
      {0.0, 3, "0.000"},
      {0.0, 0, "0"},
      {0.544, 3, "0.544"},
      {3.0, 1, "3.0"},
      {12.34, 1, "12.3"},
      {12.36, 1, "12.4"},
      {0.0004, 3, "0.000"},
      {0.0006, 3, "0.001"},
      {0.99996, 4, "1.0000"},
      {9.96, 1, "10.0"},
      {1234567.5, 0, "1234568"},
      {86400.125, 3, "86400.125"},
      {-1.5, 1, "-1.5"},
      {-0.01, 1, "0.0"},
      {1.5, 9, "1.500000000"},
      // More than 9 decimals are 9.
      {2.0, 12, "2.000000000"},
      // Beyond 18 digits, and no number at all.
      {1e30, 3, "999999999999999.999"},
      {-1e30, 1, "-99999999999999999.9"},
      {std::numeric_limits<double>::infinity(), 1, "99999999999999999.9"},
      {std::numeric_limits<double>::quiet_NaN(), 3, "0.000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cvhost::FixedPoint(c.value, c.decimals), c.expected)
        << "the value " << c.value << " with " << c.decimals << " decimals";
  }
}

}  // namespace
