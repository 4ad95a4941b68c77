#!/usr/bin/env bash
# Every man page of the project renders as Debian shows it: groff reads it
# without a warning, man-db formats it, whatis can read its NAME line, and
# its title names its own file.
#
# Usage: man_pages_test.sh MAN_DIR
set -euo pipefail
dir=$1

for tool in groff man lexgrog; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (groff-base, man-db)"; exit 77; }
done

shopt -s nullglob
pages=("$dir"/*.[1-8])
[ "${#pages[@]}" -gt 0 ] || { echo "FAIL: no man pages in $dir" >&2; exit 1; }

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

for page in "${pages[@]}"; do
  file=${page##*/}
  name=${file%.*}
  section=${file##*.}

  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "$file: groff exited with $?"
  [ -z "$warnings" ] || fail "$file: groff warns:"$'\n'"$warnings"

  # man-db as a user runs it, with its own checks of the source.
  rendered=$(MANWIDTH=80 man --warnings -l "$page" 2>"$errors" </dev/null) || fail "$file: man -l exited with $?"
  [ ! -s "$errors" ] || fail "$file: man -l warns:"$'\n'"$(cat "$errors")"
  grep -q '^NAME' <<<"$rendered" || fail "$file: man -l shows no NAME section"

  title=$(awk '$1 == ".TH" { print $2, $3; exit }' "$page")
  [ "$title" = "${name^^} $section" ] || fail "$file: .TH says \"$title\", not \"${name^^} $section\""

  whatis=$(lexgrog "$page" 2>&1) || fail "$file: whatis cannot read its NAME line: $whatis"
  grep -q "\"$name - " <<<"$whatis" || fail "$file: whatis reads \"$whatis\""
done
[ "$failed" = 0 ] || exit 1
echo "PASS: ${#pages[@]} pages"
