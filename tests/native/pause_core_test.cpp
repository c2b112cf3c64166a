// The Pause function's text routines and bounded sleep, natively under sanitizers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "pause_cases.h"
#include "pause_core.h"
#include "pause_model.h"

namespace {

// The plug-in's view: at most the first ten bytes, always terminated.
uint32_t ParseFirstTen(const std::string& parameter) {
  char text[kPauseTextCapacity] = {};
  // The zeroed array supplies the terminator, and memcpy carries embedded zero bytes over as they
  // are. "12345678901" arrives as "1234567890", losing its eleventh character.
  std::memcpy(text, parameter.data(), parameter.size() < 10 ? parameter.size() : 10);
  return ParseMilliseconds(text);
}

TEST(PauseText, ReadsEveryCaseOfTheTable) {
  for (const PauseCase& c : kPauseCases) {
    EXPECT_EQ(ParseFirstTen(c.parameter), c.request) << "\"" << c.parameter << "\"";
    // The model gets the same ten bytes as the routine, so a failure shows which of the two
    // disagrees with the table.
    char text[kPauseTextCapacity] = {};
    std::memcpy(text, c.parameter.data(), c.parameter.size() < 10 ? c.parameter.size() : 10);
    EXPECT_EQ(ModelParseMilliseconds(text), c.request) << "model, \"" << c.parameter << "\"";
  }
}

TEST(PauseText, RendersLikePrintfIntoTwelveBytes) {
  // INT32_MIN is the longest rendering: "-2147483648" takes eleven characters and a terminator.
  // Its magnitude does not fit an int32_t, so negating it in that type would overflow.
  const int32_t values[] = {0,           1,          -1,         9,          10,
                            -10,         2000,       123456789,  2147483647, INT32_MIN,
                            -2147483647, 1000000000, -1000000000};
  for (int32_t value : values) {
    // Exactly the capacity on the heap, so that ASan sees any byte written past it.
    auto out = std::make_unique<char[]>(kPauseTextCapacity);
    const uint32_t length = RenderSignedDecimal(value, out.get());
    char expected[32];
    std::snprintf(expected, sizeof expected, "%d", value);
    EXPECT_STREQ(out.get(), expected);
    // The returned length leaves out the terminator.
    EXPECT_EQ(length, std::strlen(expected));
  }
}

// The state is static because the clock's two functions are called without an object, so each case
// must reset all three fields before it pauses.
struct FakeClock {
  static uint32_t ticks;
  static std::vector<uint32_t> sleeps;
  static int reads;
  static uint32_t Read() { return ++reads, ticks; }
  static void Sleep(uint32_t ms) { sleeps.push_back(ms), ticks += ms; }
};
uint32_t FakeClock::ticks = 0;
std::vector<uint32_t> FakeClock::sleeps;
int FakeClock::reads = 0;
const PauseClock kFakeClock = {FakeClock::Read, FakeClock::Sleep};

TEST(PauseMilliseconds, SleepsOnlyUpToTheCeiling) {
  struct Case {
    uint32_t request;
    uint32_t startTicks;
    bool slept;
  };
  // The last two cases wrap the counter: from 0xFFFFFFFF a sleep of 2000 leaves it at 1999, and
  // the unsigned difference is still 2000. 4294967291 is what "-5" reads as.
  const Case cases[] = {{0, 5, true},
                        {1, 5, true},
                        {2000, 5, true},
                        {2001, 5, false},
                        {UINT32_MAX, 5, false},
                        {4294967291u, 5, false},
                        {2000, 0xFFFFFFFFu, true},
                        {300, 0xFFFFFF00u, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "request " << c.request << ", start " << c.startTicks);
    FakeClock::ticks = c.startTicks;
    FakeClock::sleeps.clear();
    FakeClock::reads = 0;
    const uint32_t measured = PauseMilliseconds(c.request, kFakeClock);
    // A pause of zero and a refused request both return 0. The clock readings and the recorded
    // sleeps tell them apart: two readings and a sleep of 0, against none at all.
    EXPECT_EQ(measured, c.slept ? c.request : 0);
    EXPECT_EQ(FakeClock::reads, c.slept ? 2 : 0);
    EXPECT_EQ(FakeClock::sleeps,
              c.slept ? std::vector<uint32_t>{c.request} : std::vector<uint32_t>{});
  }
}

}  // namespace
