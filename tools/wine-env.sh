# Sourced by the Wine wrappers: one 32-bit prefix inside the build tree, quiet, and no
# prompts for Mono or Gecko, which nothing here needs.
kvhush_root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${KVHUSH_WINEPREFIX:-$kvhush_root/build/wineprefix}"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
