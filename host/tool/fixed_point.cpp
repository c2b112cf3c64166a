#include "tool/fixed_point.h"

#include <cstdint>

namespace cvhost {

std::string FixedPoint(double value, unsigned decimals) {
  if (decimals > 9) decimals = 9;
  uint64_t scale = 1;
  for (unsigned i = 0; i < decimals; ++i) scale *= 10;
  const bool negative = value < 0;
  double magnitude = negative ? -value : value;
  // Digits by integer arithmetic, which no locale touches; 1e18 units fit in 64 bits.
  const double largest = 999999999999999999.0 / static_cast<double>(scale);
  if (!(magnitude == magnitude)) magnitude = 0;
  uint64_t units = magnitude >= largest
                       ? 999999999999999999ull / scale * scale + (scale - 1)
                       : static_cast<uint64_t>(magnitude * static_cast<double>(scale) + 0.5);
  // A value that rounds to zero has no sign.
  const bool sign = negative && units != 0;
  char text[32];
  char* end = text + sizeof text;
  char* at = end;
  for (unsigned i = 0; i < decimals; ++i) {
    *--at = static_cast<char>('0' + units % 10);
    units /= 10;
  }
  if (decimals > 0) *--at = '.';
  do {
    *--at = static_cast<char>('0' + units % 10);
    units /= 10;
  } while (units != 0);
  if (sign) *--at = '-';
  return std::string(at, end);
}

}  // namespace cvhost
