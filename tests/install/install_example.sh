#!/usr/bin/env bash
# Installs the library into a temporary prefix, builds the example host from
# the installed package with pkg-config, and runs it against fake_cmd: once
# with a three-node cluster, once with a daemon that refuses the node-name
# query, and once with no daemon at all. Meant to run with a private /tmp
# (tests/isolate.sh), since fake_cmd takes the fixed socket path.
#
# Usage: install_example.sh CMAKE BUILD_DIR PKG_CONFIG FAKE_CMD EXAMPLE_SOURCE CC [CFLAGS...]
set -euo pipefail
cmake=$1 build=$2 pkg_config=$3 fake_cmd=$4 example=$5 cc=$6
shift 6
target_flags=("$@")

work=$(mktemp -d)
daemon_pid=

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Stops the daemon by its pid: SIGTERM, then SIGKILL if it is still there after 5 s.
stop_daemon() {
  [ -n "$daemon_pid" ] || return 0
  kill -TERM "$daemon_pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$daemon_pid" 2>/dev/null || true
  local status=0
  wait "$daemon_pid" 2>/dev/null || status=$?
  daemon_pid=
  return "$status"
}

cleanup() {
  stop_daemon || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts fake_cmd with these options and waits (at most 10 s) until it serves.
start_daemon() {
  "$fake_cmd" "$@" >"$work/daemon.out" 2>"$work/daemon.err" &
  daemon_pid=$!
  for _ in $(seq 100); do
    grep -qx ready "$work/daemon.out" && return 0
    kill -0 "$daemon_pid" 2>/dev/null || fail "fake_cmd exited: $(cat "$work/daemon.err")"
    sleep 0.1
  done
  fail "fake_cmd not ready after 10 s"
}

# Runs the example host (at most 30 s); its output goes to $work/host.out and host.err.
run_host() {
  local status=0
  LD_LIBRARY_PATH=$libdir timeout 30 "$work/cmhost" >"$work/host.out" 2>"$work/host.err" || status=$?
  echo "$status"
}

show_host_output() {
  echo "--- stdout:"; cat "$work/host.out"
  echo "--- stderr:"; cat "$work/host.err"
}

echo "== install into $work/prefix"
"$cmake" --install "$build" --prefix "$work/prefix" --component rizuzodi >/dev/null
export PKG_CONFIG_PATH=$(find "$work/prefix" -name rizuzodi.pc -printf '%h')
[ -n "$PKG_CONFIG_PATH" ] || fail "no rizuzodi.pc installed"
libdir=$("$pkg_config" --variable=libdir rizuzodi)
includedir=$("$pkg_config" --variable=includedir rizuzodi)
for file in "$libdir/rizuzodi.so" "$includedir/cmapi.h" "$includedir/ntcm.h" "$includedir/nt-lindef.h"; do
  [ -f "$file" ] || fail "not installed: $file"
done
case "$libdir" in "$work/prefix"/*) ;; *) fail "rizuzodi.pc names libdir $libdir, outside the prefix" ;; esac

echo "== build the example host with pkg-config"
read -ra cflags <<<"$("$pkg_config" --cflags rizuzodi)"
read -ra libs <<<"$("$pkg_config" --libs rizuzodi)"
strict=(-std=c99 -pedantic -Wall -Wextra -Werror)
"$cc" "${target_flags[@]}" "${strict[@]}" "${cflags[@]}" "$example" -o "$work/cmhost" "${libs[@]}"
# Both public headers work from the installed folder alone.
printf '#include <ntcm.h>\n#include <cmapi.h>\n' |
  "$cc" "${target_flags[@]}" "${strict[@]}" "${cflags[@]}" -fsyntax-only -x c -

echo "== a three-node cluster"
start_daemon --node 1 --max-nodes 3 --names alpha,beta,gamma --up 0,2
status=$(run_host)
expected=$'node number: 1\nnode 0: alpha\nnode 1: beta\nnode 2: gamma\nnodes up: 0 2'
if [ "$status" != 0 ] || [ "$(cat "$work/host.out")" != "$expected" ] || [ -s "$work/host.err" ]; then
  show_host_output
  fail "the host exited with $status or printed other than expected:"$'\n'"$expected"
fi
stop_daemon || fail "fake_cmd did not stop cleanly"

echo "== a daemon that refuses the node names"
start_daemon --refuse 2
status=$(run_host)
expected_error='cmhost: CMGetNodeName failed: RPC failed status(0) respMsg->status(-1) (category 12, OS error 0, at CMGetNodeNam)'
if [ "$status" != 1 ] || [ "$(cat "$work/host.err")" != "$expected_error" ]; then
  show_host_output
  fail "expected exit 1 and the error line: $expected_error"
fi
stop_daemon || fail "fake_cmd did not stop cleanly"

echo "== no daemon"
status=$(run_host)
if [ "$status" != 1 ] || ! grep -q 'is the cluster-manager daemon running' "$work/host.err"; then
  show_host_output
  fail "expected exit 1 and a line saying that the daemon is not there"
fi
echo "== the installed example host works"
