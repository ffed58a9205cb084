# End-to-end: the library, the juserial tool and the demo against real
# peers (ser2net on 127.0.0.1 bridging to a simulated serial line, a pty at
# /dev/ttyS1 in a private mount namespace). Every process a test starts, it stops.
set -euo pipefail
scripts/install-deps e2e
cmake --preset default
cmake --build --preset default -j "$(nproc)"
log=build/default/e2e-ctest.log
ctest --preset default -L e2e -j "$(nproc)" --no-tests=error | tee "$log"
# A skipped end-to-end test tested nothing: here, where the peers were just
# installed, that is a failure (no mount namespace, a peer that would not start).
if grep -q '(Skipped)' "$log"; then
  echo "e2e: tests were skipped:" >&2
  grep '(Skipped)' "$log" >&2
  exit 1
fi
scripts/demo
