// "Kvrt-Pause" through the emulated host. With the fake clock the plug-in's Sleep returns at
// once and its tick counter advances by exactly the time slept, so conversion, dispatch and the
// order of host calls are checked exactly. pause_realtime_test runs against the real clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "emulation/emulated_host.h"
#include "pause_cases.h"
#include "test_support.h"

using cvhost::ClockMode;
using cvhost::EmulatedHost;
using cvhost::HostEvent;
using cvhost::HostHandle;
using cvhost::Routine;

namespace {

constexpr uint32_t kPauseIndex = 1;

class PauseTest : public LoadedPluginTest {
 protected:
  // Calls the Pause function with a parameter holding exactly these bytes.
  std::string Pause(const std::string& parameterBytes, HostHandle* resultOut = nullptr,
                    HostHandle* parameterOut = nullptr) {
    // The handles of the call before go first, as a host lets them go: the host checks the
    // guard pages of every handle it holds after each call.
    host_.ReleaseHandles();
    HostHandle parameter = host_.NewHandle(parameterBytes);
    HostHandle result = host_.NewHandle("");
    host_.ClearLog();
    host_.CallExternal(kPauseIndex, parameter, result);
    EXPECT_EQ(host_.Contents(parameter), parameterBytes)
        << "parameter \"" << Printable(parameterBytes) << "\": the parameter was changed";
    if (resultOut != nullptr) *resultOut = result;
    if (parameterOut != nullptr) *parameterOut = parameter;
    return host_.Contents(result);
  }

  // The host calls the pause must make: the parameter's size once, the tick counter around
  // one sleep of the request (or none of these), then the answer's resize and its check.
  // Compared as one text, so a difference shows both traces once.
  void ExpectTrace(const std::string& what, const std::vector<HostEvent>& expected) {
    EXPECT_EQ(Trace(host_.Log()), Trace(expected)) << what << ": the calls the plug-in made";
  }

  // Every case of the shared table against the fake clock, the host moving the data as told.
  void RunCaseTable(const char* moves, bool moveOnResize, bool moveOnSizeQuery) {
    ASSERT_TRUE(host_.SetClock(ClockMode::Fake, 1000000));
    host_.SetMoveOnResize(moveOnResize);
    host_.SetMoveOnSizeQuery(moveOnSizeQuery);
    for (const PauseCase& c : kPauseCases) {
      const std::string what = "parameter \"" + Printable(c.parameter) + "\" (" +
                               std::to_string(c.parameter.size()) + " bytes), " + moves;
      const bool slept = c.request <= 2000;
      const uint32_t ticks = host_.FakeTicks();
      HostHandle parameter, result;
      const std::string answer = Pause(c.parameter, &result, &parameter);
      const std::string want = std::to_string(slept ? c.request : 0);
      EXPECT_EQ(answer, want) << what << ": the answer";
      std::vector<HostEvent> expected = {{Routine::HandleSize, host_.Number(parameter), 0,
                                          static_cast<uint32_t>(c.parameter.size()),
                                          moveOnSizeQuery}};
      if (slept) {
        expected.push_back({Routine::ReadTicks, 0, 0, ticks});
        expected.push_back({Routine::Sleep, 0, c.request, 0});
        expected.push_back({Routine::ReadTicks, 0, 0, ticks + c.request});
      }
      // The result handle starts empty, so its resize always places the data anew.
      expected.push_back({Routine::ResizeHandle, host_.Number(result),
                          static_cast<uint32_t>(want.size()), 0, true});
      expected.push_back({Routine::MemoryError, 0, 0, 0});
      ExpectTrace(what, expected);
    }
  }
};

TEST_F(PauseTest, ReadsTheRequestFromAtMostTenCharacters) {
  RunCaseTable("no moves", false, false);
  RunCaseTable("data moved on every resize", true, false);
}

// Any host routine may move a handle's data: a plug-in that takes the parameter's data pointer
// before it asks the size reads the old place, which the host has made inaccessible.
TEST_F(PauseTest, ReadsTheParameterOnlyAfterAskingItsSize) {
  RunCaseTable("data moved when its size is asked", false, true);
}

// The plug-in reads at most ten bytes and none past the parameter's size, whatever that size
// says; every handle's data ends against an inaccessible page, so an overread faults.
TEST_F(PauseTest, NeverReadsPastTheParameter) {
  ASSERT_TRUE(host_.SetClock(ClockMode::Fake, 0));
  struct Case {
    std::string bytes;
    uint32_t reportedSize;
    const char* answer;
  };
  const Case cases[] = {
      {"250", 3, "250"},
      {"1234567890", 11, "0"},  // ten readable bytes, the host claims eleven
      {"0000000025", 4000000000u, "25"},
      {"", 0, "0"},
      {"7", 1, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.bytes << "\", reported size " << c.reportedSize);
    HostHandle parameter = host_.NewHandle(c.bytes);
    host_.OverstateSize(parameter, c.reportedSize);
    HostHandle result = host_.NewHandle("");
    host_.CallExternal(kPauseIndex, parameter, result);
    EXPECT_EQ(host_.Contents(result), c.answer);
  }
}

TEST_F(PauseTest, MeasuresAcrossAWrapOfTheTickCounter) {
  for (uint32_t start : {0xFFFFFFFFu, 0xFFFFFF00u, 0xFFFFFFFFu - 1999u, 0u}) {
    SCOPED_TRACE(testing::Message() << "ticks start at " << start);
    ASSERT_TRUE(host_.SetClock(ClockMode::Fake, start));
    EXPECT_EQ(Pause("2000"), "2000");
    EXPECT_EQ(host_.FakeTicks(), start + 2000u);
    EXPECT_EQ(Pause("256"), "256");
  }
}

// On a busy machine a sleep ends late, and the answer is what the tick counter measured, more
// than the request; so is the answer of a pause of zero length.
TEST_F(PauseTest, AnswersTheMeasuredTimeWhenTheSleepEndsLate) {
  for (uint32_t late : {1u, 40u, 5000u}) {
    ASSERT_TRUE(host_.SetClock(ClockMode::Fake, 0xFFFFFF00u, late));
    for (uint32_t request : {0u, 250u, 2000u}) {
      const uint32_t before = host_.FakeTicks();
      const std::string answer = Pause(std::to_string(request));
      EXPECT_EQ(answer, std::to_string(request + late))
          << "a sleep of " << request << " ms that ended " << late
          << " ms late: expected the measured time as the answer";
      EXPECT_EQ(host_.FakeTicks() - before, request + late) << "the fake clock";
    }
  }
}

// The fake clock is the host thread's: a pause made on another thread (a plug-in's worker, say)
// sleeps for real and leaves the host's counter where it was. One that passed at once would make
// a thread that waits in a loop spin, and its readings would move the host thread's clock.
// A pause made on a thread of its own, timed there.
struct PauseOnAThread {
  std::function<std::string()> pause;
  std::string answer;
  LARGE_INTEGER start{}, end{};

