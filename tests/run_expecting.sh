#!/bin/sh
# Runs a command and passes only if it ends with exit code 0 and prints the expected text.
# usage: run_expecting.sh TEXT COMMAND [ARGUMENT...]
set -u
expected=$1
shift
output=$("$@" 2>&1)
code=$?
printf '%s\n' "$output"
case $output in
  *"$expected"*) found=yes ;;
  *) found=no ;;
esac
if [ $code -ne 0 ] || [ $found = no ]; then
  echo "FAIL $*: expected exit code 0 and [$expected] in the output, got exit code $code"
  exit 1
fi
