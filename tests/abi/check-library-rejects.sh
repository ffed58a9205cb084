#!/usr/bin/env bash
# The interface check must pass a library that is right and name the fault in
# each one that is wrong: one good library, then one per fault, each built
# with the same compiler from stubs of the listed functions.
# Usage: check-library-rejects.sh CC READELF EXPECTED_FUNCTIONS_FILE VELMO_LIBRARY GLIB_LIBRARY
# (JU_CC_FLAGS: more compiler flags, e.g. --sysroot=DIR)
set -euo pipefail
cc=$1 readelf=$2 expected=$3 velmo=$4 glib=$5
check=$(dirname "$0")/check-library.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
functions=$(grep -v '^#' "$expected" | grep -v '^$')
failed=0

# try NAME WANT [OMIT] [EXTRA_SOURCE] [LINK_FLAGS...]: WANT "" means the check must pass.
try() {
  local name=$1 want=$2 omit=${3:-} source=${4:-}
  shift $(($# < 4 ? $# : 4))
  grep -vxF "${omit:-//}" <<<"$functions" | sed 's/.*/int &(void) { return 0; }/' >"$tmp/$name.c"
  printf '%s\n' "$source" >>"$tmp/$name.c"
  # shellcheck disable=SC2086 # JU_CC_FLAGS are words
  "$cc" ${JU_CC_FLAGS:-} -shared -fPIC -o "$tmp/$name.so" "$tmp/$name.c" -Wl,--no-as-needed \
    -Wl,-soname,libjuserialport.so.1 "$@" "$velmo" "$glib"
  local status=0 out
  out=$(sh "$check" "$readelf" "$tmp/$name.so" "$expected" 2>&1) || status=$?
  if [ -z "$want" ]; then
    [ $status -eq 0 ] || { echo "FAIL: $name was rejected:"; echo "$out"; failed=1; return; }
    echo "$name: accepted"
  elif [ $status -eq 0 ] || ! grep -qF -- "$want" <<<"$out"; then
    echo "FAIL: $name: expected a failure saying '$want', got status $status:"; echo "$out"; failed=1
  else
    echo "$name: rejected ($want)"
  fi
}

try good ""
try data_object "exported symbols that are not functions" "" "int exported_table[4];"
try helper_function "exported but not part of the interface" "" "int ju_serial_helper(void) { return 1; }"
try missing_function "part of the interface but not exported" wrap_close
try wrong_soname "SONAME is 'libjuserialport.so.2'" "" "" -Wl,-soname,libjuserialport.so.2
try cxx_runtime "NEEDED has more than libvelmo.so, GLib and the C library: libstdc++" "" "" -lstdc++
try math_library "NEEDED has more than libvelmo.so, GLib and the C library: libm" "" "" -lm
try newer_glibc "newer than the baseline" "" \
  "extern void *reallocarray(void *, __SIZE_TYPE__, __SIZE_TYPE__);
__attribute__((visibility(\"hidden\"))) void *grow(void *p) { return reallocarray(p, 2, 8); }"
exit $failed
