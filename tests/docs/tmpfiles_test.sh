#!/usr/bin/env bash
# The tmpfiles.d entry of cmdaemon against a fake root: at boot it removes
# the event pipes the library left in /tmp, and a planted link of a pipe's
# name but not what it points to; it leaves every other file, both sockets
# and pipes of other names; the daily clean and the run at installation
# leave everything, as does a removal by hand. Meant to run with a private /tmp (tests/isolate.sh).
#
# Usage: tmpfiles_test.sh ENTRY
set -euo pipefail
entry=$1

tmpfiles=$(command -v systemd-tmpfiles) || { echo "SKIP: systemd-tmpfiles is not installed"; exit 77; }
command -v python3 >/dev/null || { echo "SKIP: python3 (to make the sockets) is not installed"; exit 77; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -m 1777 "$root/tmp"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

pipes=(cmGroupEvent4242_4242_55d0c0a8e2a0 cmGroupEvent1_1_a cmGroupEvent99999_100001_ffffffff)
kept_pipes=(cmGroupEventx cmGroupEvent12_3_notes cmGroupEvent_1_a mypipe)
kept_files=(cmGroupEvent.log notes.txt)
for name in "${pipes[@]}" "${kept_pipes[@]}"; do mkfifo "$root/tmp/$name"; done
for name in "${kept_files[@]}"; do echo keep >"$root/tmp/$name"; done
# A pipe left for years is removed as one made a moment ago: the entry has no age.
touch -d '3 years ago' "$root/tmp/${pipes[0]}"
# A link planted at a pipe's path goes; the file it names stays.
echo precious >"$root/precious"
ln -s ../precious "$root/tmp/cmGroupEvent7_7_beef"
python3 - "$root/tmp" <<'PY'
import socket, sys
for name in (".vantikcmsock", ".vantikcmsock.admin"):
    socket.socket(socket.AF_UNIX).bind(sys.argv[1] + "/" + name)
PY
kept=("${kept_pipes[@]}" "${kept_files[@]}" .vantikcmsock .vantikcmsock.admin)

listing() { (cd "$root/tmp" && ls -A | sort); }
before=$(listing)

# While hosts run: a package installation (--create), systemd-tmpfiles-clean.service
# (--clean) and a removal by hand, which leaves lines marked for boot alone.
for action in --create --clean --remove; do
  "$tmpfiles" "$action" --root="$root" "$entry" || fail "$action exited with $?"
  [ "$(listing)" = "$before" ] || fail "$action changed /tmp:"$'\n'"$(listing)"
done

# What systemd-tmpfiles-setup.service runs at boot.
"$tmpfiles" --create --remove --boot --root="$root" "$entry" || fail "--boot exited with $?"
for name in "${pipes[@]}" cmGroupEvent7_7_beef; do
  [ ! -e "$root/tmp/$name" ] && [ ! -L "$root/tmp/$name" ] || fail "$name is still there"
done
for name in "${kept[@]}"; do
  [ -e "$root/tmp/$name" ] || fail "$name was removed"
done
[ -S "$root/tmp/.vantikcmsock" ] || fail "the client socket is no longer a socket"
[ "$(cat "$root/precious")" = precious ] || fail "the link's target changed"
[ "$(listing)" = "$(printf '%s\n' "${kept[@]}" | sort)" ] || fail "unexpected files:"$'\n'"$(listing)"
echo "PASS"
