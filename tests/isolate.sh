#!/usr/bin/env bash
# Runs one test process with a private, empty /tmp: the library talks to the
# fixed socket /tmp/.vantikcmsock and creates its event pipes in /tmp, so
# tests run in parallel without meeting each other or the machine's daemon.
# A user and mount namespace (unshare -rm) needs no privileges. Where
# namespaces are unavailable, CM_TEST_SHARED_TMP=1 runs in the real /tmp;
# scripts/test then runs the suites one at a time.
#
#   tests/isolate.sh [--real-root] [--keep DIR]... COMMAND [ARG]...
#
# A tree that lies under /tmp keeps working: the source tree this script
# belongs to, the working directory, the command's folder and every --keep
# DIR are bound back at their own paths inside the private /tmp. Nothing else
# of the real /tmp shows there, and the command is checked to be runnable
# there before it starts, so a hidden program is named at once.
#
# --real-root: for the suites that need files of other users, runs as real
# root in a mount namespace alone (no user namespace) and sets CM_REAL_ROOT=1;
# without root it runs the command as it is, and those suites skip.
#
# COMMAND --gtest_list_tests runs the command directly: gtest_discover_tests
# lists a suite's cases through the same emulator that runs them, and a list
# touches nothing in /tmp.
set -euo pipefail

usage() {
  echo "usage: isolate.sh [--real-root] [--keep DIR]... COMMAND [ARG]..." >&2
  exit 125
}

fail() {
  echo "isolate.sh: $1" >&2
  exit "${2:-125}"
}

real_root=0
keep=()
outer_namespace=   # set only on the run inside the new namespace
while [ $# -gt 0 ]; do
  case $1 in
    --real-root) real_root=1; shift ;;
    --keep) [ $# -ge 2 ] || usage; keep+=("$2"); shift 2 ;;
    --inside-namespace-apart-from) [ $# -ge 2 ] || usage; outer_namespace=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "isolate.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || usage

# require_runnable COMMAND WHERE: COMMAND names an executable file, or a program on PATH.
require_runnable() {
  if [[ $1 == */* ]]; then
    [ -f "$1" ] && [ -x "$1" ] && return 0
  else
    command -v "$1" >/dev/null && return 0
  fi
  fail "$1: no executable file of that name$2" 127
}

self=$(realpath "${BASH_SOURCE[0]}")
tmp=$(realpath /tmp)

# kept_folders COMMAND: sets kept to the folders of the real /tmp that must
# stay visible for COMMAND, resolved, without repeats or folders lying inside
# another.
kept_folders() {
  local candidates=("$(dirname "$(dirname "$self")")" "$PWD") dir resolved
  if [[ $1 == */* ]]; then
    candidates+=("$(dirname "$1")" "$(dirname "$(realpath -e "$1")")")
  fi
  for dir in "${keep[@]}"; do
    # A folder not made yet (a build tree of another width, say) has nothing to keep.
    resolved=$(realpath -e "$dir" 2>/dev/null) || continue
    [ "$resolved" != "$tmp" ] ||
      fail "--keep $dir: /tmp itself cannot be kept in a private /tmp; keep a folder inside it"
    candidates+=("$resolved")
  done
  local under=() other covered
  for dir in "${candidates[@]}"; do
    resolved=$(realpath -e "$dir")
    [[ $resolved == "$tmp"/* ]] && under+=("$resolved")
  done
  kept=()
  for dir in "${under[@]}"; do
    covered=0
    for other in "${under[@]}"; do
      [[ $dir == "$other"/* ]] && covered=1
    done
    for other in "${kept[@]}"; do
      [[ $dir == "$other" ]] && covered=1
    done
    [ "$covered" = 1 ] || kept+=("$dir")
  done
}

# Inside the new mount namespace: an empty tmpfs on /tmp, with the kept
# folders (resolved by the caller) bound back from the real /tmp, reached
# through the working directory, which stays on the real /tmp while the tmpfs
# covers it.
make_private_tmp() {
  local cwd=$PWD dir
  cd "$tmp"
  mount -t tmpfs -o mode=1777 cmtest "$tmp"
  for dir in "${keep[@]}"; do
    mkdir -p "$dir"
    # Not canonicalised: the source is relative to the covered real /tmp.
    mount --no-canonicalize --rbind "./${dir#"$tmp"/}" "$dir" ||
      fail "cannot keep $dir visible in the private /tmp"
  done
  # Entered anew, so that .. from here leads into the private /tmp, never the real one.
  cd "$cwd" || fail "the working directory $cwd is not visible in the private /tmp"
  if [ ${#keep[@]} -eq 0 ]; then
    require_runnable "$1" " in the private /tmp, which keeps nothing of the real /tmp"
  else
    require_runnable "$1" " in the private /tmp, which keeps only ${keep[*]} of the real /tmp"
  fi
}

if [ -n "$outer_namespace" ]; then
  [ "$(readlink /proc/self/ns/mnt)" != "$outer_namespace" ] ||
    fail "not in a mount namespace of its own; refusing to cover the real /tmp"
  make_private_tmp "$1"
  exec "$@"
fi

if [ "${2:-}" = --gtest_list_tests ]; then
  exec "$@"
fi
require_runnable "$1" ""

kept_folders "$1"
forward=(--inside-namespace-apart-from "$(readlink /proc/self/ns/mnt)")
for dir in "${kept[@]}"; do forward+=(--keep "$dir"); done

if [ "$real_root" = 1 ]; then
  if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
    export CM_REAL_ROOT=1
    exec unshare -m --propagation private "$self" "${forward[@]}" -- "$@"
  fi
  exec "$@"
fi

if [ "${CM_TEST_SHARED_TMP:-0}" = 1 ]; then
  if [ -e /tmp/.vantikcmsock ]; then
    fail "/tmp/.vantikcmsock exists (a daemon is running?); refusing to test in the shared /tmp" 1
  fi
  exec "$@"
fi
exec unshare -rm --propagation private "$self" "${forward[@]}" -- "$@"
