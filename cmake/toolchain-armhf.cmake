# Cross build for the device: 32-bit ARM, hard float, glibc. The compilers
# and the libraries they build against come from one of:
#  - Debian's multiarch packages (the default);
#  - a vendor SDK's sysroot: JU_SYSROOT, and JU_CROSS_PREFIX if its compilers
#    are named differently;
#  - a sourced SDK environment script (environment-setup-*): its CC and CXX
#    with their flags, and its PKG_CONFIG_SYSROOT_DIR as the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
# try_compile projects read this file again: hand them what it was given.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES JU_SYSROOT JU_CROSS_PREFIX)

set(_ju_sdk_env OFF)
if(DEFINED ENV{PKG_CONFIG_SYSROOT_DIR} AND DEFINED ENV{CC})
  set(_ju_sdk_env ON)
endif()

set(JU_SYSROOT "$ENV{PKG_CONFIG_SYSROOT_DIR}" CACHE PATH
    "Sysroot of a vendor SDK (empty: Debian's multiarch packages)")

# CMake takes CC and CXX, flags and all, when no compiler is named here.
if(DEFINED JU_CROSS_PREFIX OR NOT _ju_sdk_env)
  set(JU_CROSS_PREFIX "arm-linux-gnueabihf-" CACHE STRING "Prefix of the cross compilers")
  set(CMAKE_C_COMPILER ${JU_CROSS_PREFIX}gcc)
  set(CMAKE_CXX_COMPILER ${JU_CROSS_PREFIX}g++)
endif()

if(JU_SYSROOT)
  set(CMAKE_SYSROOT ${JU_SYSROOT})
  # Only the sysroot's .pc files (an SDK environment's PKG_CONFIG_PATH is
  # searched first): never the build machine's.
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${JU_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR} "${JU_SYSROOT}/usr/lib/pkgconfig:${JU_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${JU_SYSROOT}/usr/share/pkgconfig")
  if(DEFINED ENV{PKG_CONFIG})
    set(PKG_CONFIG_EXECUTABLE $ENV{PKG_CONFIG} CACHE FILEPATH "")
  else()
    set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "")
  endif()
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
