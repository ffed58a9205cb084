# juserial-sim and the emulated board play one device: the application
# scenarios of tests/fidelity/scenarios.txt on both, verdicts and output
# compared. See tests/fidelity/run.sh and docs/simulated-device.md.
set -euo pipefail
scripts/install-deps armhf e2e device
tests/fidelity/run.sh
