#!/bin/sh
# Runs one test process with a private, empty /tmp: the library talks to the
# fixed socket /tmp/.vantikcmsock and creates its event pipes in /tmp, so
# tests run in parallel without meeting each other or the machine's daemon.
# A user and mount namespace (unshare -rm) needs no privileges. Where
# namespaces are unavailable, CM_TEST_SHARED_TMP=1 runs in the real /tmp;
# scripts/test then runs the suites one at a time.
set -eu
if [ "${CM_TEST_SHARED_TMP:-0}" = 1 ]; then
  if [ -e /tmp/.vantikcmsock ]; then
    echo "isolate.sh: /tmp/.vantikcmsock exists (a daemon is running?); refusing to test in the shared /tmp" >&2
    exit 1
  fi
  exec "$@"
fi
exec unshare -rm sh -c 'mount -t tmpfs -o mode=1777 cmtest /tmp && exec "$@"' isolate "$@"
