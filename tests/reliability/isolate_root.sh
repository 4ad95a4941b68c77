#!/bin/sh
# Runs one test process as real root with a private, empty /tmp (a mount
# namespace without a user namespace), so that it can create files owned by
# other users and run a process under another uid. Elsewhere the test runs
# without CM_REAL_ROOT and skips itself before touching /tmp. Takes the
# options of tests/isolate.sh (--keep DIR), which does the work.
exec "$(dirname "$0")/../isolate.sh" --real-root "$@"
