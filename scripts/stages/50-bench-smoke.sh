# The benchmark programs run briefly, and a sync takes nothing from the heap
# (scripts/bench --smoke; the full run is scripts/bench).
set -euo pipefail
scripts/bench --smoke
