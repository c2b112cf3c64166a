#!/bin/sh
# Installs what the build and the tests need on Debian 12, and nothing when all is already there.
set -eu

packages="make cmake ninja-build gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686
  wine wine32:i386 xvfb xauth googletest clang libclang-rt-14-dev clang-format
  python3 python3-pefile"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
    missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "install-deps: installing$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
# shellcheck disable=SC2086
$sudo apt-get install -y -q --no-install-recommends $missing
