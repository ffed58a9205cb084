# The library and its tests, built natively with warnings as errors.
set -euo pipefail
# e2e: the end-to-end tests in this suite need their peers, or they skip.
scripts/install-deps build e2e
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)"
