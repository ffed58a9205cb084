#!/usr/bin/env bash
# The reference build must fail on a public name without documentation and
# name it. Each case adds one undocumented name to a copy of the headers and
# runs Doxygen and the man-page writer as the build does; the unchanged copy
# must pass, so that a failure is the added name's.
# Usage: check-undocumented.sh DOXYFILE MKMAN EXPORTED_FUNCTIONS INCLUDE_DIR
set -uo pipefail
doxyfile=$1 mkman=$2 exported=$3 include=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Builds the reference from the headers in $work/NAME; prints what it said.
build() {
  local dir=$work/$1
  { cat "$doxyfile"
    echo "INPUT = $dir"
    echo "OUTPUT_DIRECTORY = $dir/out"
    echo "STRIP_FROM_PATH = $dir"; } | (cd "$dir" && doxygen - 2>&1) &&
    python3 "$mkman" "$dir/out/xml" "$dir/out/man" 1.0.0 "$exported" 2>&1
}

failed=0
mkdir -p "$work/clean" && cp "$include"/*.h* "$work/clean/"
if ! out=$(build clean); then
  echo "FAIL: the unchanged header does not pass: $out"
  failed=1
fi

# name|header|what its copy gets (sed script)
while IFS='|' read -r name file script; do
  [ -n "$name" ] || continue
  mkdir -p "$work/$name" && cp "$include"/*.h* "$work/$name/"
  sed "$script" "$include/$file" >"$work/$name/$file"
  cmp -s "$include/$file" "$work/$name/$file" && { echo "FAIL: case $name changed nothing"; failed=1; continue; }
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
ju_serial_undocumented_call|juserialport.h|s/^G_END_DECLS/gint32 ju_serial_undocumented_call(gint32 code);\n&/
ju_serial_undocumented_inline|juserialport.h|s/^G_END_DECLS/static inline int ju_serial_undocumented_inline(void) { return 0; }\n&/
JUSerialUndocumentedType|juserialport.h|s/^G_END_DECLS/typedef int JUSerialUndocumentedType;\n&/
JU_SERIAL_UNDOCUMENTED_MACRO|juserialport.h|s/^G_END_DECLS/#define JU_SERIAL_UNDOCUMENTED_MACRO 1\n&/
JU_SERIAL_PARITY_UNDOCUMENTED|juserialport.h|s/^\( *JU_SERIAL_PARITY_SPACE = 4\)$/\1,\n  JU_SERIAL_PARITY_UNDOCUMENTED = 5/
undocumented_member|juserialport.hpp|s/^ private:$/  int undocumented_member() const noexcept { return 0; }\n&/
undocumented_value|juserialport.hpp|s/^\( *\)space = JU_SERIAL_PARITY_SPACE$/&,\n\1undocumented_value = 5/
UndocumentedClass|juserialport.hpp|s/^}  \/\/ namespace juserial$/class UndocumentedClass {};\n&/
CASES
exit $failed
