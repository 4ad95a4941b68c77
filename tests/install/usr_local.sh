#!/usr/bin/env bash
# `cmake --install` into /usr/local as a user does it: the whole build
# installed there, man finding the cmctl page, and the example host built
# with the system's pkg-config alone and run, like the installed cmctl,
# without LD_LIBRARY_PATH against the installed cmdaemon started with the
# installed sample config. Runs as root
# in a mount namespace of its own, with a private /tmp and an overlay over
# /usr/local whose changes stay in that /tmp, so that the machine's own
# folders are never touched and what it has in /usr/local (a compiler, cmake)
# stays usable.
#
# Usage: usr_local.sh CMAKE BUILD_DIR EXAMPLE_SOURCE CC
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/stack.sh"
enter_private_mounts "$@"
cmake=$1 build=$2 example=$3 cc=$4
work=$(mktemp -d)
mkdir "$work/upper" "$work/overlay-work"
mount -t overlay overlay -o "lowerdir=/usr/local,upperdir=$work/upper,workdir=$work/overlay-work" /usr/local
trap 'stop_daemon || true' EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH

echo "== cmake --install --prefix /usr/local"
"$cmake" --install "$build" --prefix /usr/local >/dev/null
check_run_paths /usr/local/bin/cmctl /usr/local/sbin/cmdaemon
config=/usr/local/etc/cmdaemon/cluster.toml
[ -f "$config" ] || fail "no sample config at $config"
grep -qx "ExecStart=/usr/local/sbin/cmdaemon --config $config" \
  /usr/local/lib/systemd/system/cmdaemon.service || fail "the unit names another daemon or config"
page=$(PATH=/usr/local/bin:$PATH man -w cmctl) || fail "man finds no cmctl page"
case "$page" in /usr/local/*/man1/cmctl.1.gz) ;; *) fail "man finds cmctl at $page" ;; esac

echo "== the example host, built with the system's pkg-config"
read -ra cflags <<<"$(pkg-config --cflags rizuzodi)"
read -ra libs <<<"$(pkg-config --libs rizuzodi)"
"$cc" -std=c99 "${cflags[@]}" "$example" -o "$work/cmhost" "${libs[@]}"

echo "== the installed daemon with the sample config, cmctl and the host"
socket_ready() { [ -S /tmp/.vantikcmsock ] && [ -S /tmp/.vantikcmsock.admin ]; }
start_daemon socket_ready /usr/local/sbin/cmdaemon --config "$config"
timeout 30 /usr/local/bin/cmctl status >"$work/cmctl.out" 2>&1 || fail "cmctl status: $(cat "$work/cmctl.out")"
grep -q '^interface version' "$work/cmctl.out" || fail "cmctl status printed: $(cat "$work/cmctl.out")"
timeout 30 "$work/cmhost" >"$work/host.out" 2>&1 || fail "the host failed: $(cat "$work/host.out")"
grep -q '^node number: ' "$work/host.out" || fail "the host printed: $(cat "$work/host.out")"
stop_daemon || fail "cmdaemon did not stop cleanly: $(cat "$work/daemon.err")"
echo "== an installed host in /usr/local starts without LD_LIBRARY_PATH"
