#!/bin/sh
# Builds the shipped files and the package from a copy of the source in a folder of another
# name and depth, and checks that every file comes out byte for byte the same as from this
# tree's own build. Where this tree has no build, or one older than its source (tests run
# without make), a second copy is built in another folder and compared instead.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
epoch=$("$root/tools/source-date.sh" | cut -d" " -f1)
# A make that runs this check must not lend its job server or flags to the makes below.
unset MAKEFLAGS MFLAGS MAKELEVEL

# make dist in FOLDER, with the dist folder DIST; its output goes to LOG, shown if it fails.
make_dist() {
  echo "building in $1"
  make -C "$1" --no-print-directory dist DIST="$2" SOURCE_DATE_EPOCH="$epoch" >"$3" 2>&1 ||
    { cat "$3"; exit 1; }
}

# A copy of the working tree as git sees it: committed and new files, nothing ignored or built.
copy_and_make_dist() {
  mkdir -p "$1"
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null -T - -cf - | tar -C "$1" -xf -
  make_dist "$1" "$1/dist" "$1.log"
}

two="$work/deeper/folder/two"
copy_and_make_dist "$two"
# This tree's build is current when ninja has nothing to do for the shipped files.
if [ -f "$root/build/win32/build.ninja" ] &&
  cmake --build "$root/build/win32" --target kvhush setup cvhost -- -n 2>/dev/null |
  grep -q "no work to do"; then
  one_dist="$work/dist-of-this-tree"
  make_dist "$root" "$one_dist" "$work/this-tree.log"
else
  copy_and_make_dist "$work/one"
  one_dist="$work/one/dist"
fi

status=0
version=$(cat "$two/build/win32/version.txt")
for file in kvhush.CVX setup.exe cvhost.exe "kvhush-$version-win32.zip" \
  "cvhost-$version-win32.zip" SHA256SUMS; do
  if cmp "$one_dist/$file" "$two/dist/$file"; then
    echo "same: $file $(sha256sum <"$two/dist/$file" | cut -c1-16)"
  else
    status=1
  fi
done
if grep -a -l -F -e "$work" -e "$root" "$one_dist/"* "$two/dist/"*; then
  echo "a build path shows in the files above"
  status=1
fi
exit $status
