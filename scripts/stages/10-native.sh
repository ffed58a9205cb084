# The library and its tests, built natively with warnings as errors.
set -euo pipefail
scripts/install-deps build
cmake --preset default
cmake --build --preset default -j "$(nproc)"
# The end-to-end tests run in their own stage (e2e), with their peers.
ctest --preset default -LE e2e -j "$(nproc)"
