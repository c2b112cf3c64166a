#!/bin/sh
# A change of the version, built incrementally, reaches every place the version shows in the
# plug-in: its version resource (which windres builds without telling the build what it
# includes) as well as the Version function's answer. Builds a copy of the tree, changes
# project(VERSION) there, builds again and reads the file.
# usage: incremental_build_test.sh PYTHON
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
python=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset MAKEFLAGS MFLAGS MAKELEVEL
git -C "$root" ls-files -z --cached --others --exclude-standard |
  tar -C "$root" --null -T - -cf - | tar -C "$work" -xf -
cd "$work"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >configure.log 2>&1 || { cat configure.log; exit 1; }

read_version() {
  "$python" - build/plugin/kvhush.CVX <<'PY'
import sys
import pefile
pe = pefile.PE(sys.argv[1])
fixed = pe.VS_FIXEDFILEINFO[0]
strings = {k.decode(): v.decode() for info in pe.FileInfo[0] if hasattr(info, "StringTable")
           for table in info.StringTable for k, v in table.entries.items()}
data = pe.get_memory_mapped_image()
answers = [v for v in ("1.0", "7.3") if (v + "\0").encode() in data]
print("file version %d.%d, FileVersion %s, answer text %s" % (
    fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, strings.get("FileVersion", "(none)"),
    "/".join(answers) or "(none)"))
PY
}

status=0
for version in 1.0 7.3; do
  sed -i "s/^project(kvhush VERSION [0-9.]*/project(kvhush VERSION $version/" CMakeLists.txt
  grep -q "^project(kvhush VERSION $version " CMakeLists.txt ||
    { echo "FAIL cannot set the version in the copy's CMakeLists.txt"; exit 1; }
  cmake --build build --target kvhush >build.log 2>&1 || { cat build.log; exit 1; }
  got=$(read_version)
  date=$(sed -n 's/^set(KVHUSH_RELEASE_DATE "\(.*\)").*/\1/p' CMakeLists.txt)
  expected="file version $version, FileVersion $version $date, answer text $version"
  if [ "$got" = "$expected" ]; then
    echo "ok   version $version: $got"
  else
    echo "FAIL version $version, built incrementally: expected [$expected], got [$got]"
    status=1
  fi
done
exit $status
