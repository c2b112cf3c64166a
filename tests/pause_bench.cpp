// make bench: what a pause really costs under this system.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulation/emulated_host.h"
#include "test_support.h"

using cvhost::EmulatedHost;
using cvhost::HostHandle;

// An odd count gives the median a sample of its own: with five, index 5 / 2 = 2 is the middle of
// the sorted values.
constexpr int kRepeats = 5;

int main() {
  EmulatedHost host;
  std::string error;
  if (host.Load(KVHUSH_CVX, &error) != EmulatedHost::LoadResult::Loaded) {
    std::fprintf(stderr, "pause_bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("Kvrt-Pause, %d calls per request, median (min..max)\n\n", kRepeats);
  std::printf("%8s  %22s  %22s  %22s  %18s\n", "request", "wall ms", "answer", "answer - wall",
              "thread CPU ms");
  // 2000 is the longest request that is slept; a larger one would answer 0 at once. The requests
  // add up to 3311 ms, so five rounds take about 16.6 seconds.
  for (uint32_t request : {0u, 1u, 10u, 50u, 250u, 1000u, 2000u}) {
    std::vector<TimedCall> samples;
    for (int i = 0; i < kRepeats; ++i) samples.push_back(TimedPause(host, std::to_string(request)));
    // Each column is sorted on its own, so its median may come from a different call than its
    // neighbour's, and the median of "answer - wall" need not equal the difference of the two
    // medians.
    auto column = [&](auto pick) {
      std::vector<double> values;
      for (const TimedCall& s : samples) values.push_back(pick(s));
      std::sort(values.begin(), values.end());
      char text[64];
      std::snprintf(text, sizeof text, "%.1f (%.1f..%.1f)", values[values.size() / 2],
                    values.front(), values.back());
      return std::string(text);
    };
    // The strings that column returns live until the whole printf call ends, so their c_str
    // pointers stay valid while it prints.
    std::printf("%8u  %22s  %22s  %22s  %18s\n", request,
                column([](const TimedCall& s) { return s.wallMs; }).c_str(),
                column([](const TimedCall& s) { return std::stod(s.answer); }).c_str(),
                column([](const TimedCall& s) { return std::stod(s.answer) - s.wallMs; }).c_str(),
                column([](const TimedCall& s) { return s.cpuMs; }).c_str());
  }
  return 0;
}
