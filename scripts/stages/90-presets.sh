# Every configure preset that CMakePresets.json offers configures and builds
# with its build preset, so that no shipped preset is left broken. Last in
# order: the trees that earlier stages built are up to date by then, and
# only the presets no other stage uses (release, the full bench tree) cost
# time. Nothing runs here.
set -euo pipefail
scripts/install-deps build armhf sanitizers bench
presets=$(cmake --list-presets=configure | sed -n 's/^  "\([^"]*\)".*/\1/p')
[ -n "$presets" ] || { echo "presets: none listed" >&2; exit 1; }
for p in $presets; do
  echo "---- preset $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$(nproc)"
done
