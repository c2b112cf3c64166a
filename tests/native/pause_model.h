// A plain reading of a Pause parameter, written for clarity rather than speed: the reference
// the fast routine is checked against.
#pragma once

#include <cstdint>

inline uint32_t ModelParseMilliseconds(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint64_t value = 0;
  bool anyDigit = false;
  while (*p >= '0' && *p <= '9') {
    anyDigit = true;
    value = value * 10 + static_cast<uint64_t>(*p++ - '0');
    if (value > UINT32_MAX) value = UINT32_MAX + uint64_t{1};  // remember "too large"
  }
  if (!anyDigit) return 0;
  if (value > UINT32_MAX) return UINT32_MAX;
  const uint32_t v = static_cast<uint32_t>(value);
  return negative ? static_cast<uint32_t>((uint64_t{1} << 32) - v) : v;
}
