// make bench: what a pause really costs under this system, and what a call costs the host.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulated_host.h"
#include "test_support.h"

using cvhost::EmulatedHost;
using cvhost::HostHandle;

namespace {

constexpr int kRepeats = 5;

// Nanoseconds per call, best of a few rounds.
double NsPerCall(EmulatedHost& host, uint8_t callKind, uint32_t functionIndex) {
  constexpr int kCalls = 20000;
  HostHandle parameter = host.NewHandle("");
  HostHandle result = host.NewHandle("");
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    host.PrepareBlock(callKind);
    uint8_t* block = host.Block();
    std::memcpy(block + cvhost::kOffsetFunctionIndex, &functionIndex, 4);
    std::memcpy(block + cvhost::kOffsetParameter, &parameter, 4);
    std::memcpy(block + cvhost::kOffsetResult, &result, 4);
    const double start = WallMs();
    for (int i = 0; i < kCalls; ++i) host.Call();
    best = std::min(best, (WallMs() - start) * 1e6 / kCalls);
    host.ClearLog();
  }
  return best;
}

}  // namespace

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
  for (uint32_t request : {0u, 1u, 10u, 50u, 250u, 1000u, 2000u}) {
    std::vector<TimedCall> samples;
    for (int i = 0; i < kRepeats; ++i) samples.push_back(TimedPause(host, std::to_string(request)));
    auto column = [&](auto pick) {
      std::vector<double> values;
      for (const TimedCall& s : samples) values.push_back(pick(s));
      std::sort(values.begin(), values.end());
      char text[64];
      std::snprintf(text, sizeof text, "%.1f (%.1f..%.1f)", values[values.size() / 2],
                    values.front(), values.back());
      return std::string(text);
    };
    std::printf("%8u  %22s  %22s  %22s  %18s\n", request,
                column([](const TimedCall& s) { return s.wallMs; }).c_str(),
                column([](const TimedCall& s) { return std::stod(s.answer); }).c_str(),
                column([](const TimedCall& s) { return std::stod(s.answer) - s.wallMs; }).c_str(),
                column([](const TimedCall& s) { return s.cpuMs; }).c_str());
  }
  const double empty = NsPerCall(host, 1, 0);
  const double version = NsPerCall(host, cvhost::kCallExternal, 0);
  std::printf(
      "\nKvrt-Version# call: %.0f ns; empty call (a kind the plug-in ignores): %.0f ns;"
      " ratio %.1f\n",
      version, empty, version / empty);
  return 0;
}
