# End-to-end: the library, the juserial tool and the demo against real
# peers (ser2net and socat on 127.0.0.1, a pty at /dev/ttyS1 in a private
# mount namespace). Every process a test starts, it stops.
set -euo pipefail
scripts/install-deps e2e
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default -L e2e -j "$(nproc)" --no-tests=error
scripts/demo
