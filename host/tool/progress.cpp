/*
 * Keeps one console line up to date by overwriting it: each drawing starts with a carriage return
 * and pads with blanks whatever a longer line left behind. The state is global, so one run is
 * shown at a time and BeginProgress comes first; without a console on standard error, the other
 * calls do nothing. Ticks and counts all end in Show, which decides whether to redraw.
 */
#include "tool/progress.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "tool/fixed_point.h"

namespace cvhost {

namespace {

HANDLE gConsole = nullptr;  // standard error, when it is a console
size_t gTotal = 0;
ProgressOf gOf = ProgressOf::Checks;
// The largest size_t stands for nothing shown yet, so the next Show draws without waiting for
// kEveryMs.
size_t gShownDone = static_cast<size_t>(-1);
size_t gDone = 0;
DWORD gBegan = 0;
DWORD gShownAt = 0;
size_t gShownLength = 0;  // of the line on the console now; 0 when none is

constexpr DWORD kEveryMs = 250;

void Write(const char* text, size_t length) {
  DWORD written = 0;
  WriteFile(gConsole, text, static_cast<DWORD>(length), &written, nullptr);
}

void Show(size_t done);

}  // namespace

void BeginProgress(size_t total, ProgressOf of) {
  gOf = of;
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a file or a pipe, which leaves gConsole null and turns the display
  // off.
  gConsole = error != nullptr && error != INVALID_HANDLE_VALUE && GetConsoleMode(error, &mode)
                 ? error
                 : nullptr;
  gTotal = total;
  gBegan = GetTickCount();
  gShownDone = static_cast<size_t>(-1);
  gDone = 0;
  gShownLength = 0;
}

void TickProgress() { Show(gDone); }

void ShowProgress(size_t done) { Show(gOf == ProgressOf::Runs ? gDone : done); }

void ShowRunsDone(size_t done) { Show(done); }

namespace {

void Show(size_t done) {
  if (gConsole == nullptr) return;
  gDone = done;
  const DWORD now = GetTickCount();
  // Unsigned subtraction keeps the interval right when the tick count wraps to 0.
  if (done == gShownDone && now - gShownAt < kEveryMs) return;
  // The standard output goes first where it shares the console.
  std::fflush(stdout);
  const std::string seconds = FixedPoint((now - gBegan) / 1000.0, 1);
  char line[96];
  const char* const unit =
      gOf == ProgressOf::Runs ? (gTotal == 1 ? "run" : "runs") : (gTotal == 1 ? "check" : "checks");
  const int length =
      gTotal == 0
          ? std::snprintf(line, sizeof line, "\rcvhost: %zu runs done, %s s", done, seconds.c_str())
          : std::snprintf(line, sizeof line, "\rcvhost: %zu of %zu %s done, %s s", done, gTotal,
                          unit, seconds.c_str());
  if (length <= 0) return;
  // snprintf returns the length the whole text needed, so a cut line counts as 95 characters,
  // without its terminator.
  const size_t size =
      static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
  // Blanks over what is left of a longer line before.
  const size_t shown = size - 1;
  // The carriage return takes no column: after 40 columns, a text of 38 (size 39) is padded to 41
  // bytes.
  size_t padded = size;
  while (padded - 1 < gShownLength && padded < sizeof line) line[padded++] = ' ';
  Write(line, padded);
  if (shown > gShownLength) gShownLength = shown;
  gShownDone = done;
  gShownAt = now;
}

}  // namespace

void EraseProgress() {
  if (gConsole == nullptr || gShownLength == 0) return;
  char blanks[sizeof "\r" + 96 + sizeof "\r"];
  blanks[0] = '\r';
  std::memset(blanks + 1, ' ', gShownLength);
  blanks[gShownLength + 1] = '\r';
  // The second carriage return puts the cursor back at column 0 for whatever is printed next.
  Write(blanks, gShownLength + 2);
  gShownLength = 0;
  gShownDone = static_cast<size_t>(-1);
}

}  // namespace cvhost
