// "Kvrt-Pause": blocks the host's thread for the requested milliseconds and answers how long
// it really took.
#include <windows.h>

#include "externs.h"
#include "pause_core.h"

static uint32_t ReadSystemTicks() { return GetTickCount(); }
static void SleepSystem(uint32_t milliseconds) { Sleep(milliseconds); }

// Constant-initialised: there is no runtime to run a constructor.
static constexpr PauseClock kSystemClock = {ReadSystemTicks, SleepSystem};

void ExternPause(HostHandle parameter, HostHandle result) {
  // One buffer for the parameter's first characters and then for the answer; zeroed, so the
  // copied text is always terminated.
  char text[kPauseTextCapacity];
  for (uint32_t i = 0; i < kPauseTextCapacity; ++i) text[i] = '\0';

  uint32_t count = gCallBlock->handleSize(parameter);
  if (count > kMaxParameterChars) count = kMaxParameterChars;
  const char* data = *parameter;
  for (uint32_t i = 0; i < count; ++i) text[i] = data[i];

  const uint32_t elapsed = PauseMilliseconds(ParseMilliseconds(text), kSystemClock);
  const uint32_t length = RenderSignedDecimal(static_cast<int32_t>(elapsed), text);
  ReturnText(result, text, length);
}
