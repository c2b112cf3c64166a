# Sourced by the Wine wrappers: one 32-bit prefix inside the build tree, quiet, and no
# prompts for Mono or Gecko, which nothing here needs.
kvhush_root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${KVHUSH_WINEPREFIX:-$kvhush_root/build/wineprefix}"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# A Wine process takes its ANSI code page from its Unix locale, so the user's locale would
# decide what the tests see. C.UTF-8 gives code page 1252 and is on every Debian system;
# KVHUSH_WINE_LOCALE chooses another (the launcher's code page 932 run uses ja_JP.UTF-8).
export LC_ALL="${KVHUSH_WINE_LOCALE:-C.UTF-8}"
unset LANGUAGE
