// The Pause function's arithmetic and text handling, free of the platform so that it also
// builds natively, under sanitizers and a fuzzer.
#pragma once

#include <stdint.h>

constexpr uint32_t kMaxPauseMilliseconds = 2000;
// The parameter counts for at most this many characters.
constexpr uint32_t kMaxParameterChars = 10;
// Room for every 32-bit value as signed decimal text ("-2147483648") and its terminator.
constexpr uint32_t kPauseTextCapacity = 12;

// Reads a text as an unsigned 32-bit decimal number, as the C library's strtoul does with
// base 10: white space, one optional sign, digits; too large gives 4294967295, and "-" gives the
// negation modulo 2^32. No digit gives 0.
uint32_t ParseMilliseconds(const char* text);

// Writes value as signed decimal text with a terminator into out, which holds at least
// kPauseTextCapacity bytes; answers the text's length without the terminator.
uint32_t RenderSignedDecimal(int32_t value, char* out);

// The platform's millisecond tick counter and sleep, behind one seam so that tests can drive a
// counter that wraps.
struct PauseClock {
  uint32_t (*readTicks)();
  void (*sleep)(uint32_t milliseconds);
};

// Sleeps for the request when it is at most kMaxPauseMilliseconds and answers the ticks that
// passed, modulo 2^32; answers 0 at once, touching neither clock nor sleep, for any larger one.
uint32_t PauseMilliseconds(uint32_t requested, const PauseClock& clock);
