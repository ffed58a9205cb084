#!/usr/bin/env bash
# Installs the build into a staging prefix, checks the installed tree, then
# builds two small device programs against it, one in C and one in C++ (without
# exceptions or RTTI), each with pkg-config and with find_package(juserialport),
# and runs them (under the emulator when the build is a cross build). A native
# build also installs the PC-only parts (juserial-sim and the stand-in client),
# which then run the installed juserial, the consumers, an installed example
# and start/stop from a clean environment; a device build must not. With
# JU_PACKAGE_SYSROOT set (an SDK build), the tree checked and built against is
# the one installed into that sysroot, as the device developer installs it
# (DESTDIR=SYSROOT cmake --install BUILD --prefix /usr); exit 77 (skipped)
# while it is not there.
# Usage: check-package.sh BUILD_DIR CONSUMER_SOURCE_DIR CC CXX PKG_CONFIG VELMO_DIR
#                         READELF [TOOLCHAIN_FILE [EMULATOR...]]
set -euo pipefail
build=$1 source=$2 cc=$3 cxx=$4 pkgconfig=$5 velmo_dir=$6 readelf=$7
toolchain=${8:-}
shift $(($# < 8 ? $# : 8))
emulator=("$@")
cmake=${JU_CMAKE:-cmake}
sysroot=${JU_PACKAGE_SYSROOT:-}

work=$build/tests/package/work
stage=$work/stage
rm -rf "$work"
mkdir -p "$work"

step() { echo "== $*"; }
die() { echo "FAIL: $*"; exit 1; }

sysroot_flags=()
if [ -n "$sysroot" ]; then
  stage=$sysroot/usr
  [ -f "$stage/lib/cmake/juserialport/juserialportConfig.cmake" ] || {
    echo "skipped: not installed into the sysroot yet: DESTDIR=$sysroot $cmake --install $build --prefix /usr"
    exit 77
  }
  # A library of another build there would be tested instead of this one.
  build_id() { "$readelf" -nW "$1" | sed -n 's/.*Build ID: //p'; }
  built=$(ls "$build"/src/libjuserialport.so.1.*.*) || die "no library in $build/src"
  [ "$(build_id "$built")" = "$(build_id "$stage/lib/$(basename "$built")")" ] ||
    die "$stage/lib holds another build of the library: install this one again"
  step "installed into the sysroot $sysroot"
  sysroot_flags=(--sysroot="$sysroot")
  export PKG_CONFIG_SYSROOT_DIR=$sysroot
  export PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig:$stage/lib/arm-linux-gnueabihf/pkgconfig:$stage/share/pkgconfig
  unset PKG_CONFIG_PATH
else
  step "install into $stage"
  "$cmake" --install "$build" --prefix "$stage" >"$work/install.log" || { cat "$work/install.log"; die "install failed"; }
  export PKG_CONFIG_PATH=$stage/lib/pkgconfig
fi

step "installed tree"
real=$(cd "$stage/lib" && ls libjuserialport.so.1.*.* 2>/dev/null) || die "no lib/libjuserialport.so.1.x.y"
[ -f "$stage/lib/$real" ] && [ ! -L "$stage/lib/$real" ] || die "$real is not a file"
[ "$(readlink "$stage/lib/libjuserialport.so.1")" = "$real" ] || die "libjuserialport.so.1 does not point at $real"
[ "$(readlink "$stage/lib/libjuserialport.so")" = libjuserialport.so.1 ] ||
  die "libjuserialport.so does not point at libjuserialport.so.1"
for f in include/juserialport.h include/juserialport.hpp lib/pkgconfig/juserialport.pc lib/cmake/juserialport/juserialportConfig.cmake \
  lib/cmake/juserialport/juserialportConfigVersion.cmake lib/cmake/juserialport/juserialportTargets.cmake; do
  [ -f "$stage/$f" ] || die "$f not installed"
done
! "$readelf" -dW "$stage/lib/$real" | grep -Eq '\((RPATH|RUNPATH)\)' ||
  die "the installed library carries a run path of this build machine"
echo "lib/$real, lib/libjuserialport.so.1, lib/libjuserialport.so, both headers, juserialport.pc, the CMake package"

step "the PC-only parts"
pc_parts=(bin/juserial-sim libexec/juserial-sim/with-ttyS1 libexec/juserial-sim/uart-attributes.so
  lib/juserial-sim/libvelmo.so)
if [ -n "$toolchain" ]; then
  # A device build installs nothing that plays the device.
  for f in "${pc_parts[@]}"; do [ ! -e "$stage/$f" ] || die "a device build installed $f"; done
  # (A sysroot holds the device's own: what the install wrote is in its manifest.)
  ! grep -q '/libvelmo\.so' "$build/install_manifest.txt" || die "a device build installed a libvelmo.so"
  echo "none in a device build"
else
  for f in "${pc_parts[@]}"; do [ -e "$stage/$f" ] || die "$f not installed"; done
  "$cmake" --install "$build" --component pc-standin --prefix "$work/standin" >/dev/null
  [ "$(cd "$work/standin" && find . -type f)" = ./lib/juserial-sim/libvelmo.so ] ||
    die "the pc-standin component is not the stand-in alone"
  echo "${pc_parts[*]}; the component pc-standin holds the stand-in alone"
  # The installed programs find the installed library themselves, and
  # juserial, which calls the client itself, finds the stand-in too: it
  # starts from a clean environment. The examples need the client only
  # through the library, whose run path stays empty (juserial-sim gives them
  # the stand-in).
  for exe in "$stage"/bin/juserial "$stage"/libexec/juserialport/examples/*; do
    [ -e "$exe" ] || continue
    env=()
    [ "$exe" = "$stage/bin/juserial" ] || env=(LD_LIBRARY_PATH="$stage/lib/juserial-sim")
    timeout 10 env -i "${env[@]}" "$exe" --help </dev/null >"$work/help.log" 2>&1 || true
    ! grep -q "error while loading shared libraries" "$work/help.log" ||
      { cat "$work/help.log"; die "the installed ${exe#"$stage"/} does not find its libraries"; }
  done
  echo "bin/juserial finds lib/ and the stand-in itself, the examples find lib/"
  # Outside juserial-sim (no store, so no port manager, and no /dev/ttyS1 on a
  # PC) juserial says what it tried and points to juserial-sim.
  if [ ! -e /dev/ttyS1 ]; then
    status=0
    timeout 10 env -i VELMO_STORE="$work/no-store" "$stage/bin/juserial" show </dev/null >"$work/show.log" 2>&1 ||
      status=$?
    [ $status -eq 1 ] && grep -q '^juserial: tried the direct backend' "$work/show.log" &&
      grep -q 'juserial-sim run -- juserial show' "$work/show.log" ||
      { cat "$work/show.log"; die "outside juserial-sim the installed juserial does not say why (status $status)"; }
    echo "outside juserial-sim, juserial show says what it tried and points to juserial-sim"
  fi
  # The installed juserial-sim gives its command the installed preload and
  # stand-in, not the build tree's.
  timeout 20 env -i PATH=/usr/bin:/bin "$stage/bin/juserial-sim" run --backend direct -- env \
    </dev/null >"$work/sim-env.log" 2>&1 || true
  grep -q "^LD_PRELOAD=$stage/bin/\.\./libexec/juserial-sim/uart-attributes\.so\$" "$work/sim-env.log" &&
    grep -q "^LD_LIBRARY_PATH=$stage/bin/\.\./lib/juserial-sim:" "$work/sim-env.log" ||
    { cat "$work/sim-env.log"; die "the installed juserial-sim does not use the installed preload and stand-in"; }
  echo "the installed juserial-sim preloads libexec/juserial-sim/uart-attributes.so and gives lib/juserial-sim"
fi

# The device provides libvelmo.so; here it is the build's stand-in. In the
# sysroot the loader finds libjuserialport.so.1 in /usr/lib, as on the device.
lib_path=$stage/lib:$velmo_dir
[ -z "$sysroot" ] || lib_path=$velmo_dir
cat >"$work/store" <<'STORE'
[root.PortManager]
STORE
run() {
  local exe=$1
  [ "$("$readelf" -dW "$exe" | sed -n 's/.*(NEEDED).*\[\(libjuserialport[^]]*\)\]/\1/p')" = libjuserialport.so.1 ] ||
    die "$exe does not need libjuserialport.so.1"
  VELMO_STORE=$work/store LD_LIBRARY_PATH=$lib_path "${emulator[@]}" "$exe" ||
    die "$exe failed to run"
}

# On a PC the installed .pc file and CMake package tell the linker where the
# installed stand-in is: the README's link line works as written. Outside a
# device's sysroot a device build's linker must be told where libvelmo.so is.
link_velmo=()
[ -z "$toolchain" ] || link_velmo=("-Wl,-rpath-link,$velmo_dir")
step "pkg-config: $("$pkgconfig" --cflags --libs juserialport)"
echo "static: $("$pkgconfig" --libs --static juserialport)"
# shellcheck disable=SC2046 # the flags are words
"$cc" "${sysroot_flags[@]}" -Wall -Werror -o "$work/consumer-pkgconfig" "$source/consumer.c" \
  $("$pkgconfig" --cflags --libs juserialport) "${link_velmo[@]}" || die "pkg-config build failed"
run "$work/consumer-pkgconfig"
# shellcheck disable=SC2046 # the flags are words
"$cxx" "${sysroot_flags[@]}" -std=c++17 -fno-exceptions -fno-rtti -Wall -Werror -o "$work/consumer-cpp-pkgconfig" \
  "$source/consumer.cpp" $("$pkgconfig" --cflags --libs juserialport) "${link_velmo[@]}" ||
  die "pkg-config build of the C++ consumer failed"
run "$work/consumer-cpp-pkgconfig"

# On a PC the .pc file's "rpath" lets the program run outside juserial-sim:
# it starts and reports that there is no port, instead of failing in the loader.
if [ -z "$toolchain" ]; then
  rpath=$("$pkgconfig" --variable=rpath juserialport)
  [ -n "$rpath" ] || die "juserialport.pc has no rpath on a PC"
  # shellcheck disable=SC2046
  "$cc" -Wall -Werror -o "$work/consumer-rpath" "$source/consumer.c" \
    $("$pkgconfig" --cflags --libs juserialport) "$rpath" || die "pkg-config build with the rpath failed"
  status=0
  env -i "$work/consumer-rpath" >"$work/rpath.log" 2>&1 || status=$?
  [ $status -eq 1 ] && grep -q '^consumer: no port:' "$work/rpath.log" ||
    { cat "$work/rpath.log"; die "built with the .pc file's rpath, the program did not start outside juserial-sim (status $status)"; }
  echo "built with \$(pkg-config --variable=rpath juserialport), it starts outside juserial-sim"
fi

step "find_package(juserialport)"
cmake_args=(-S "$source" -B "$work/cmake-build" -DCMAKE_C_COMPILER="$cc"
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_EXE_LINKER_FLAGS="${link_velmo[*]}"
  -DCMAKE_C_FLAGS="-Wall -Werror" -DCMAKE_CXX_FLAGS="-Wall -Werror -fno-exceptions -fno-rtti")
[ -z "$toolchain" ] || cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
if [ -n "$sysroot" ]; then
  # Found in the sysroot's /usr, as any package installed there.
  cmake_args+=(-DJU_SYSROOT="$sysroot")
  [ "${cc%gcc}" = "$cc" ] || cmake_args+=(-DJU_CROSS_PREFIX="${cc%gcc}")
else
  cmake_args+=(-DCMAKE_PREFIX_PATH="$stage")
fi
"$cmake" "${cmake_args[@]}" >"$work/cmake-configure.log" 2>&1 || { cat "$work/cmake-configure.log"; die "configure failed"; }
"$cmake" --build "$work/cmake-build" >"$work/cmake-build.log" 2>&1 || { cat "$work/cmake-build.log"; die "build failed"; }
run "$work/cmake-build/consumer"
run "$work/cmake-build/consumer_cpp"

# On a PC the installed juserial-sim plays the device with the installed
# stand-in, found relative to itself, and gives its command the installed
# library and examples: from an environment that names nothing of the tree.
if [ -z "$toolchain" ] && command -v ser2net >/dev/null; then
  step "the installed programs and the consumers on the installed juserial-sim, from a clean environment"
  clean=(env -i HOME="$work" TMPDIR="${TMPDIR:-/tmp}" PATH="$stage/bin:/usr/sbin:/usr/bin:/sbin:/bin")
  sim() {  # EXPECTED_OUTPUT juserial-sim ARGUMENTS...
    local expected=$1
    shift
    "${clean[@]}" juserial-sim "$@" >"$work/sim.log" 2>&1 && grep -q "$expected" "$work/sim.log" ||
      { cat "$work/sim.log"; die "juserial-sim $* failed or did not print \"$expected\""; }
  }
  for backend in port-manager direct; do
    sim "^backend: ${backend/-/ }" run --backend "$backend" -- juserial show
    sim "^consumer: port 0 opened" run --backend "$backend" -- "$work/consumer-pkgconfig"
    sim "^consumer++: port 0 opened" run --backend "$backend" -- "$work/consumer-cpp-pkgconfig"
  done
  if [ -e "$build/examples/modbus-read" ]; then
    [ -x "$stage/libexec/juserialport/examples/modbus-read" ] || die "the examples are not installed"
    sim "^2 1002$" run --far modbus -- modbus-read 0 3
  fi
  # shellcheck disable=SC2016 # expanded by that shell
  "${clean[@]}" bash -c 'before=$PATH
    eval "$(juserial-sim start)" || exit 1
    juserial show; status=$?
    eval "$(juserial-sim stop)" || exit 1
    [ "$PATH" = "$before" ] && [ -z "${LD_LIBRARY_PATH+set}${VELMO_STORE+set}" ] ||
      { echo "stop left PATH=$PATH LD_LIBRARY_PATH=${LD_LIBRARY_PATH-} VELMO_STORE=${VELMO_STORE-}"; exit 1; }
    exit $status' >"$work/sim.log" 2>&1 || { cat "$work/sim.log"; die "start, juserial show, stop failed"; }
  echo "juserial show and both consumers on both backends, modbus-read, start/show/stop"
elif [ -z "$toolchain" ]; then
  echo "not run on the installed juserial-sim: no ser2net here (scripts/install-deps e2e)"
fi

echo "package usable with pkg-config and with find_package"
