#!/usr/bin/env bash
# Installs the Debian packages with dpkg -i into a throwaway root (an overlay
# over the machine's own root, so that dpkg sees the packages installed here),
# and there runs the installed cmctl status against the installed cmdaemon
# with the installed sample config, in a private /tmp; checks that the man
# pages are found and render, that systemd accepts the units and the
# tmpfiles.d entry, and that a host built with pkg-config or CMake from the
# installed library starts without LD_LIBRARY_PATH. Runs as root in a mount namespace of its own.
#
# Usage: package.sh DEB_FOLDER EXAMPLE_SOURCE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/stack.sh"
enter_private_mounts "$@"
debs=$1 example=$2
work=$(mktemp -d)
trap 'stop_daemon || true' EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH

root=$work/root
mkdir -p "$work/upper" "$work/overlay-work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mount -t tmpfs -o mode=1777 cmtest "$root/tmp"
mount -t tmpfs cmrun "$root/run"
mount --bind /dev "$root/dev"
mount -t proc proc "$root/proc"
in_root() { chroot "$root" "$@"; }

echo "== dpkg -i"
mkdir "$root/tmp/debs"
cp "$debs"/rizuzodi_*.deb "$root/tmp/debs/rizuzodi.deb"
cp "$debs"/cmdaemon_*.deb "$root/tmp/debs/cmdaemon.deb"
in_root dpkg -i /tmp/debs/rizuzodi.deb /tmp/debs/cmdaemon.deb >"$work/dpkg.log" 2>&1 ||
  fail "dpkg -i: $(cat "$work/dpkg.log")"
in_root dpkg-query -W -f='${Conffiles}\n' cmdaemon | grep -q '^ /etc/cmdaemon/cluster.toml ' ||
  fail "the sample config is no conffile"
multiarch=$(in_root dpkg-architecture -qDEB_HOST_MULTIARCH)
for file in /usr/bin/cmctl /usr/sbin/cmdaemon "/usr/lib/$multiarch/rizuzodi.so"; do
  ! readelf -d "$root$file" | grep -q 'R\(UN\)\{0,1\}PATH' || fail "$file carries a run path"
done

echo "== man pages and the unit"
page=$(in_root man -w cmctl) || fail "man finds no cmctl page"
[ "$page" = /usr/share/man/man1/cmctl.1.gz ] || fail "man finds cmctl at $page"
in_root env MANPAGER=cat MANWIDTH=80 man 8 cmdaemon 2>&1 | grep -q '^NAME' || fail "cmdaemon(8) does not render"
in_root systemd-analyze verify /usr/lib/systemd/system/cmdaemon.service \
  /usr/lib/systemd/system/cmdaemon.socket /usr/lib/systemd/system/cmdaemon-admin.socket \
  /usr/lib/systemd/system/cmdaemon-clean-pipes.service /usr/lib/systemd/system/cmdaemon-clean-pipes.timer \
  >"$work/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify.log")"
# The tmpfiles.d entry parses; it acts on the throwaway root's private /tmp.
in_root systemd-tmpfiles --clean /usr/lib/tmpfiles.d/cmdaemon.conf >"$work/tmpfiles.log" 2>&1 ||
  fail "systemd-tmpfiles: $(cat "$work/tmpfiles.log")"

# The daily pipe removal runs as its service would, on the root's private /tmp.
in_root /usr/libexec/cmdaemon/cmdaemon-clean-pipes /tmp 1440 >"$work/clean.log" 2>&1 ||
  fail "cmdaemon-clean-pipes: $(cat "$work/clean.log")"

echo "== the installed daemon with the sample config, and cmctl status"
socket_ready() { [ -S "$root/tmp/.vantikcmsock" ] && [ -S "$root/tmp/.vantikcmsock.admin" ]; }
start_daemon socket_ready chroot "$root" /usr/sbin/cmdaemon --config /etc/cmdaemon/cluster.toml
in_root timeout 30 cmctl status >"$work/cmctl.out" 2>&1 || fail "cmctl status: $(cat "$work/cmctl.out")"
grep -q '^interface version' "$work/cmctl.out" || fail "cmctl status printed: $(cat "$work/cmctl.out")"

echo "== hosts built from the installed library: pkg-config, find_package, pkg_check_modules"
cp "$example" "$root/tmp/cmhost.c"
cp -r "$here/host_project" "$root/tmp/host_project"
in_root sh -c 'cc -std=c99 $(pkg-config --cflags rizuzodi) /tmp/cmhost.c $(pkg-config --libs rizuzodi) -o /tmp/cmhost' ||
  fail "the host does not build with pkg-config"
in_root cmake -S /tmp/host_project -B /tmp/host_build -G Ninja -DCM_HOST_SOURCE=/tmp/cmhost.c \
  >"$work/host_project.log" 2>&1 && in_root cmake --build /tmp/host_build >>"$work/host_project.log" 2>&1 ||
  fail "the host project: $(cat "$work/host_project.log")"
for host in /tmp/cmhost /tmp/host_build/cmhost_config /tmp/host_build/cmhost_pkgconfig; do
  in_root timeout 30 "$host" >"$work/host.out" 2>&1 || fail "$host failed: $(cat "$work/host.out")"
  grep -q '^node number: ' "$work/host.out" || fail "$host printed: $(cat "$work/host.out")"
done
stop_daemon || fail "cmdaemon did not stop cleanly: $(cat "$work/daemon.err")"
echo "== the packages install and serve"
