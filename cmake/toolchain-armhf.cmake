# Cross build for the device: 32-bit ARM, hard float, glibc.
# Debian's multiarch packages by default; for a vendor SDK set
# JU_SYSROOT (and JU_CROSS_PREFIX if its compilers are named differently).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(JU_CROSS_PREFIX "arm-linux-gnueabihf-" CACHE STRING "Prefix of the cross compilers")
set(JU_SYSROOT "" CACHE PATH "Sysroot of a vendor SDK (empty: Debian's multiarch packages)")

set(CMAKE_C_COMPILER ${JU_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${JU_CROSS_PREFIX}g++)

if(JU_SYSROOT)
  set(CMAKE_SYSROOT ${JU_SYSROOT})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${JU_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR} "${JU_SYSROOT}/usr/lib/pkgconfig:${JU_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${JU_SYSROOT}/usr/share/pkgconfig")
  set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "")
else()
  # The wrapper that sees only the armhf .pc files: no host header leaks in.
  set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")
  set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
  # Debian multiarch: armhf libraries live beside the host's, headers are shared.
  list(APPEND CMAKE_FIND_ROOT_PATH /)
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under user-mode emulation. With Debian's multiarch packages the
# armhf C library is the installed libc6:armhf (never -L /usr/arm-linux-gnueabihf:
# that mixes two C libraries); with an SDK, the sysroot's own complete one.
if(JU_SYSROOT)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${JU_SYSROOT} CACHE STRING "")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm CACHE STRING "")
endif()
