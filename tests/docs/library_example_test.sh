#!/usr/bin/env bash
# The example host of rizuzodi(3), as man shows it, compiles without a
# warning against the library's headers, links against the library and,
# run against a real cmdaemon serving the installed sample configuration,
# prints its node number. Meant to run with a private /tmp (tests/isolate.sh):
# the daemon takes the fixed socket path.
#
# Usage: library_example_test.sh PAGE CMDAEMON CONFIG LIBRARY INCLUDE_DIR... -- CC [CFLAGS...]
set -euo pipefail
page=$1 cmdaemon=$2 config=$3 library=$4
shift 4
includes=()
while [ "$1" != -- ]; do includes+=(-I"$1"); shift; done
shift
cc=$1
shift
target_flags=("$@")

command -v man >/dev/null || { echo "SKIP: man is not installed (man-db)"; exit 77; }

work=$(mktemp -d)
daemon_pid=
# The daemon is stopped by its pid: SIGTERM, then SIGKILL if it is still there after 5 s.
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$daemon_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The program as a reader copies it: from its first #include to the closing brace, unindented.
MANWIDTH=120 man -l "$page" 2>/dev/null |
  sed -n '/^ *#include <stdio.h>/,/^ *}$/p' | sed 's/^              //' >"$work/host.c"
grep -q 'int main' "$work/host.c" || fail "no example program in $page"

"$cc" "${target_flags[@]}" -std=c99 -pedantic -Wall -Wextra -Werror "${includes[@]}" \
  "$work/host.c" -o "$work/host" "$library" -Wl,-rpath,"$(dirname "$library")" ||
  fail "the example does not build:"$'\n'"$(cat "$work/host.c")"

"$cmdaemon" --config "$config" >"$work/daemon.out" 2>"$work/daemon.err" &
daemon_pid=$!
for _ in $(seq 100); do
  [ -S /tmp/.vantikcmsock.admin ] && break
  kill -0 "$daemon_pid" 2>/dev/null || fail "cmdaemon exited: $(cat "$work/daemon.err")"
  sleep 0.1
done
[ -S /tmp/.vantikcmsock.admin ] || fail "cmdaemon did not serve within 10 s"

output=$(timeout 30 "$work/host") || fail "the example exited with $?"
[ "$output" = "node 0" ] || fail "the example printed \"$output\", not \"node 0\""
echo PASS
