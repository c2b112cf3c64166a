#!/bin/sh
# Runs one libFuzzer target for KVHUSH_FUZZ_SECONDS seconds (20 unless set, at most 1200: the
# test's own time limit is 1500), keeping what it finds under FINDINGS, starting from CORPUS and
# the files of the SEEDS folders that are there (a seed folder that is not is left out).
# usage: run_fuzzer.sh FUZZER FINDINGS CORPUS [SEEDS...]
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
fuzzer=$1 findings=$2 corpus=$3
shift 3
for seeds in "$@"; do
  [ -d "$seeds" ] && set -- "$@" "$seeds"
  shift
done
exec "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings" \
  "$corpus" "$@"
