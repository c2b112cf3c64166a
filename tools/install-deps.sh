#!/bin/sh
# Installs what the build and the tests need on Debian 12, and nothing when all is already there.
set -eu

packages="make cmake ninja-build gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686
  wine wine32:i386 xvfb xauth googletest clang libclang-rt-14-dev clang-format
  lld binutils python3 python3-pefile python3-jsonschema nlohmann-json3-dev locales osslsigncode
  openssl"
# The launcher's tests run once more under code page 932, which Wine gives a process whose
# locale is this one.
japanese_locale=ja_JP.UTF-8

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
    missing="$missing $p"
done
has_locale() { locale -a 2>/dev/null | grep -qix 'ja_JP\.utf-\{0,1\}8'; }
[ -z "$missing" ] && has_locale && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ -n "$missing" ]; then
  echo "install-deps: installing$missing"
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  # shellcheck disable=SC2086
  $sudo apt-get install -y -q --no-install-recommends $missing
fi
if ! has_locale; then
  echo "install-deps: generating the $japanese_locale locale"
  $sudo localedef -i ja_JP -f UTF-8 "$japanese_locale"
fi
