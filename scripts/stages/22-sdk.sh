# The device build as a vendor-SDK user makes it. An SDK made from Debian 12's
# armhf packages (tests/sdk/make-sdk.sh; the packages are kept in
# build/vendor-sdk-debs), then the README's SDK commands as written there:
# configure and build, install into the sysroot, every test under
# qemu-arm -L SYSROOT (package.consumer builds against that install). Then the
# same after sourcing the SDK's environment script, with a plain configure and
# with the toolchain file. Last, a minimal SDK (glibc, GLib and the device's
# libvelmo.so alone) with the options README.md gives for one: configure,
# build and install, then the consumers against that install. Each build
# must have read the sysroot alone.
set -euo pipefail
scripts/install-deps sdk e2e
tests/sdk/make-sdk.sh build/vendor-sdk build/vendor-sdk-debs
SDK=$PWD/build/vendor-sdk

# A skipped test tested nothing: here, where everything it needs is there,
# that is a failure. Only the tests a build registers as not for it (with a
# fixed reason, ju_add_skipped_test) may skip; package.consumer must pass.
not_for_this_build() {  # BUILD_DIR
  ctest --test-dir "$1" --show-only=json-v1 |
    awk '/"echo .skipped: / { fixed = 1 } /"name" : / { if (fixed) { sub(/.*"name" : "/, ""); sub(/",?$/, ""); print } fixed = 0 }'
}
no_skips() {  # BUILD_DIR LOG
  local allowed skipped
  allowed=$(not_for_this_build "$1")
  skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$2" | sort -u | grep -vxF -e "$allowed" || true)
  [ -z "$skipped" ] || { echo "sdk: tests were skipped in $1:" >&2; echo "$skipped" >&2; return 1; }
  grep -q 'package\.consumer \.*  *Passed' "$2" || { echo "sdk: package.consumer did not pass in $1" >&2; return 1; }
}

# The README's commands as text, expanded later by the shell that runs them.
# shellcheck disable=SC2016
readme=(
  'cmake --preset armhf -B build/sdk -DJU_SYSROOT="$SDK/sysroot" -DJU_CROSS_PREFIX="$SDK/bin/arm-linux-gnueabihf-"'
  'cmake --build build/sdk -j "$(nproc)"'
  'DESTDIR="$SDK/sysroot" cmake --install build/sdk --prefix /usr'
  'ctest --test-dir build/sdk -j "$(nproc)" --output-on-failure'
)
for command in "${readme[@]}"; do
  sed 's/^ *//' README.md | grep -qxF -- "$command" ||
    { echo "sdk: README.md no longer has the line: $command" >&2; exit 1; }
done
rm -rf build/sdk
log=build/sdk-commands.log
: >"$log"
for command in "${readme[@]}"; do
  echo "+ $command" | tee -a "$log"
  eval "$command" 2>&1 | tee -a "$log"
done
no_skips build/sdk "$log"
tests/sdk/check-sysroot-only.sh build/sdk

for variant in plain toolchain; do
  build=build/sdk-env-$variant
  options=()
  [ $variant = plain ] || options=(--toolchain cmake/toolchain-armhf.cmake)
  rm -rf "$build"
  (
    # shellcheck disable=SC1091 # made by make-sdk.sh
    . "$SDK/environment-setup-arm-linux-gnueabihf"
    echo "+ cmake -B $build ${options[*]}   (after sourcing environment-setup-arm-linux-gnueabihf)"
    cmake -B "$build" "${options[@]}"
    cmake --build "$build" -j "$(nproc)"
    DESTDIR=$SDKTARGETSYSROOT cmake --install "$build" --prefix /usr >/dev/null
  )
  ctest --test-dir "$build" -j "$(nproc)" --output-on-failure 2>&1 | tee "$build/sdk-ctest.log"
  no_skips "$build" "$build/sdk-ctest.log"
  tests/sdk/check-sysroot-only.sh "$build"
done

# ---- a minimal SDK: glibc, GLib, the compiler's runtime, and as the device's
# libvelmo.so the stand-in, built with the SDK's compiler. Without the
# stand-in's control side there are no tests: the README's commands but ctest,
# then the consumers against the install.
vendor_options='-DJU_VELMO_STANDIN=OFF -DJU_BUILD_TESTS=OFF'
grep -qF -- "\`$vendor_options\`" README.md ||
  { echo "sdk: README.md no longer gives the options $vendor_options" >&2; exit 1; }
tests/sdk/make-sdk.sh build/vendor-sdk-minimal build/vendor-sdk-debs tests/sdk/sysroot-packages-minimal
SDK=$PWD/build/vendor-sdk-minimal
"$SDK/bin/arm-linux-gnueabihf-g++" -std=c++17 -O2 -fPIC -shared -Wl,-soname,libvelmo.so -I pc/velmo \
  -I pc/store -I src/paramclient -I src/common -o "$SDK/sysroot/usr/lib/libvelmo.so" \
  pc/velmo/velmo.cpp pc/store/store.cpp
rm -rf build/sdk-minimal
log=build/sdk-minimal-commands.log
: >"$log"
for command in "${readme[@]:0:3}"; do
  command=${command//build\/sdk/build\/sdk-minimal}
  [ "${command#cmake --preset}" = "$command" ] || command+=" $vendor_options"
  echo "+ $command" | tee -a "$log"
  eval "$command" 2>&1 | tee -a "$log"
done
JU_PACKAGE_SYSROOT=$SDK/sysroot tests/package/check-package.sh build/sdk-minimal tests/package/consumer \
  "$SDK/bin/arm-linux-gnueabihf-gcc" "$SDK/bin/arm-linux-gnueabihf-g++" pkg-config "$SDK/sysroot/usr/lib" \
  "$SDK/bin/arm-linux-gnueabihf-readelf" "$PWD/cmake/toolchain-armhf.cmake" qemu-arm -L "$SDK/sysroot"
tests/sdk/check-sysroot-only.sh build/sdk-minimal
echo "sdk: the minimal SDK's build left out:"
grep ': left out, ' "$log" || echo "  nothing"
