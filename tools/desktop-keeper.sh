#!/bin/sh
# Starts or stops the desktop keeper for the window tests (see tests/fixtures/desktop_keeper.cpp).
# usage: desktop-keeper.sh start KEEPER_EXE STATE_FOLDER
#        desktop-keeper.sh stop STATE_FOLDER
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  start)
    exe=$2 state=$3
    mkdir -p "$state"
    rm -f "$state/ready"
    # In the background and on /dev/null, so that neither it nor the desktop it starts holds
    # CTest's pipe.
    "$root/tools/wine-run" "$exe" "Z:$state/ready" </dev/null >/dev/null 2>&1 &
    echo $! >"$state/pid"
    waited=0
    while [ ! -f "$state/ready" ]; do
      if ! kill -0 "$(cat "$state/pid")" 2>/dev/null; then
        echo "desktop-keeper: the keeper ended before the desktop was up" >&2
        exit 1
      fi
      if [ $waited -ge 600 ]; then
        echo "desktop-keeper: no desktop after 60 s" >&2
        exit 1
      fi
      sleep 0.1
      waited=$((waited + 1))
    done
    echo "desktop-keeper: desktop up, keeper pid $(cat "$state/pid")"
    ;;
  stop)
    state=$2
    if [ -f "$state/pid" ]; then
      kill "$(cat "$state/pid")" 2>/dev/null || true
      rm -f "$state/pid" "$state/ready"
    fi
    ;;
  *)
    echo "usage: desktop-keeper.sh start KEEPER_EXE STATE_FOLDER | stop STATE_FOLDER" >&2
    exit 2
    ;;
esac
