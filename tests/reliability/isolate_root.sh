#!/bin/sh
# Runs one test process as real root with a private, empty /tmp (a mount
# namespace without a user namespace), so that it can create files owned by
# other users and run a process under another uid. Elsewhere the test runs
# without CM_REAL_ROOT and skips itself before touching /tmp.
set -eu
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  export CM_REAL_ROOT=1
  exec unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o mode=1777 cmtest /tmp && exec "$@"' isolate_root "$@"
fi
exec "$@"
