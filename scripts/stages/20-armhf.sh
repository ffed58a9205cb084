# The library and every test cross-built for the device (arm-linux-gnueabihf)
# and run under qemu-arm. Checks the emulator cannot carry (qemu-user drops
# CMSPAR on the way to the host kernel) are made at the interposed libc call
# instead.
set -euo pipefail
scripts/install-deps armhf
cmake --preset armhf
cmake --build --preset armhf -j "$(nproc)"
# The end-to-end tests run in their own stage (e2e); this tree also holds
# the device rig's guest programs (stage device).
ctest --preset armhf -LE e2e -j "$(nproc)"
