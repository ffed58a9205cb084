#!/usr/bin/env bash
# Makes a vendor-style SDK for the device out of Debian 12's armhf packages:
#   SDK/sysroot/                        the packages in LIST (default
#                                       tests/sdk/sysroot-packages) and what they
#                                       depend on, dpkg-deb -x'd into an empty
#                                       folder
#   SDK/bin/arm-linux-gnueabihf-gcc,-g++,...
#                                       Debian's cross compilers, made to read
#                                       headers, start files and libraries from
#                                       that sysroot alone, as an SDK's own do;
#                                       its binutils beside them
#   SDK/environment-setup-arm-linux-gnueabihf
#                                       what a Yocto-style SDK's script exports
# The .deb files are kept in CACHE (apt-get download, once); the sysroot is
# extracted afresh each time, so nothing installed into it survives. SDKs of
# different lists can share one CACHE.
# Usage: tests/sdk/make-sdk.sh SDK CACHE [LIST]
set -euo pipefail
[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: $0 SDK CACHE [LIST]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1" "$2"
sdk=$(cd "$1" && pwd) cache=$(cd "$2" && pwd)
arch=armhf triplet=arm-linux-gnueabihf
sysroot=$sdk/sysroot
list=${3:-$here/sysroot-packages}

for tool in apt-get apt-cache dpkg-deb $triplet-gcc $triplet-g++; do
  command -v "$tool" >/dev/null || { echo "make-sdk: $tool is missing (scripts/install-deps sdk)" >&2; exit 2; }
done

# ---- the packages: the list and its dependency closure, downloaded once ----
# Tools of the build machine (Multi-Arch: foreign, e.g. libglib2.0-dev-bin,
# libc-dev-bin) are no part of a sysroot: they and their dependencies stay out.
resolve() {
  local -A seen=()
  local level=("$@") next names p
  while [ ${#level[@]} -gt 0 ]; do
    names=()
    for p in "${level[@]}"; do
      [ -z "${seen[$p]:-}" ] || continue
      seen[$p]=1
      names+=("$p:$arch")
    done
    [ ${#names[@]} -gt 0 ] || break
    mapfile -t next < <(apt-cache show --no-all-versions "${names[@]}" | awk -v wanted=" $* " '
      function flush() {
        if (pkg == "") return
        if (foreign && index(wanted, " " pkg " ") == 0) { pkg = ""; return }
        print "=" pkg
        n = split(deps, d, ",")
        for (i = 1; i <= n; i++) {
          sub(/\|.*/, "", d[i]); sub(/\(.*/, "", d[i]); sub(/:any/, "", d[i]); gsub(/ /, "", d[i])
          if (d[i] != "") print d[i]
        }
        pkg = ""
      }
      /^Package: / { flush(); pkg = $2; foreign = 0; deps = "" }
      /^Multi-Arch: foreign/ { foreign = 1 }
      /^(Pre-)?Depends: / { sub(/^[^:]*: /, ""); deps = deps "," $0 }
      END { flush() }')
    level=()
    for p in "${next[@]}"; do
      if [ "${p:0:1}" = "=" ]; then echo "${p:1}"; else level+=("$p"); fi
    done
  done
}

mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$list")
key=$(printf '%s\n' "${wanted[@]}" | sha256sum | cut -c1-16)
if [ ! -f "$cache/packages-$key" ]; then
  echo "make-sdk: resolving ${wanted[*]}"
  dpkg --print-foreign-architectures | grep -qx $arch ||
    { echo "make-sdk: the $arch architecture is not enabled (scripts/install-deps sdk)" >&2; exit 2; }
  resolve "${wanted[@]}" | sort -u >"$cache/packages-$key.new"
  mv "$cache/packages-$key.new" "$cache/packages-$key"
fi
mapfile -t packages <"$cache/packages-$key"
missing=()
for p in "${packages[@]}"; do
  compgen -G "$cache/${p}_*_$arch.deb" >/dev/null || compgen -G "$cache/${p}_*_all.deb" >/dev/null ||
    missing+=("$p:$arch")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "make-sdk: downloading ${#missing[@]} packages into $cache"
  (cd "$cache" && apt-get download -q "${missing[@]}" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  for p in "${missing[@]}"; do
    compgen -G "$cache/${p%:*}_*.deb" >/dev/null || { echo "make-sdk: could not download $p" >&2; exit 2; }
  done
fi

# ---- the sysroot ------------------------------------------------------------
rm -rf "$sysroot"
mkdir -p "$sysroot"
for p in "${packages[@]}"; do
  for deb in "$cache/${p}"_*_{$arch,all}.deb; do
    [ -f "$deb" ] && dpkg-deb -x "$deb" "$sysroot"
  done
done
# Absolute links (e.g. lib/ld-linux-armhf.so.3) would point into the build
# machine: point them into the sysroot.
while IFS= read -r link; do
  target=$(readlink "$link")
  ln -sfnr "$sysroot$target" "$link"
done < <(find "$sysroot" -type l -lname '/*')

# ---- the compilers ----------------------------------------------------------
version=$($triplet-gcc -dumpversion)
gcclib=$sysroot/usr/lib/gcc/$triplet/$version
[ -f "$gcclib/crtbegin.o" ] && [ -d "$gcclib/include" ] ||
  { echo "make-sdk: the sysroot has no $triplet gcc $version runtime (libgcc-$version-dev)" >&2; exit 2; }
# Debian's cross compiler also searches its own /usr/$triplet (a second C
# library) and the host's gcc-cross folder. -nostdinc and -B leave it the
# sysroot's: the C++ headers, the compiler's own headers and the C library's,
# in the order the compiler itself uses; start files, libgcc and libstdc++.
cxx_dirs=("/usr/include/c++/$version" "/usr/include/$triplet/c++/$version" "/usr/include/c++/$version/backward")
c_dirs=("/usr/lib/gcc/$triplet/$version/include" "/usr/include/$triplet" /usr/include)
wrapper() {  # NAME DRIVER INCLUDE_DIR...
  local name=$1 driver=$2 dir
  shift 2
  {
    echo '#!/bin/sh'
    echo "# $name of the SDK in $sdk: $driver reading the sysroot alone."
    printf 'exec %s --sysroot=%s -nostdinc' "$(command -v "$driver")" "$sysroot"
    for dir in "$@"; do printf ' \\\n  -idirafter %s' "$sysroot$dir"; done
    printf ' \\\n  -B%s/ -B%s/ -B%s/ "$@"\n' "$gcclib" "$sysroot/usr/lib/$triplet" "$sysroot/lib/$triplet"
  } >"$sdk/bin/$name"
  chmod +x "$sdk/bin/$name"
}
mkdir -p "$sdk/bin"
wrapper $triplet-gcc $triplet-gcc "${c_dirs[@]}"
wrapper $triplet-g++ $triplet-g++ "${cxx_dirs[@]}" "${c_dirs[@]}"
for tool in ar as ld nm objcopy objdump ranlib readelf strip; do
  ln -sfn "$(command -v $triplet-$tool)" "$sdk/bin/$triplet-$tool"
done

# ---- a Yocto-style environment script ---------------------------------------
cat >"$sdk/environment-setup-$triplet" <<EOF
# Source this to build for the device with the SDK in $sdk.
export SDKTARGETSYSROOT=$sysroot
export OECORE_NATIVE_SYSROOT=/
export PATH=$sdk/bin:\$PATH
export CC="$triplet-gcc -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard --sysroot=\$SDKTARGETSYSROOT"
export CXX="$triplet-g++ -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard --sysroot=\$SDKTARGETSYSROOT"
export CFLAGS=" -O2 -pipe -g"
export CXXFLAGS=" -O2 -pipe -g"
export LDFLAGS="-Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed"
export CPPFLAGS=""
export PKG_CONFIG_SYSROOT_DIR=\$SDKTARGETSYSROOT
export PKG_CONFIG_PATH=\$SDKTARGETSYSROOT/usr/lib/pkgconfig:\$SDKTARGETSYSROOT/usr/lib/$triplet/pkgconfig:\$SDKTARGETSYSROOT/usr/share/pkgconfig
EOF
echo "make-sdk: $sdk: ${#packages[@]} packages in sysroot/, compilers in bin/, environment-setup-$triplet"
