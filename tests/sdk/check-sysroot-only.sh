#!/usr/bin/env bash
# Fails when an SDK build read a file from outside its sysroot and this source
# tree: a header of the build machine's multiarch packages, or the cross
# compiler's own C library. Looks at every dependency file of the build, and
# at what the build's C++ compiler (as CMake found it) opens to build and
# link a program against GLib, and GoogleTest and libmodbus where the
# sysroot has them.
# Usage: tests/sdk/check-sysroot-only.sh BUILD_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
tree=$(cd "$(dirname "$0")/../.." && pwd)
sysroot=$(sed -n 's|^JU_SYSROOT:[A-Z]*=||p' "$build/CMakeCache.txt")
[ -n "$sysroot" ] || { echo "check-sysroot-only: $build is no SDK build (JU_SYSROOT)" >&2; exit 2; }
compiler() { sed -n "s|^set(CMAKE_CXX_$1 \"\(.*\)\")\$|\1|p" "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every path a build step names, one a line, minus the sysroot's and ours.
# shellcheck disable=SC1003,SC2020 # a space and a backslash both become a newline
outside() { tr ' \\' '\n\n' | sed -n 's|^\(/[^:]*\)$|\1|p' | { grep -v -e "^$sysroot/" -e "^$tree/" -e "^$work/" || true; } | sort -u; }

count=0
while IFS= read -r -d '' depfile; do
  outside <"$depfile" >>"$work/headers"
  count=$((count + 1))
done < <(find "$build" -name '*.o.d' -print0)
[ "$count" -gt 0 ] || { echo "check-sysroot-only: no dependency files in $build" >&2; exit 2; }

cat >"$work/probe.cpp" <<'EOF'
#include <glib.h>

#include <cstdio>
#include <string>

#ifdef JU_PROBE_GTEST
#include <gtest/gtest.h>
TEST(Probe, Runs) { EXPECT_EQ(std::string(G_STRINGIFY(G_MAXINT8)), "0x7f"); }
#endif
#ifdef JU_PROBE_MODBUS
#include <modbus.h>
#endif

int main(int argc, char **argv) {
#ifdef JU_PROBE_MODBUS
  std::printf("%s\n", LIBMODBUS_VERSION_STRING);
#endif
#ifdef JU_PROBE_GTEST
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
#else
  (void)argc;
  (void)argv;
  return std::string(G_STRINGIFY(G_MAXINT8)) == "0x7f" ? 0 : 1;
#endif
}
EOF
read -r -a cxx <<<"$(compiler COMPILER) $(compiler COMPILER_ARG1)"
export PKG_CONFIG_SYSROOT_DIR=$sysroot
export PKG_CONFIG_LIBDIR=$sysroot/usr/lib/arm-linux-gnueabihf/pkgconfig:$sysroot/usr/share/pkgconfig
# GoogleTest and libmodbus too, where the sysroot has them.
modules=(glib-2.0) defines=()
for module in gtest libmodbus; do
  pkg-config --exists "$module" || continue
  modules+=("$module")
  defines+=("-DJU_PROBE_$(echo "${module#lib}" | tr '[:lower:]' '[:upper:]')")
done
read -r -a flags <<<"$(pkg-config --cflags --libs "${modules[@]}")"
TMPDIR=$work "${cxx[@]}" --sysroot="$sysroot" -MD -MF "$work/probe.d" -o "$work/probe" "$work/probe.cpp" \
  "${defines[@]}" "${flags[@]}" \
  -pthread -Wl,--trace >"$work/linked" 2>&1 ||
  { cat "$work/linked"; echo "check-sysroot-only: the probe did not build" >&2; exit 1; }
outside <"$work/probe.d" >>"$work/headers"
outside <"$work/linked" >"$work/libraries"

status=0
if [ -s "$work/headers" ]; then
  echo "check-sysroot-only: headers from outside $sysroot:"
  sort -u "$work/headers" | sed 's/^/  /'
  status=1
fi
if [ -s "$work/libraries" ]; then
  echo "check-sysroot-only: the linker opened files outside $sysroot:"
  sed 's/^/  /' "$work/libraries"
  status=1
fi
[ $status -ne 0 ] ||
  echo "check-sysroot-only: $count dependency files and the probe's headers and libraries (${modules[*]}) all in $sysroot"
exit $status
