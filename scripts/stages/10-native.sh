# The library and its tests, built natively with warnings as errors.
set -euo pipefail
scripts/install-deps build
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)"
