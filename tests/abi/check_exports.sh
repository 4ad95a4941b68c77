#!/usr/bin/env bash
# Compares the dynamic symbol table of the library with the list of names it
# exports (one a line), and checks that slosFillErr, which the host provides,
# is an undefined weak symbol, so that a host without it still loads.
# Usage: check_exports.sh NM LIBRARY EXPORTS
set -euo pipefail
nm=$1 library=$2 exports=$3

defined=$("$nm" -D --defined-only --format=posix "$library" | cut -d' ' -f1 | sed 's/@.*//' | sort)
expected=$(grep -v '^$' "$exports" | sort)
if [ "$defined" != "$expected" ]; then
  echo "exported symbols differ from $exports (- expected, + exported):"
  diff <(echo "$expected") <(echo "$defined") | grep '^[<>]' | sed 's/^</-/; s/^>/+/'
  exit 1
fi

host=$("$nm" -D --format=posix "$library" | awk '$1 == "slosFillErr" { print $2 }')
if [ "$host" != w ]; then
  echo "slosFillErr: symbol type '${host:-absent}', expected 'w' (undefined weak)"
  exit 1
fi
echo "$(echo "$defined" | wc -l) exported symbols as listed; slosFillErr undefined weak"
