# The armhf library's ABI against the baseline committed in abi/.
set -euo pipefail
scripts/install-deps armhf
abi/baseline check
