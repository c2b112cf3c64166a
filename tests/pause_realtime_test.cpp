// "Kvrt-Pause" against the system's clock. Runs alone (RUN_SERIAL), but the rest of the machine
// may be as busy as it likes, so these cases claim only what holds under any load:
// - the tick counter never runs backwards, so the ticks the plug-in measured lie within the
//   ticks the test reads itself right before and right after the call (on a busy machine the
//   counter may lag the wall clock by far more than its step, so the answer has no lower
//   bound but zero);
// - a sleep never ends before its time, so the call lasts at least the request on the wall
//   clock;
// - a sleeping thread uses the processor for a small part of the pause; a spinning one, even
//   when it shares a core with two others, for a third of it or more.
// The exact answer for a given clock, and the calls the plug-in makes, are pause_test's.
#include <gtest/gtest.h>

#include <string>

#include "emulation/emulated_host.h"
#include "test_support.h"

using cvhost::HostEvent;
using cvhost::Routine;

namespace {

// Windows' timer may end a sleep up to this much before the wall clock says; Wine's never has
// (Sleep(1) to Sleep(17), 50 times each: never less than the request).
constexpr double kEarlyWakeMs = 0.5;

struct Reading {
  TimedCall call;
  uint32_t ticksAround;  // GetTickCount after the call minus before it
  bool answerIsNumber;
  uint32_t answer;
};

class PauseRealTimeTest : public LoadedPluginTest {
 protected:
  Reading Pause(const std::string& parameterText) {
    Reading r;
    const DWORD before = GetTickCount();
    r.call = TimedPause(host_, parameterText);
    r.ticksAround = GetTickCount() - before;
    const std::string& a = r.call.answer;
    r.answerIsNumber =
        !a.empty() && a.size() <= 10 && a.find_first_not_of("0123456789") == std::string::npos;
    r.answer = r.answerIsNumber ? static_cast<uint32_t>(std::stoul(a)) : 0;
    return r;
  }
};

TEST_F(PauseRealTimeTest, AnswersTheTicksThatPassedAndSleepsAtLeastTheRequest) {
  for (uint32_t request : {0u, 1u, 10u, 50u, 250u, 2000u}) {
    const Reading r = Pause(std::to_string(request));
    const std::string what = "request " + std::to_string(request);
    if (!r.answerIsNumber) {
      ADD_FAILURE() << what << ": expected a decimal answer, got \"" << Printable(r.call.answer)
                    << "\"";
      continue;
    }
    EXPECT_LE(r.answer, r.ticksAround)
        << what << ": expected at most the " << r.ticksAround
        << " ticks that the test read around the call, got " << r.answer;
    EXPECT_GE(r.call.wallMs, request - kEarlyWakeMs)
        << what << ": expected the call to last at least the request, it lasted " << r.call.wallMs
        << " ms";
  }
}

// With the host watching the clock (still the system's), the two readings the plug-in takes are
// seen: the answer is exactly their difference, and both lie within the test's own readings.
TEST_F(PauseRealTimeTest, AnswersTheDifferenceOfItsOwnTwoReadings) {
  ASSERT_TRUE(host_.SetClock(cvhost::ClockMode::Watched));
  for (uint32_t request : {0u, 10u, 250u}) {
    const std::string what = "request " + std::to_string(request);
    const DWORD before = GetTickCount();
    host_.ClearLog();
    const TimedCall call = TimedPause(host_, std::to_string(request));
    const DWORD after = GetTickCount();
    std::vector<uint32_t> readings;
    std::vector<uint32_t> sleeps;
    for (const HostEvent& event : host_.Log()) {
      if (event.routine == Routine::ReadTicks) readings.push_back(event.answer);
      if (event.routine == Routine::Sleep) sleeps.push_back(event.argument);
    }
    ASSERT_EQ(readings.size(), 2u)
        << what << ": the plug-in's tick readings: " << Trace(host_.Log());
    EXPECT_EQ(sleeps, std::vector<uint32_t>{request}) << what << ": " << Trace(host_.Log());
    EXPECT_EQ(call.answer, std::to_string(readings[1] - readings[0]))
        << what << ": expected the difference of the readings " << readings[0] << " and "
        << readings[1];
    EXPECT_TRUE(readings[0] - before <= after - before && readings[1] - before <= after - before)
        << what << ": the plug-in read " << readings[0] << " and " << readings[1]
        << ", outside the test's own readings " << before << " and " << after;
  }
}

TEST_F(PauseRealTimeTest, SleepsWithoutSpinning) {
  const Reading r = Pause("250");
  EXPECT_LT(r.call.cpuMs, r.call.wallMs / 4)
      << "expected the thread to use the processor for less than a quarter of the " << r.call.wallMs
      << " ms the pause lasted, it used " << r.call.cpuMs << " ms";
  EXPECT_GE(r.call.wallMs, 250 - kEarlyWakeMs) << "the pause ended early";
}

TEST_F(PauseRealTimeTest, RefusedRequestsAreNotSlept) {
  for (const char* parameter : {"2001", "-5", "4294967295", "9999999999"}) {
    const Reading r = Pause(parameter);
    EXPECT_EQ(r.call.answer, "0") << "parameter " << parameter;
    // Half the shortest refused pause: even a busy machine returns a call that sleeps not at all
    // long before one that slept 2001 ms.
    EXPECT_LT(r.call.wallMs, 1000.0) << "parameter " << parameter << ": the call slept";
  }
}

}  // namespace
