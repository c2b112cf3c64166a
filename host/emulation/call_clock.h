// How long the plug-in has had the host's thread in the call under way, kept where another
// process can read it: the validator holds each call of a check's process to the time limit
// from outside, so that the limit measures the plug-in alone. The host's own work, in its
// routines and between calls, does not count.
#pragma once

#include <windows.h>

namespace cvhost {

struct CallClock {
  volatile LONG sequence;  // odd while the fields below are being written
  volatile LONG pluginRuns;
  volatile DWORD since;   // tick count when the plug-in or the host last got the thread
  volatile DWORD usedMs;  // the plug-in's time in the call under way, before since
  volatile LONG calls;    // plug-in calls begun (the load and the unload count as calls)
};

// Where the clock is kept; a clock of the process's own until this is called.
void UseCallClock(CallClock* clock);

// The writer's side, on the host's thread. The plug-in gets the thread when a call begins
// (begins) and when a host routine returns to it; the host gets it back when a routine is
// entered and when the call returns (ends).
void PluginGetsThread(bool begins);
void HostGetsThread(bool ends);

struct ClockReading {
  // The fields were read between two writes: false when the sequence stayed odd or kept
  // changing for every try of the reading (a writer stopped in the middle, or the record
  // written over), and then the rest says nothing.
  bool settled = false;
  bool pluginRuns = false;
  DWORD pluginMs = 0;  // the plug-in's time in the call under way
  DWORD hostMs = 0;    // while the host works: for how long it has
  DWORD since = 0;     // the tick at which the plug-in or the host last got the thread
  LONG calls = 0;
};

// The reader's side, from any process: a consistent reading at tick count now, trying a bounded
// number of times.
ClockReading ReadCallClock(const CallClock& clock, DWORD now);

}  // namespace cvhost
