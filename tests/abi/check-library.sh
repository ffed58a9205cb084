#!/bin/sh
# Reads the built library and fails unless its dynamic interface is what the
# device expects: exactly the listed functions exported (no data, no C++ or
# helper symbols), the soname libjuserialport.so.1, NEEDED only libvelmo.so,
# GLib and the C library, and no newer glibc symbol version than the
# architecture's baseline. Prints what it found.
# Usage: check-library.sh READELF LIBRARY EXPECTED_FUNCTIONS_FILE
set -eu
readelf=$1 lib=$2 expected=$3
[ -f "$lib" ] || { echo "no library at $lib"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

machine=$("$readelf" -hW "$lib" | sed -n 's/^ *Machine: *//p')
echo "library: $lib ($machine)"

# Exported: every defined symbol of the dynamic table that is not local.
"$readelf" --dyn-syms -W "$lib" |
  awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" { print $4, $5, $8 }' >"$tmp/defined"
awk '$1 != "FUNC" { print }' "$tmp/defined" >"$tmp/not-functions"
if [ -s "$tmp/not-functions" ]; then
  fail "exported symbols that are not functions (type binding name):"
  sed 's/^/  /' "$tmp/not-functions"
fi
awk '{ print $3 }' "$tmp/defined" | sed 's/@.*//' | LC_ALL=C sort -u >"$tmp/exported"
grep -v '^#' "$expected" | grep -v '^$' | LC_ALL=C sort -u >"$tmp/wanted"
LC_ALL=C comm -13 "$tmp/wanted" "$tmp/exported" >"$tmp/extra"
LC_ALL=C comm -23 "$tmp/wanted" "$tmp/exported" >"$tmp/missing"
[ ! -s "$tmp/extra" ] || { fail "exported but not part of the interface:"; sed 's/^/  /' "$tmp/extra"; }
[ ! -s "$tmp/missing" ] || { fail "part of the interface but not exported:"; sed 's/^/  /' "$tmp/missing"; }
echo "exported functions: $(wc -l <"$tmp/exported") (expected $(wc -l <"$tmp/wanted"))"

"$readelf" -dW "$lib" >"$tmp/dynamic"
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' "$tmp/dynamic")
echo "SONAME: $soname"
[ "$soname" = libjuserialport.so.1 ] || fail "SONAME is '$soname', not libjuserialport.so.1"

sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' "$tmp/dynamic" >"$tmp/needed"
echo "NEEDED: $(tr '\n' ' ' <"$tmp/needed")"
printf '%s\n' libc.so.6 libglib-2.0.so.0 libvelmo.so | LC_ALL=C sort >"$tmp/needed-wanted"
LC_ALL=C sort -u "$tmp/needed" >"$tmp/needed-sorted"
extra=$(LC_ALL=C comm -13 "$tmp/needed-wanted" "$tmp/needed-sorted" | tr '\n' ' ')
missing=$(LC_ALL=C comm -23 "$tmp/needed-wanted" "$tmp/needed-sorted" | tr '\n' ' ')
[ -z "$extra" ] || fail "NEEDED has more than libvelmo.so, GLib and the C library: $extra"
[ -z "$missing" ] || fail "NEEDED lacks $missing"

# The oldest glibc the device may have: the architecture's first symbol
# version, except where the library needs one that glibc renewed since.
case $machine in
  ARM) baseline=GLIBC_2.4 ;;
  AArch64) baseline=GLIBC_2.17 ;;
  *X86-64*) baseline=GLIBC_2.14 ;; # memcpy was renewed in 2.14 on x86-64
  *) fail "no glibc baseline known for machine '$machine'"; baseline=GLIBC_0 ;;
esac
"$readelf" --dyn-syms -W "$lib" |
  awk '$7 == "UND" { print $8 }' | sed -n 's/^\([^@]*\)@\(GLIBC_[0-9.]*\).*/\2 \1/p' |
  sort -V >"$tmp/glibc"
highest=$(tail -n 1 "$tmp/glibc" | cut -d' ' -f1)
echo "highest GLIBC version required: ${highest:-none} (baseline $baseline), by: $(awk -v v="$highest" '$1 == v { printf "%s ", $2 }' "$tmp/glibc")"
[ -n "$highest" ] || fail "found no glibc symbol version: the library calls the C library"
if [ -n "$highest" ] && [ "$(printf '%s\n%s\n' "$baseline" "$highest" | sort -V | tail -n 1)" != "$baseline" ]; then
  fail "needs $highest, newer than the baseline $baseline:"
  while read -r v s; do
    [ "$(printf '%s\n%s\n' "$baseline" "$v" | sort -V | tail -n 1)" = "$baseline" ] || echo "  $s@$v"
  done <"$tmp/glibc"
fi

[ $failed -eq 0 ] && echo "library interface as expected"
exit $failed
