#!/bin/sh
# Prints the date that every time stamp of the package takes, in seconds since 1970, and where
# it comes from: the last commit's date, from git in a checkout, or from tools/source-date.txt in
# a tree that `git archive` wrote, which fills the commit's date in there (export-subst in
# .gitattributes). A tree that is neither gets 1980-01-01, the first date a zip can hold.
#   usage: source-date.sh   prints "SECONDS SOURCE", SOURCE one of archive, git, none
set -eu
root=$(cd "$(dirname "$0")/.." && pwd -P)
archived=$(cat "$root/tools/source-date.txt" 2>/dev/null || true)
case $archived in
  "" | *[!0-9]*) ;;
  *)
    echo "$archived archive"
    exit 0
    ;;
esac
# Only the tree's own repository: a copy inside another repository is no checkout.
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ] &&
  date=$(git -C "$root" log -1 --format=%ct 2>/dev/null) && [ -n "$date" ]; then
  echo "$date git"
  exit 0
fi
echo "315532800 none"
