#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds the example host
# from the installed package three ways: with pkg-config on the command line,
# and in a CMake project by find_package and by pkg_check_modules. Each host
# runs without LD_LIBRARY_PATH against fake_cmd: with a three-node cluster,
# with a daemon that refuses the node-name query, and with no daemon at all.
# Then installs the daemon's component too and runs the installed cmctl.
# Meant to run with a private /tmp (tests/isolate.sh), since fake_cmd takes
# the fixed socket path.
#
# Usage: install_example.sh CMAKE BUILD_DIR PKG_CONFIG FAKE_CMD EXAMPLE_SOURCE CC [CFLAGS...]
set -euo pipefail
cmake=$1 build=$2 pkg_config=$3 fake_cmd=$4 example=$5 cc=$6
shift 6
target_flags=("$@")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/stack.sh"

work=$(mktemp -d)
prefix=$work/prefix
cleanup() {
  stop_daemon || true
  rm -rf "$work"
}
trap cleanup EXIT
unset LD_LIBRARY_PATH

fake_cmd_ready() { grep -qx ready "$work/daemon.out"; }

echo "== install the library's component into $prefix"
"$cmake" --install "$build" --prefix "$prefix" --component rizuzodi >/dev/null
export PKG_CONFIG_PATH=$(find "$prefix" -name rizuzodi.pc -printf '%h')
[ -n "$PKG_CONFIG_PATH" ] || fail "no rizuzodi.pc installed"
libdir=$("$pkg_config" --variable=libdir rizuzodi)
includedir=$("$pkg_config" --variable=includedir rizuzodi)
for file in "$libdir/rizuzodi.so" "$includedir/cmapi.h" "$includedir/ntcm.h" "$includedir/nt-lindef.h"; do
  [ -f "$file" ] || fail "not installed: $file"
done
case "$libdir" in "$prefix"/*) ;; *) fail "rizuzodi.pc names libdir $libdir, outside the prefix" ;; esac
[ -z "$(find "$prefix" -name cmdaemon -o -name cmctl)" ] || fail "the library's component holds the daemon's files"

echo "== build the example host with pkg-config"
read -ra cflags <<<"$("$pkg_config" --cflags rizuzodi)"
read -ra libs <<<"$("$pkg_config" --libs rizuzodi)"
strict=(-std=c99 -pedantic -Wall -Wextra -Werror)
"$cc" "${target_flags[@]}" "${strict[@]}" "${cflags[@]}" "$example" -o "$work/cmhost" "${libs[@]}"
# Both public headers work from the installed folder alone.
printf '#include <ntcm.h>\n#include <cmapi.h>\n' |
  "$cc" "${target_flags[@]}" "${strict[@]}" "${cflags[@]}" -fsyntax-only -x c -

echo "== build it in a CMake project, by find_package and by pkg_check_modules"
"$cmake" -S "$here/host_project" -B "$work/host_project" -G Ninja \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${target_flags[*]} ${strict[*]}" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCM_HOST_SOURCE="$example" >"$work/host_project.log" ||
  fail "the host project does not configure: $(cat "$work/host_project.log")"
"$cmake" --build "$work/host_project" >>"$work/host_project.log" ||
  fail "the host project does not build: $(cat "$work/host_project.log")"
hosts=("$work/cmhost" "$work/host_project/cmhost_config" "$work/host_project/cmhost_pkgconfig")

# Runs each host (at most 30 s), each against a fake_cmd of its own started
# with the options given (none started without them), and fails unless the
# host exits with STATUS, prints STDOUT and, on standard error, a line that
# holds ERROR (nothing when ERROR is empty).
# Usage: expect_hosts STATUS STDOUT ERROR [FAKE_CMD_OPTIONS...]
expect_hosts() {
  local expected_status=$1 expected_out=$2 expected_error=$3 host status
  shift 3
  for host in "${hosts[@]}"; do
    [ $# = 0 ] || start_daemon fake_cmd_ready "$fake_cmd" "$@"
    status=0
    timeout 30 "$host" >"$work/host.out" 2>"$work/host.err" || status=$?
    if [ "$status" != "$expected_status" ] || [ "$(cat "$work/host.out")" != "$expected_out" ] ||
       if [ -z "$expected_error" ]; then [ -s "$work/host.err" ]
       else ! grep -qF -- "$expected_error" "$work/host.err"; fi; then
      echo "--- stdout:"; cat "$work/host.out"
      echo "--- stderr:"; cat "$work/host.err"
      fail "$(basename "$host") exited with $status; expected $expected_status," \
        "standard output:"$'\n'"$expected_out"$'\n'"and an error line with: $expected_error"
    fi
    stop_daemon || fail "fake_cmd did not stop cleanly"
  done
}

echo "== a three-node cluster"
expect_hosts 0 $'node number: 1\nnode 0: alpha\nnode 1: beta\nnode 2: gamma\nnodes up: 0 2' '' \
  --node 1 --max-nodes 3 --names alpha,beta,gamma --up 0,2
echo "== a daemon that refuses the node names"
expect_hosts 1 'node number: 0' \
  'cmhost: CMGetNodeName failed: RPC failed status(0) respMsg->status(-1) (category 12, OS error 0, at CMGetNodeNam)' \
  --refuse 2
echo "== no daemon"
expect_hosts 1 $'CM:CmThreadAttach: socket not connected (error=2)\nCM:CMInitContext: CmThreadAttach failed.' \
  'is the cluster-manager daemon running'

echo "== install the daemon's component: the installed cmctl finds the library"
"$cmake" --install "$build" --prefix "$prefix" --component cmdaemon >/dev/null
check_run_paths "$prefix/bin/cmctl" "$prefix/sbin/cmdaemon"
start_daemon fake_cmd_ready "$fake_cmd" --node 1 --max-nodes 3 --names alpha,beta,gamma
timeout 30 "$prefix/bin/cmctl" status >"$work/cmctl.out" 2>&1 || fail "cmctl status: $(cat "$work/cmctl.out")"
grep -q 'local node.*1 (beta)' "$work/cmctl.out" || fail "cmctl status printed: $(cat "$work/cmctl.out")"
stop_daemon || fail "fake_cmd did not stop cleanly"
echo "== the installed example host works"
