// libFuzzer: the parameter reading against the plain model, the rendering read back, and the
// bounded sleep against a fake clock, on arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pause_core.h"
#include "pause_model.h"

namespace {

uint32_t gTicks;
uint32_t gSlept;
int gSleeps;
uint32_t ReadTicks() { return gTicks; }
void FakeSleep(uint32_t ms) { gSlept = ms, ++gSleeps, gTicks += ms; }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_pause_text: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Like the plug-in: the first ten bytes in a zeroed buffer.
  char text[kPauseTextCapacity] = {};
  std::memcpy(text, data, size < kMaxParameterChars ? size : kMaxParameterChars);
  const uint32_t request = ParseMilliseconds(text);
  if (request != ModelParseMilliseconds(text)) Fail("reading differs from the model");

  // The same bytes, as a value to render and a clock to pause against.
  int32_t value = 0;
  std::memcpy(&value, data, size < 4 ? size : 4);
  char* out = static_cast<char*>(std::malloc(kPauseTextCapacity));
  const uint32_t length = RenderSignedDecimal(value, out);
  char expected[16];
  std::snprintf(expected, sizeof expected, "%d", value);
  if (std::strcmp(out, expected) != 0 || length != std::strlen(expected)) Fail("rendering");
  if (std::strtol(out, nullptr, 10) != value) Fail("rendering does not read back");
  std::free(out);

  gTicks = static_cast<uint32_t>(value);
  gSleeps = 0;
  const PauseClock clock = {ReadTicks, FakeSleep};
  const uint32_t measured = PauseMilliseconds(request, clock);
  if (request <= kMaxPauseMilliseconds) {
    if (gSleeps != 1 || gSlept != request || measured != request) Fail("pause across the ticks");
  } else if (gSleeps != 0 || measured != 0) {
    Fail("a request above the ceiling was slept");
  }
  return 0;
}
