#!/bin/sh
# A Wine session that has to wait for another session on its prefix says so, once, and waits.
# Runs against a prefix of its own, whose lock it holds the way another session would.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
holder= waiter=
cleanup() {
  [ -n "$waiter" ] && kill "$waiter" 2>/dev/null || true
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
prefix="$work/prefix"
mkdir -p "$prefix"

(
  exec 9>"$prefix.lock"
  flock 9
  : >"$work/locked"
  exec sleep 60
) &
holder=$!
while [ ! -f "$work/locked" ]; do sleep 0.05; done

# Outside any session, as a user's command would be.
env -u KVHUSH_IN_SESSION -u KVHUSH_SESSION_READY -u KVHUSH_SESSION_LOCKED \
  KVHUSH_WINEPREFIX="$prefix" "$root/tools/wine-session" true 2>"$work/said" &
waiter=$!
for i in $(seq 1 100); do
  [ -s "$work/said" ] && break
  sleep 0.05
done
sleep 1  # anything more it would say
said=$(cat "$work/said")
expected="wine-session: waiting for another Wine session on $prefix to end"
status=0
if [ "$said" != "$expected" ]; then
  echo "FAIL expected it to say once: [$expected]"
  echo "     it said: [$said]"
  status=1
elif ! kill -0 "$waiter" 2>/dev/null; then
  echo "FAIL expected it to wait for the other session, but it ended"
  status=1
else
  echo "ok   it said once that it waits, and waits"
fi
exit $status
