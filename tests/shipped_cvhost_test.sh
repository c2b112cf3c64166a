#!/bin/sh
# The shipped cvhost.exe, unpacked from its zip into a folder of its own with nothing beside it,
# runs and validates the shipped plug-in: every check passes; and its JSON report, written to
# standard output, holds to the schema shipped beside it.
# usage: shipped_cvhost_test.sh DIST VERSION_FILE WINE_RUN
set -eu
dist=$1 version=$(cat "$2") wine_run=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$dist/cvhost-$version-win32.zip" "$work"
folder="$work/cvhost-$version"
listed=$(ls "$folder" | tr '\n' ' ')
if [ "$listed" != "CVHOST.txt cvhost-report.schema.json cvhost.exe " ]; then
  echo "FAIL the zip's folder holds [$listed], expected [CVHOST.txt cvhost-report.schema.json cvhost.exe ]"
  exit 1
fi
cp "$dist/kvhush.CVX" "$work/kvhush.CVX"
status=0
output=$(cd "$folder" && "$wine_run" cvhost.exe validate --json - ../kvhush.CVX 2>&1 \
  >"$work/report.json") || status=$?
printf '%s\n' "$output"
case $output in
  *" passed, 0 failed, 0 errors, 0 warned, 0 skipped"*) ;;
  *) status=1 ;;
esac
if [ $status -ne 0 ]; then
  echo "FAIL the unpacked cvhost.exe validate ../kvhush.CVX: expected exit code 0 and every check passed"
  exit 1
fi
/usr/bin/python3 -c '
import json, sys, jsonschema
with open(sys.argv[1], encoding="utf-8") as f:
    schema = json.load(f)
with open(sys.argv[2], encoding="utf-8") as f:
    jsonschema.Draft202012Validator(schema).validate(json.load(f))
' "$folder/cvhost-report.schema.json" "$work/report.json" || {
  echo "FAIL the report on standard output does not hold to the shipped schema"
  exit 1
}
echo "ok   the unpacked cvhost.exe runs alone and passes the shipped plug-in, its report the schema"
