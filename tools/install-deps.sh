#!/bin/sh
# What the build and the tests need on Debian 12: installs what is missing and nothing else, and
# nothing at all when all is there.
#   install-deps.sh          install what is missing (through sudo unless run as root)
#   install-deps.sh --check  list what is missing and the commands that would install it, and
#                            exit 1 when anything is; install nothing (make INSTALL_DEPS=no)
#   install-deps.sh --list   print the packages, one a line
set -eu

packages="make cmake ninja-build gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686
  wine wine32:i386 xvfb xauth googletest libgtest-dev clang libclang-rt-14-dev clang-format
  lld binutils python3 python3-pefile python3-jsonschema nlohmann-json3-dev locales osslsigncode
  openssl unzip"
# The launcher's tests run once more under code page 932, which Wine gives a process whose
# locale is this one.
japanese_locale=ja_JP.UTF-8

mode=install
case ${1:-} in
  "") ;;
  --check) mode=check ;;
  --list)
    printf '%s\n' $packages
    exit 0
    ;;
  *)
    echo "usage: install-deps.sh [--check | --list]" >&2
    exit 2
    ;;
esac

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
    missing="$missing $p"
done
has_locale() { locale -a 2>/dev/null | grep -qix 'ja_JP\.utf-\{0,1\}8'; }
locale_missing=""
has_locale || locale_missing=yes
# Wine's 32-bit loader is a package of the i386 architecture.
architecture_missing=""
case "$missing " in
  *":i386 "*)
    dpkg --print-foreign-architectures | grep -qx i386 || architecture_missing=yes
    ;;
esac
[ -z "$missing" ] && [ -z "$locale_missing" ] && exit 0

if [ "$mode" = check ]; then
  echo "install-deps: this machine lacks what the build needs, and nothing is installed" \
    "(INSTALL_DEPS=no):"
  [ -z "$missing" ] || echo "  packages:$missing"
  [ -z "$architecture_missing" ] || echo "  the i386 architecture, for the packages of it"
  [ -z "$locale_missing" ] || echo "  the $japanese_locale locale"
  echo "install-deps: as root, these commands install it:"
  [ -z "$architecture_missing" ] || echo "  dpkg --add-architecture i386"
  if [ -n "$missing" ]; then
    echo "  apt-get update"
    echo "  apt-get install --no-install-recommends$missing"
  fi
  [ -z "$locale_missing" ] || echo "  localedef -i ja_JP -f UTF-8 $japanese_locale"
  exit 1
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ -n "$missing" ]; then
  echo "install-deps: installing$missing"
  [ -z "$architecture_missing" ] || $sudo dpkg --add-architecture i386
  # Through env: sudo would drop a variable exported here.
  $sudo apt-get update -q
  # shellcheck disable=SC2086
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi
if [ -n "$locale_missing" ]; then
  echo "install-deps: generating the $japanese_locale locale"
  $sudo localedef -i ja_JP -f UTF-8 "$japanese_locale"
fi
