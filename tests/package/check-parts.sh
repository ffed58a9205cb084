#!/usr/bin/env bash
# A build without libmodbus and GIO, as a device SDK may be: configure leaves
# out the parts that need them, each with one line that names the part, what
# is missing and the option, and builds the library; with that option given
# on the command line, configure fails with the same line instead. Against
# the device's own libvelmo.so (VELMO_DIR's plays it) without the stand-in,
# the tests are left out with one line and the rest builds.
# Usage: check-parts.sh SOURCE_DIR WORK_DIR VELMO_DIR
set -euo pipefail
source=$1 work=$2 velmo=$3
cmake=${JU_CMAKE:-cmake}
rm -rf "$work"
mkdir -p "$work/pkgconfig"

die() { echo "FAIL: $*"; exit 1; }

# Every .pc file this machine's pkg-config sees, but those two.
while IFS= read -r dir; do
  for pc in "$dir"/*.pc; do
    [ -f "$pc" ] && [ ! -e "$work/pkgconfig/${pc##*/}" ] && cp "$pc" "$work/pkgconfig/"
  done
done < <(pkg-config --variable pc_path pkg-config | tr ':' '\n')
rm -f "$work/pkgconfig/libmodbus.pc" "$work/pkgconfig/gio-2.0.pc"
export PKG_CONFIG_LIBDIR=$work/pkgconfig
configure() {  # BUILD_DIR OPTION...
  local dir=$1
  shift
  "$cmake" -S "$source" -B "$dir" -DJU_BUILD_TESTS=OFF -DJU_BUILD_DOCS=OFF "$@" >"$dir.log" 2>&1
}

expected='-- juserial-sim: left out, libmodbus not found (JU_BUILD_TOOLS)
-- line-monitor: left out, gio-2.0 not found (JU_BUILD_EXAMPLES)
-- modbus-read, modbus-read-cpp: left out, libmodbus not found (JU_BUILD_EXAMPLES)
-- modbus-poll: left out, gio-2.0 not found (JU_BUILD_EXAMPLES)
-- juserial modbus: left out, libmodbus not found (JU_BUILD_TOOLS)'
configure "$work/auto" || { cat "$work/auto.log"; die "configure without libmodbus and GIO failed"; }
[ "$(grep 'left out' "$work/auto.log")" = "$expected" ] ||
  { cat "$work/auto.log"; die "configure did not say exactly what it left out"; }
"$cmake" --build "$work/auto" -j 2 --target juserialport juserial hello >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; die "the library, juserial and hello did not build"; }
echo "left out, each in one line; the library, juserial and hello built"

for asked in "JU_BUILD_EXAMPLES line-monitor: left out, gio-2.0 not found (JU_BUILD_EXAMPLES)" \
  "JU_BUILD_TOOLS juserial-sim: left out, libmodbus not found (JU_BUILD_TOOLS)"; do
  option=${asked%% *} line=${asked#* }
  ! configure "$work/$option" -D"$option"=ON || die "-D$option=ON configured without what it needs"
  grep -qF "$line" "$work/$option.log" || { cat "$work/$option.log"; die "-D$option=ON did not fail with: $line"; }
  # Once asked for, the part stays asked for in that build folder.
  ! configure "$work/$option" || die "configure again after -D$option=ON left the part out"
  echo "-D$option=ON fails: $line"
done

# The device's client library has no control side for the tests to script.
line='-- the tests: left out, no parameter-service stand-in with JU_VELMO_STANDIN=OFF (JU_BUILD_TESTS)'
"$cmake" -S "$source" -B "$work/device-velmo" -DJU_BUILD_DOCS=OFF -DJU_VELMO_STANDIN=OFF \
  -DCMAKE_LIBRARY_PATH="$velmo" >"$work/device-velmo.log" 2>&1 ||
  { cat "$work/device-velmo.log"; die "-DJU_VELMO_STANDIN=OFF alone did not configure"; }
grep -qxF -- "$line" "$work/device-velmo.log" ||
  { cat "$work/device-velmo.log"; die "-DJU_VELMO_STANDIN=OFF did not say: $line"; }
# juserial-sim loads the stand-in into the application: without it, none.
sim_line='-- juserial-sim: left out, no parameter-service stand-in with JU_VELMO_STANDIN=OFF (JU_BUILD_TOOLS)'
grep -qxF -- "$sim_line" "$work/device-velmo.log" ||
  { cat "$work/device-velmo.log"; die "-DJU_VELMO_STANDIN=OFF did not say: $sim_line"; }
"$cmake" --build "$work/device-velmo" -j 2 >"$work/device-velmo-build.log" 2>&1 ||
  { cat "$work/device-velmo-build.log"; die "the build against the device's libvelmo.so failed"; }
echo "-DJU_VELMO_STANDIN=OFF alone: $line; the rest built"
