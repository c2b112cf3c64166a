#!/bin/sh
# Builds the shipped files and the package twice, from two copies of the source in folders of
# different names and depths, and checks that every file comes out byte for byte the same.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 315532800)
# A make that runs this check must not lend its job server or flags to the makes below.
unset MAKEFLAGS MFLAGS MAKELEVEL

for copy in "$work/one" "$work/deeper/folder/two"; do
  mkdir -p "$copy"
  # The working tree as git sees it: committed and new files, nothing ignored or built.
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null -T - -cf - | tar -C "$copy" -xf -
  echo "building in $copy"
  make -C "$copy" --no-print-directory dist SOURCE_DATE_EPOCH="$epoch" >"$copy.log" 2>&1 ||
    { cat "$copy.log"; exit 1; }
done

status=0
version=$(cat "$work/one/build/win32/version.txt")
for file in kvhush.CVX setup.exe cvhost.exe "kvhush-$version-win32.zip" \
  "cvhost-$version-win32.zip" SHA256SUMS; do
  if cmp "$work/one/dist/$file" "$work/deeper/folder/two/dist/$file"; then
    echo "same: $file $(sha256sum <"$work/one/dist/$file" | cut -c1-16)"
  else
    status=1
  fi
done
if grep -a -l -F -e "$work" "$work/one/dist/"* "$work/deeper/folder/two/dist/"*; then
  echo "a build path shows in the files above"
  status=1
fi
exit $status
