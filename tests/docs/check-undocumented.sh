#!/usr/bin/env bash
# The reference build must fail on a public name without documentation and
# name it. Each case adds one undocumented name to a copy of the header and
# runs Doxygen and the man-page writer as the build does; the unchanged copy
# must pass, so that a failure is the added name's.
# Usage: check-undocumented.sh DOXYFILE MKMAN EXPORTED_FUNCTIONS HEADER
set -uo pipefail
doxyfile=$1 mkman=$2 exported=$3 header=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Builds the reference from $work/NAME/juserialport.h; prints what it said.
build() {
  local dir=$work/$1
  { cat "$doxyfile"
    echo "INPUT = $dir/juserialport.h"
    echo "OUTPUT_DIRECTORY = $dir/out"
    echo "STRIP_FROM_PATH = $dir"; } | (cd "$dir" && doxygen - 2>&1) &&
    python3 "$mkman" "$dir/out/xml" "$dir/out/man" 1.0.0 "$exported" 2>&1
}

failed=0
mkdir -p "$work/clean" && cp "$header" "$work/clean/"
if ! out=$(build clean); then
  echo "FAIL: the unchanged header does not pass: $out"
  failed=1
fi

# name|what the copy gets (sed script)
while IFS='|' read -r name script; do
  [ -n "$name" ] || continue
  mkdir -p "$work/$name"
  sed "$script" "$header" >"$work/$name/juserialport.h"
  cmp -s "$header" "$work/$name/juserialport.h" && { echo "FAIL: case $name changed nothing"; failed=1; continue; }
  if out=$(build "$name"); then
    echo "FAIL: undocumented $name passed"
    failed=1
  elif ! grep -q "$name" <<<"$out"; then
    echo "FAIL: undocumented $name failed without naming it: $out"
    failed=1
  else
    echo "undocumented $name: refused"
  fi
done <<'CASES'
ju_serial_undocumented_call|s/^G_END_DECLS/gint32 ju_serial_undocumented_call(gint32 code);\n&/
JUSerialUndocumentedType|s/^G_END_DECLS/typedef int JUSerialUndocumentedType;\n&/
JU_SERIAL_UNDOCUMENTED_MACRO|s/^G_END_DECLS/#define JU_SERIAL_UNDOCUMENTED_MACRO 1\n&/
JU_SERIAL_PARITY_UNDOCUMENTED|s/^\( *JU_SERIAL_PARITY_SPACE = 4\)$/\1,\n  JU_SERIAL_PARITY_UNDOCUMENTED = 5/
CASES
exit $failed
