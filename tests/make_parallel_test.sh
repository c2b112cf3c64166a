#!/bin/sh
# Every target of the Makefile, made from a clean copy with -j8, never runs two builds (or two
# configurations) of one tree at once. The tools the recipes call are stand-ins: a build takes
# its tree's lock for a second, so recipes that overlap collide every time, not one run in six.
# clean among the goals makes them one after another, as given, and the first that fails stops
# the rest. Also checks that make check hands KVHUSH_FUZZ_SECONDS on to the test run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stubs="$work/stubs"
mkdir -p "$stubs"

cat >"$stubs/cmake" <<'STUB'
#!/bin/sh
# cmake -S SRC -B TREE ... | cmake --build TREE [--target ...]
set -eu
if [ "$1" = "--build" ]; then
  tree=$2 what=build
  # The full build (make build's, with no --target) fails when the test asks for it.
  case " $* " in
    *" --target "*) ;;
    *) if [ -n "${STUB_FAIL_FULL_BUILD:-}" ]; then
         echo "stand-in: the full build of $tree fails" >&2
         exit 1
       fi ;;
  esac
else
  tree=; while [ $# -gt 0 ]; do [ "$1" = "-B" ] && tree=$2; shift; done; what=configuration
fi
mkdir -p "$tree"
exec 9>"$tree/.stub.lock"
if ! flock -n 9; then
  echo "two runs of cmake on $tree at once (a $what and another)" >>"$STUB_ERRORS"
  exit 1
fi
sleep 1
touch "$tree/build.ninja"
mkdir -p "$tree/plugin" "$tree/launcher" "$tree/host"
echo "stand-in" >"$tree/plugin/kvhush.CVX"
echo "stand-in" >"$tree/launcher/setup.exe"
echo "stand-in" >"$tree/host/cvhost.exe"
echo "1.0" >"$tree/version.txt"
STUB
cat >"$stubs/session" <<'STUB'
#!/bin/sh
echo "session KVHUSH_FUZZ_SECONDS=${KVHUSH_FUZZ_SECONDS:-unset}: $*" >>"$STUB_LOG"
STUB
# A removal that takes its time, as that of a real tree does: run beside a build, it ends after
# the build and takes what the build made with it.
cat >"$stubs/remove" <<'STUB'
#!/bin/sh
sleep 2
rm -rf "$@"
STUB
chmod +x "$stubs/cmake" "$stubs/session" "$stubs/remove"
export STUB_ERRORS="$work/errors" STUB_LOG="$work/log"
# A make that runs this test must not lend its job server or flags to the makes below.
unset MAKEFLAGS MFLAGS MAKELEVEL

status=0
for target in all deps build deliverables native dist demo check bench; do
  copy="$work/tree-$target"
  mkdir -p "$copy"
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null -T - -cf - | tar -C "$copy" -xf -
  : >"$STUB_ERRORS"
  if ! make -C "$copy" -j8 --no-print-directory "$target" CMAKE="$stubs/cmake" \
      WINE_SESSION="$stubs/session" WINE_RUN="$stubs/session" >"$work/$target.out" 2>&1; then
    echo "FAIL make -j8 $target:"
    cat "$STUB_ERRORS" "$work/$target.out"
    status=1
  elif [ -s "$STUB_ERRORS" ]; then
    echo "FAIL make -j8 $target: $(cat "$STUB_ERRORS")"
    status=1
  else
    echo "ok   make -j8 $target"
  fi
done

# clean among the goals: the same as making them one after another, three times in a row in
# one copy, and in the other order.
copy="$work/tree-dist"
for round in 1 2 3; do
  : >"$STUB_ERRORS"
  if ! make -C "$copy" -j8 --no-print-directory clean dist CMAKE="$stubs/cmake" \
      WINE_SESSION="$stubs/session" WINE_RUN="$stubs/session" REMOVE="$stubs/remove" \
      >"$work/clean.out" 2>&1 ||
    [ -s "$STUB_ERRORS" ] || [ ! -f "$copy/dist/SHA256SUMS" ] || [ ! -d "$copy/build/win32" ]; then
    echo "FAIL make -j8 clean dist (round $round): expected exit 0, dist/SHA256SUMS and" \
      "build/win32; got:"
    cat "$STUB_ERRORS" "$work/clean.out"
    ls "$copy"
    status=1
  else
    echo "ok   make -j8 clean dist (round $round)"
  fi
done
if ! make -C "$copy" -j8 --no-print-directory dist clean CMAKE="$stubs/cmake" \
    WINE_SESSION="$stubs/session" WINE_RUN="$stubs/session" REMOVE="$stubs/remove" \
    >"$work/clean.out" 2>&1 ||
  [ -e "$copy/dist" ] || [ -e "$copy/build" ]; then
  echo "FAIL make -j8 dist clean: expected exit 0 and neither dist/ nor build/ left; got:"
  cat "$work/clean.out"
  ls "$copy"
  status=1
else
  echo "ok   make -j8 dist clean"
fi

# A goal among them that fails stops the goals after it, and make with it: the full build fails
# (the build of the shipped files alone, which dist needs, does not), and no dist/ is made.
code=0
STUB_FAIL_FULL_BUILD=yes make -C "$copy" -j8 --no-print-directory clean build dist \
  CMAKE="$stubs/cmake" WINE_SESSION="$stubs/session" WINE_RUN="$stubs/session" \
  REMOVE="$stubs/remove" >"$work/clean.out" 2>&1 || code=$?
if [ $code -eq 0 ] || [ -e "$copy/dist" ] ||
  ! grep -q "the full build of build/win32 fails" "$work/clean.out"; then
  echo "FAIL make -j8 clean build dist, the full build failing: expected make to fail there," \
    "without making dist; got exit code $code, $(ls "$copy/dist" 2>/dev/null | wc -l) files in" \
    "dist/, and:"
  cat "$work/clean.out"
  status=1
else
  echo "ok   make -j8 clean build dist stops at the failing build"
fi

copy="$work/tree-check"
: >"$STUB_LOG"
make -C "$copy" -j8 --no-print-directory check KVHUSH_FUZZ_SECONDS=3 CMAKE="$stubs/cmake" \
  WINE_SESSION="$stubs/session" >/dev/null 2>&1 || true
if grep -q "KVHUSH_FUZZ_SECONDS=3: ctest" "$STUB_LOG"; then
  echo "ok   make check KVHUSH_FUZZ_SECONDS=3 hands 3 to the test run"
else
  echo "FAIL make check KVHUSH_FUZZ_SECONDS=3: expected the test run to get 3, it got:"
  cat "$STUB_LOG"
  status=1
fi
# A value the fuzz run would refuse stops make before it builds or runs anything.
for seconds in 0 1201 abc ""; do
  : >"$STUB_LOG"
  : >"$STUB_ERRORS"
  if make -C "$copy" -j8 --no-print-directory check KVHUSH_FUZZ_SECONDS="$seconds" \
    CMAKE="$stubs/cmake" WINE_SESSION="$stubs/session" >"$work/fuzz.out" 2>&1; then
    echo "FAIL make check KVHUSH_FUZZ_SECONDS='$seconds' succeeded"
    status=1
  elif ! grep -q "KVHUSH_FUZZ_SECONDS .*'\{0,1\}$seconds'\{0,1\}" "$work/fuzz.out" ||
    [ "$(grep -c . "$work/fuzz.out")" -ne 1 ] || [ -s "$STUB_LOG" ]; then
    echo "FAIL make check KVHUSH_FUZZ_SECONDS='$seconds': expected make to stop at once, naming" \
      "the value, before anything ran; it said:"
    cat "$work/fuzz.out" "$STUB_LOG"
    status=1
  else
    echo "ok   make check KVHUSH_FUZZ_SECONDS='$seconds' stops at once: $(cat "$work/fuzz.out")"
  fi
done
exit $status
