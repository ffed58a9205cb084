#!/usr/bin/env bash
# juserial-sim and the emulated board play one device: runs each application
# scenario of tests/fidelity/scenarios.txt on juserial-sim (the native build)
# and on the board (tests/device/run-rig.sh --fidelity, the armhf build), the
# two at once, and compares the verdicts (exit status 0 or not) and what each
# printed on standard output. Prints the table; fails on any disagreement in
# a scenario that both sides can stage. A scenario one side cannot stage is
# run on the other and listed with the reason (docs/simulated-device.md).
#
# Usage: tests/fidelity/run.sh [--native DIR] [--armhf DIR] [--only REGEX]
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 2
started=$SECONDS
native=build/default armhf=build/armhf only=.
while [ $# -gt 0 ]; do
  case "$1" in
    --native) native=$2; shift 2 ;;
    --armhf) armhf=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "usage: $0 [--native DIR] [--armhf DIR] [--only REGEX]" >&2; exit 2 ;;
  esac
done

# Why one side cannot stage a scenario: the LIMITS words of the table.
declare -A SIDE REASON
SIDE[parity-seen]=board
REASON[parity-seen]="the board's far end sees only the speed and stop bits the guest's UART runs"
SIDE[busy-gap]=sim
REASON[busy-gap]="juserial-sim refuses a connect for a moment after inject busy turned one away"
SIDE[above-115200]=both
REASON[above-115200]="rates above 115200 are not required to agree (QEMU's 16550A tops out there)"

[ -f "$native/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build "$native" -j "$(nproc)" --target juserial-sim juserial velmo modbus-read modbus-poll \
  hello line-monitor >/dev/null || { echo "fidelity: the native build failed" >&2; exit 1; }

work=$(realpath -m "$native/fidelity")
rm -rf "$work" && mkdir -p "$work/cmd" "$work/sim"
names=() ; declare -A BACKEND FAR SETTINGS LIMITS
trim() {
  local v=${1#"${1%%[! ]*}"}
  printf '%s' "${v%"${v##*[! ]}"}"
}
while IFS= read -r line; do
  case $line in '#'* | '') continue ;; esac
  IFS='|' read -r name backend far settings limits command <<<"$line"
  name=$(trim "$name") backend=$(trim "$backend") far=$(trim "$far") settings=$(trim "$settings")
  limits=$(trim "$limits")
  [[ $name =~ $only ]] || continue
  names+=("$name")
  BACKEND[$name]=$backend FAR[$name]=$far SETTINGS[$name]=$settings LIMITS[$name]=$limits
  printf '%s\n' "${command# }" >"$work/cmd/$name.sh"
  printf '%s | %s | %s | %s | %s | -\n' "$name" "$backend" "$far" "$settings" "$limits" >>"$work/table"
done <tests/fidelity/scenarios.txt
[ ${#names[@]} -gt 0 ] || { echo "fidelity: no scenario matches '$only'" >&2; exit 2; }

# The side that cannot stage a scenario, and why ("" when both can).
cannot() {
  local word
  for word in ${LIMITS[$1]//,/ }; do
    [ "$word" = - ] && continue
    [ "${SIDE[$word]}" = "$2" ] || [ "${SIDE[$word]}" = both ] && { echo "${REASON[$word]}"; return; }
  done
}
: >"$work/list"
for name in "${names[@]}"; do
  [ -n "$(cannot "$name" board)" ] || echo "$name ${BACKEND[$name]}" >>"$work/list"
done

# The board, in the background.
tests/device/run-rig.sh --build "$armhf" --fidelity "$work" >"$work/board.log" 2>&1 &
board=$!

# juserial-sim, one scenario after the other.
export PATH=$PWD/$native/pc/sim:$PWD/$native/tools:$PATH
for name in "${names[@]}"; do
  [ -z "$(cannot "$name" sim)" ] || continue
  options=(--backend "${BACKEND[$name]}" --far "${FAR[$name]}")
  [ "${SETTINGS[$name]}" = - ] || options+=(--far-settings "${SETTINGS[$name]}")
  # In a folder of its own, as the board runs each in its /tmp.
  mkdir -p "$work/cwd/$name"
  (cd "$work/cwd/$name" && juserial-sim run "${options[@]}" -- sh "$work/cmd/$name.sh" \
    >"$work/sim/$name.out" 2>"$work/sim/$name.err" </dev/null)
  echo $? >"$work/sim/$name.status"
  # Lines as the board reports them: each one ends with a newline.
  awk 1 "$work/sim/$name.out" >"$work/sim/$name.tmp" && mv "$work/sim/$name.tmp" "$work/sim/$name.out"
done
sim_done=$SECONDS
board_status=0
wait $board || board_status=$?

# The board's results: one JSON object a line.
python3 - "$work" <<'EOF'
import json, os, sys
work = sys.argv[1]
os.makedirs(f"{work}/board", exist_ok=True)
path = f"{work}/board.jsonl"
for line in open(path) if os.path.exists(path) else []:
    r = json.loads(line)
    with open(f"{work}/board/{r['name']}.out", "w") as f:
        f.write(r["output"] + ("\n" if r["output"] else ""))
    with open(f"{work}/board/{r['name']}.status", "w") as f:
        f.write(f"{r['status']}\n")
EOF

verdict() {
  [ -f "$1.status" ] || { echo "none"; return; }
  [ "$(cat "$1.status")" = 0 ] && echo pass || echo "fail($(cat "$1.status"))"
}
failed=0
printf '%-22s %-13s %-7s %-9s %-9s %s\n' SCENARIO BACKEND FAR SIM BOARD RESULT
for name in "${names[@]}"; do
  sim=$(verdict "$work/sim/$name") brd=$(verdict "$work/board/$name")
  why_sim=$(cannot "$name" sim) why_board=$(cannot "$name" board)
  if [ -n "$why_sim" ] || [ -n "$why_board" ]; then
    result="not compared: ${why_sim:-$why_board}"
  elif [ "$sim" = none ] || [ "$brd" = none ]; then
    result="DISAGREE: no result"; failed=1
  elif [ "${sim%%(*}" != "${brd%%(*}" ]; then
    result="DISAGREE: verdict"; failed=1
  elif ! cmp -s "$work/sim/$name.out" "$work/board/$name.out"; then
    result="DISAGREE: output"; failed=1
  else
    result="agree"
  fi
  printf '%-22s %-13s %-7s %-9s %-9s %s\n' "$name" "${BACKEND[$name]}" "${FAR[$name]}" "$sim" "$brd" \
    "$result"
  if [[ $result == DISAGREE* ]]; then
    diff <(cat "$work/sim/$name.out" 2>/dev/null) <(cat "$work/board/$name.out" 2>/dev/null) |
      sed 's/^/    /' | head -n 20
    sed 's/^/    sim stderr: /' "$work/sim/$name.err" 2>/dev/null | head -n 10
  fi
done
if [ $board_status -ne 0 ]; then
  echo "fidelity: the board's run failed (status $board_status):"
  tail -n 40 "$work/board.log" | sed 's/^/    /'
  failed=1
fi
grep '^board-run:\|  err: ' "$armhf/rig/console.log" 2>/dev/null | tr -d '\r' >"$work/board-console.txt"
echo "fidelity: ${#names[@]} scenarios; juserial-sim done at $((sim_done - started)) s," \
  "the whole stage $((SECONDS - started)) s; logs in $work"
exit $failed
