# The library on an emulated 32-bit ARM device (qemu-system-arm, Debian's
# armhf kernel) with a real 16550A UART at /dev/ttyS1: both backends, with
# bytes to and from a host-side peer. See tests/device/run-rig.sh.
set -euo pipefail
scripts/install-deps armhf device
tests/device/run-rig.sh