  static DWORD WINAPI Run(void* context) {
    PauseOnAThread* work = static_cast<PauseOnAThread*>(context);
    QueryPerformanceCounter(&work->start);
    work->answer = work->pause();
    QueryPerformanceCounter(&work->end);
    return 0;
  }
};

TEST_F(PauseTest, TheFakeClockIsTheHostThreadsAlone) {
  ASSERT_TRUE(host_.SetClock(ClockMode::Fake, 1000));
  PauseOnAThread work;
  work.pause = [this] { return Pause("300"); };
  HANDLE thread = CreateThread(nullptr, 0, &PauseOnAThread::Run, &work, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
  CloseHandle(thread);
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const double elapsedMs =
      1000.0 * static_cast<double>(work.end.QuadPart - work.start.QuadPart) / frequency.QuadPart;
  EXPECT_GE(elapsedMs, 299.0) << "a pause of 300 ms on another thread than the host's";
  // The system's tick counter moves in steps of up to 16 ms.
  EXPECT_GE(std::atoi(work.answer.c_str()), 284) << "answered \"" << work.answer << "\"";
  EXPECT_EQ(host_.FakeTicks(), 1000u) << "the host's clock, after a pause on another thread";
  // On the host's thread the pause is the fake clock's again.
  EXPECT_EQ(Pause("300"), "300");
  EXPECT_EQ(host_.FakeTicks(), 1300u);
}

TEST_F(PauseTest, AnswersNothingWhenTheResizeFails) {
  ASSERT_TRUE(host_.SetClock(ClockMode::Fake, 500));
  host_.FailNextResize(cvhost::kMemFullError);
  HostHandle result;
  EXPECT_EQ(Pause("5", &result), "");
  EXPECT_EQ(host_.FakeTicks(), 505u) << "the pause happens before the answer";
  const auto& log = host_.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().routine, Routine::MemoryError);
  EXPECT_EQ(static_cast<int16_t>(log.back().answer), cvhost::kMemFullError);
  // The next call is served normally.
  EXPECT_EQ(Pause("5"), "5");
}

TEST_F(PauseTest, AgreesWithTheCLibraryOnRandomTexts) {
  ASSERT_TRUE(host_.SetClock(ClockMode::Fake, 0));
  std::mt19937 random(20011313);
  // Characters that matter to the conversion, each with a fair chance.
  const std::string alphabet = std::string("0123456789000111222+-  \t\n\v\f\rx.a\xA0\xFF") + '\0';
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t length = random() % 14;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    std::string firstTen = text.substr(0, 10);
    const unsigned long request = std::strtoul(firstTen.c_str(), nullptr, 10);
    const bool slept = request <= 2000;
    SCOPED_TRACE(testing::Message() << "round " << round << ", strtoul gives " << request);
    const uint32_t before = host_.FakeTicks();
    EXPECT_EQ(Pause(text), std::to_string(slept ? request : 0));
    EXPECT_EQ(host_.FakeTicks() - before, slept ? request : 0);
  }
}

}  // namespace
