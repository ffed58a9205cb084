# The library and every test cross-built for the device (arm-linux-gnueabihf)
# and run under qemu-arm; tests that the emulator cannot carry say why they
# skip (the test preset sets JU_TEST_EMULATOR=qemu-arm).
set -euo pipefail
scripts/install-deps armhf
cmake --preset armhf
cmake --build --preset armhf -j "$(nproc)"
ctest --preset armhf -j "$(nproc)"
