# Shell functions of the install tests, sourced by their scripts: failing with
# a message, starting a daemon and waiting until it serves, stopping it by its
# pid, and checking that installed programs carry no run path into the build.
# A script sets $work (a scratch folder) before it starts a daemon.
daemon_pid=

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Starts COMMAND in the background and waits (at most 10 s) until the shell
# function READY succeeds; the daemon's output goes to $work/daemon.out and .err.
# Usage: start_daemon READY COMMAND...
start_daemon() {
  local ready=$1
  shift
  "$@" >"$work/daemon.out" 2>"$work/daemon.err" &
  daemon_pid=$!
  for _ in $(seq 100); do
    "$ready" && return 0
    kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon exited: $(cat "$work/daemon.err")"
    sleep 0.1
  done
  fail "the daemon does not serve after 10 s: $(cat "$work/daemon.err")"
}

# Stops the daemon by its pid: SIGTERM, then SIGKILL if it is still there
# after 5 s. Returns the daemon's exit status.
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

# Fails unless every folder of each ELF file's run path is relative to the
# file itself ($ORIGIN), or the file has none.
# Usage: check_run_paths FILE...
check_run_paths() {
  local file paths folder folders
  for file in "$@"; do
    [ -f "$file" ] || fail "not installed: $file"
    paths=$(readelf -d "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    IFS=: read -ra folders <<<"$paths"
    for folder in "${folders[@]}"; do
      case "$folder" in
        '$ORIGIN'*) ;;
        *) fail "$file carries the run path $paths" ;;
      esac
    done
  done
}

# Re-runs the calling script in a mount namespace of its own, where it may
# mount over system folders without the machine seeing it, and gives it a
# private /tmp there. Without root or mount namespaces the script is skipped
# (exit 77). Usage: enter_private_mounts "$@" (the script's own arguments)
enter_private_mounts() {
  if [ "${CM_PRIVATE_MOUNTS:-0}" = 1 ]; then
    mount -t tmpfs -o mode=1777 cmtest /tmp
    return 0
  fi
  if [ "$(id -u)" != 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIP: $(basename "$0") needs root and mount namespaces"
    exit 77
  fi
  CM_PRIVATE_MOUNTS=1 exec unshare -m --propagation private bash "$0" "$@"
}
