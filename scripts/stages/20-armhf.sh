# The library and every test cross-built for the device (arm-linux-gnueabihf)
# and run under qemu-arm. Checks the emulator cannot carry (qemu-user drops
# CMSPAR on the way to the host kernel) are made at the interposed libc call
# instead.
set -euo pipefail
scripts/install-deps armhf e2e
cmake --preset armhf
cmake --build --preset armhf -j "$(nproc)"
ctest --preset armhf -j "$(nproc)"
