// "Kvrt-Pause" against the system's clock: the answer is the time that passed, within one tick
// period of the wall time, and the thread sleeps rather than spins. Runs alone (RUN_SERIAL):
// other Wine processes busy on the same server delay its tick counter.
#include <gtest/gtest.h>

#include <string>

#include "emulated_host.h"
#include "test_support.h"

namespace {

// Wine's tick counter moves in steps of about 16 ms and lags the wall clock by up to a step;
// Windows' default timer period is 15.6 ms. The extra millisecond covers the answer's
// truncation to whole ticks.
constexpr double kTickPeriodMs = 17.0;

class PauseRealTimeTest : public LoadedPluginTest {
 protected:
  TimedCall TimedPause(const std::string& parameterText) {
    return ::TimedPause(host_, parameterText);
  }
};

TEST_F(PauseRealTimeTest, AnswersTheMeasuredTime) {
  for (uint32_t request : {0u, 1u, 10u, 50u, 250u, 2000u}) {
    SCOPED_TRACE(testing::Message() << "request " << request);
    const TimedCall m = TimedPause(std::to_string(request));
    ASSERT_FALSE(m.answer.empty());
    const double answer = std::stod(m.answer);
    EXPECT_GE(m.wallMs, request - kTickPeriodMs) << "returned long before the request";
    EXPECT_LE(answer, m.wallMs + kTickPeriodMs);
    EXPECT_GE(answer, m.wallMs - kTickPeriodMs);
    EXPECT_LT(m.wallMs - request, 20.0) << "overshoot";
  }
}

TEST_F(PauseRealTimeTest, SleepsWithoutSpinning) {
  const TimedCall m = TimedPause("250");
  EXPECT_LT(m.cpuMs, 5.0) << "thread CPU time during a 250 ms pause";
  EXPECT_GE(m.wallMs, 250 - kTickPeriodMs);
  EXPECT_LT(m.wallMs - 250, 20.0) << "overshoot";
}

TEST_F(PauseRealTimeTest, RefusedRequestsReturnAtOnce) {
  for (const char* parameter : {"2001", "-5", "4294967295", "9999999999"}) {
    SCOPED_TRACE(parameter);
    const TimedCall m = TimedPause(parameter);
    EXPECT_EQ(m.answer, "0");
    EXPECT_LT(m.wallMs, 5.0);
  }
}

}  // namespace
