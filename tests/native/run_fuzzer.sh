#!/bin/sh
# Runs one libFuzzer target for KVHUSH_FUZZ_SECONDS seconds (20 unless set, at most 1200: the
# test's own time limit is 1500), keeping what it finds under FINDINGS.
# usage: run_fuzzer.sh FUZZER FINDINGS CORPUS
set -eu
seconds=${KVHUSH_FUZZ_SECONDS:-20}
case $seconds in
  '' | *[!0-9]* | 0*)
    echo "run_fuzzer: KVHUSH_FUZZ_SECONDS must be a whole number of seconds from 1 to 1200, not '$seconds'" >&2
    exit 2
    ;;
esac
if [ "$seconds" -gt 1200 ]; then
  echo "run_fuzzer: KVHUSH_FUZZ_SECONDS is at most 1200, not $seconds" >&2
  exit 2
fi
exec "$1" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$2" "$3"
