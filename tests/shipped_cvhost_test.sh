#!/bin/sh
# The shipped cvhost.exe, unpacked from its zip into a folder of its own with nothing beside it,
# runs and validates the shipped plug-in: every check passes.
# usage: shipped_cvhost_test.sh DIST VERSION_FILE WINE_RUN
set -eu
dist=$1 version=$(cat "$2") wine_run=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$dist/cvhost-$version-win32.zip" "$work"
folder="$work/cvhost-$version"
listed=$(ls "$folder" | tr '\n' ' ')
if [ "$listed" != "CVHOST.txt cvhost.exe " ]; then
  echo "FAIL the zip's folder holds [$listed], expected [CVHOST.txt cvhost.exe ]"
  exit 1
fi
cp "$dist/kvhush.CVX" "$work/kvhush.CVX"
status=0
output=$(cd "$folder" && "$wine_run" cvhost.exe validate ../kvhush.CVX 2>&1) || status=$?
printf '%s\n' "$output"
case $output in
  *" passed, 0 failed, 0 errors, 0 warned, 0 skipped"*) ;;
  *) status=1 ;;
esac
if [ $status -ne 0 ]; then
  echo "FAIL the unpacked cvhost.exe validate ../kvhush.CVX: expected exit code 0 and every check passed"
  exit 1
fi
echo "ok   the unpacked cvhost.exe runs alone and passes the shipped plug-in"
