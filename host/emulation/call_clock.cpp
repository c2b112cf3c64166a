#include "emulation/call_clock.h"

namespace cvhost {

namespace {

CallClock gOwnClock;
CallClock* gClock = &gOwnClock;

// The fields change between two steps of the sequence, so a reader that sees the same even
// value before and after its reading read them all from one moment.
template <typename Change>
void Write(Change change) {
  InterlockedIncrement(&gClock->sequence);
  change(*gClock);
  InterlockedIncrement(&gClock->sequence);
}

}  // namespace

void UseCallClock(CallClock* clock) { gClock = clock != nullptr ? clock : &gOwnClock; }

void PluginGetsThread(bool begins) {
  const DWORD now = GetTickCount();
  Write([&](CallClock& clock) {
    if (begins) {
      clock.usedMs = 0;
      InterlockedIncrement(&clock.calls);
    }
    clock.since = now;
    clock.pluginRuns = 1;
  });
}

void HostGetsThread(bool ends) {
  const DWORD now = GetTickCount();
  Write([&](CallClock& clock) {
    if (clock.pluginRuns) clock.usedMs += now - clock.since;
    if (ends) clock.usedMs = 0;
    clock.since = now;
    clock.pluginRuns = 0;
  });
}

ClockReading ReadCallClock(const CallClock& clock, DWORD now) {
  ClockReading reading;
  // A writer updates the fields in a few instructions; this many tries, each after giving up
  // the processor, find it between two updates unless it stopped in the middle of one.
  constexpr int kTries = 1000;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const LONG before = clock.sequence;
    MemoryBarrier();
    const bool runs = clock.pluginRuns != 0;
    const DWORD since = clock.since;
    const DWORD used = clock.usedMs;
    const LONG calls = clock.calls;
    MemoryBarrier();
    if ((before & 1) != 0 || clock.sequence != before) {
      Sleep(0);
      continue;
    }
    // A tick read before the writer's own is no later than since.
    const DWORD elapsed = static_cast<LONG>(now - since) > 0 ? now - since : 0;
    reading.settled = true;
    reading.pluginRuns = runs;
    reading.pluginMs = runs ? used + elapsed : 0;
    reading.hostMs = runs ? 0 : elapsed;
    reading.since = since;
    reading.calls = calls;
    return reading;
  }
  return reading;
}

}  // namespace cvhost
