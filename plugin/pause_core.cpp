/*
 * Turns a parameter text into a count of milliseconds, waits that long on the clock it is given,
 * and turns a measured time back into text; the functions share no state.
 */
#include "pause_core.h"

static bool IsParseSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

uint32_t ParseMilliseconds(const char* text) {
  const char* p = text;
  while (IsParseSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint32_t value = 0;
  bool overflow = false;
  bool anyDigit = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    anyDigit = true;
    const uint32_t digit = static_cast<uint32_t>(*p - '0');
    // Tested before the multiplication, which would wrap unnoticed: for 4294967296 the last digit
    // is 6, and 429496729 exceeds (4294967295 - 6) / 10 = 429496728.
    if (value > (UINT32_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (!anyDigit) return 0;
  // Overflow comes before the sign, so "-99999999999" also gives 4294967295.
  if (overflow) return UINT32_MAX;
  return negative ? 0u - value : value;
}

uint32_t RenderSignedDecimal(int32_t value, char* out) {
  // The magnitude in unsigned arithmetic, so that -2147483648 needs no special case.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  char digits[10];
  uint32_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  uint32_t length = 0;
  if (value < 0) out[length++] = '-';
  while (count != 0) out[length++] = digits[--count];
  out[length] = '\0';
  return length;
}

uint32_t PauseMilliseconds(uint32_t requested, const PauseClock& clock) {
  // This also turns away "-1", which ParseMilliseconds reads as 4294967295.
  if (requested > kMaxPauseMilliseconds) return 0;
  const uint32_t start = clock.readTicks();
  clock.sleep(requested);
  // Unsigned subtraction gives the true elapsed time even when the counter wraps meanwhile.
  return clock.readTicks() - start;
}
