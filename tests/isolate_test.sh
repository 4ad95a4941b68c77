#!/usr/bin/env bash
# isolate.sh itself, on a tree laid out under /tmp: the command's folder, the
# working directory and each --keep folder stay visible at their paths in the
# private /tmp, nothing else of /tmp does, and a test list is taken without a
# namespace. Runs inside a private /tmp of its own (isolate.sh), whose
# contents play the real /tmp.
#
# Usage: isolate_test.sh ISOLATE_SH
set -uo pipefail
isolate=$1

if [ "${CM_TEST_SHARED_TMP:-0}" = 1 ] || [ "$(findmnt -n -o SOURCE /tmp)" != cmtest ]; then
  echo "SKIP: needs a private /tmp of isolate.sh to lay out its fixture in"
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect NAME WANT GOT
expect() {
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

# The "real" /tmp of this test: a tree with a program and a working folder,
# data kept on request, a folder nobody keeps, a link to the program from a
# folder of its own, and a stand-in for a daemon's socket.
root=/tmp/iso
mkdir -p $root/tree/bin $root/tree/work $root/data $root/hidden $root/links
echo data > $root/data/file
echo secret > $root/hidden/secret
: > /tmp/.vantikcmsock
ln -s ../tree/bin/probe $root/links/probe
# The probe reports its mount namespace, its working directory, what /tmp
# holds, and which of the paths it is given exist.
cat > $root/tree/bin/probe <<'EOF'
#!/usr/bin/env bash
echo "ns $(readlink /proc/self/ns/mnt)"
echo "cwd $PWD"
echo "tmp $(ls -A /tmp | tr '\n' ' ')"
for path in "$@"; do
  [ -e "$path" ] && echo "has $path" || echo "lacks $path"
done
EOF
chmod +x $root/tree/bin/probe
own_ns=$(readlink /proc/self/ns/mnt)
# What the private /tmp holds at its top: the fixture's folder, and the folder
# of this source tree when it lies under /tmp (isolate.sh keeps its own tree).
source_tree=$(realpath "$(dirname "$isolate")/..")
tops=(iso)
[[ $source_tree != /tmp/* ]] || { top=${source_tree#/tmp/}; tops+=("${top%%/*}"); }
tmp_tops="$(printf '%s\n' "${tops[@]}" | sort -u | tr '\n' ' ')"
cd $root/tree/work

# field OUTPUT KEY: the rest of OUTPUT's line that starts with KEY.
field() {
  sed -n "s/^$2 //p" <<<"$1"
}

# A private /tmp: the program, its working folder and the kept data, and not
# the other folder, the socket, or the real /tmp reached through the working
# directory's parent; what the program writes in a kept folder stays there.
for program in $root/tree/bin/probe $root/links/probe; do
  out=$("$isolate" --keep $root/data "$program" $root/data/file $root/hidden/secret \
        /tmp/.vantikcmsock ../../hidden/secret ../../data/file) || fail "$program: status $?"
  [ "$(field "$out" ns)" != "$own_ns" ] || fail "$program: ran in the caller's mount namespace"
  expect "$program: working directory" $root/tree/work "$(field "$out" cwd)"
  expect "$program: /tmp" "$tmp_tops" "$(field "$out" tmp)"
  expect "$program: paths" \
    "has $root/data/file,lacks $root/hidden/secret,lacks /tmp/.vantikcmsock,lacks ../../hidden/secret,has ../../data/file," \
    "$(grep -E '^(has|lacks) ' <<<"$out" | tr '\n' ',')"
done
"$isolate" --keep $root/data sh -c "echo kept > $root/data/written" || fail "writing in a kept folder: status $?"
expect "a file written in a kept folder" kept "$(cat $root/data/written 2>/dev/null)"

# Only the folders asked for: without --keep the data are not there.
out=$("$isolate" $root/tree/bin/probe $root/data/file)
expect "no --keep" "$root/data/file" "$(field "$out" lacks)"

# A test list is taken in the caller's /tmp, with no namespace at all.
out=$("$isolate" --keep $root/data $root/tree/bin/probe --gtest_list_tests)
expect "a test list's namespace" "$own_ns" "$(field "$out" ns)"

# Refusals, each in one line before anything runs: STATUS MESSAGE ARGUMENTS...
while IFS='|' read -r want message args; do
  read -ra argv <<<"$args"
  err=$("$isolate" "${argv[@]}" 2>&1 >/dev/null)
  status=$?
  expect "isolate.sh $args: status" "$want" "$status"
  expect "isolate.sh $args: lines said" 1 "$(grep -c . <<<"$err")"
  grep -qF -- "$message" <<<"$err" || fail "isolate.sh $args: said [$err], not [$message]"
done <<EOF
127|$root/tree/bin/absent: no executable file|$root/tree/bin/absent
127|$root/data/file: no executable file|$root/data/file
125|/tmp itself cannot be kept|--keep /tmp $root/tree/bin/probe
125|usage: isolate.sh|--keep
125|refusing to cover the real /tmp|--inside-namespace-apart-from $own_ns $root/tree/bin/probe
EOF

# Without namespaces the real /tmp is shared, and refused while a daemon's
# socket is there.
err=$(CM_TEST_SHARED_TMP=1 "$isolate" $root/tree/bin/probe 2>&1 >/dev/null)
expect "a shared /tmp with a socket: status" 1 "$?"
grep -qF "/tmp/.vantikcmsock exists" <<<"$err" || fail "a shared /tmp with a socket: said [$err]"
rm /tmp/.vantikcmsock
out=$(CM_TEST_SHARED_TMP=1 "$isolate" $root/tree/bin/probe $root/hidden/secret)
expect "a shared /tmp: namespace" "$own_ns" "$(field "$out" ns)"
expect "a shared /tmp: contents" "$root/hidden/secret" "$(field "$out" has)"

[ "$failures" = 0 ] || exit 1
echo "isolate.sh: all checks passed"
