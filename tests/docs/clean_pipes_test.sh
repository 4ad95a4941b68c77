#!/bin/bash
# The daily removal of event pipes: only FIFOs named as the library names
# them, unwritten for longer than the age given, whose process is gone.
set -euo pipefail
clean=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# A pid no process can have: above the kernel's largest.
gone=$(( $(cat /proc/sys/kernel/pid_max) + 1 ))
old='3 days ago'
make() { # KIND NAME AGE
  case $1 in
    fifo) mkfifo "$dir/$2" ;;
    file) : >"$dir/$2" ;;
    link) ln -s "$dir/target" "$dir/$2" ;;
    dir) mkdir "$dir/$2" ;;
  esac
  touch -h -d "$3" "$dir/$2"
}
mkfifo "$dir/target"

# name, kind, age, whether it must go
cases=(
  "cmGroupEvent${gone}_${gone}_55d0c0ffee fifo old gone"
  "cmGroupEvent$$_$$_55d0c0ffee fifo old kept"            # its host still runs
  "cmGroupEvent${gone}_7_abc fifo now kept"               # written lately
  "cmGroupEvent${gone}_7_abd file old kept"               # not a pipe
  "cmGroupEvent${gone}_7_abe link old kept"               # a link, even to a pipe
  "cmGroupEvent${gone}_7_abf dir old kept"
  "cmGroupEvent${gone}_x_abc fifo old kept"               # not the library's shape
  "cmGroupEventnotapid fifo old kept"
  "otherprogram fifo old kept"
  ".vantikcmsock fifo old kept"
)
for entry in "${cases[@]}"; do
  read -r name kind age _ <<<"$entry"
  [ "$age" = old ] && age=$old
  make "$kind" "$name" "$age"
done

out=$("$clean" "$dir" 1440)
[ "$out" = "cmdaemon-clean-pipes: removed 1 event pipe(s) left in $dir" ] || { echo "printed: $out"; exit 1; }
for entry in "${cases[@]}"; do
  read -r name kind _ fate <<<"$entry"
  if [ "$fate" = gone ] && [ -e "$dir/$name" ]; then echo "FAIL: $name ($kind) was kept"; exit 1; fi
  if [ "$fate" = kept ] && [ ! -e "$dir/$name" ] && [ ! -L "$dir/$name" ]; then
    echo "FAIL: $name ($kind) was removed"; exit 1
  fi
done
[ -p "$dir/target" ] || { echo "FAIL: a link's target was removed"; exit 1; }

# A bad age is refused before anything is removed.
if "$clean" "$dir" 1d 2>/dev/null; then echo "FAIL: an age of \"1d\" was taken"; exit 1; fi
echo "ok"
