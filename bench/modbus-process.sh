#!/usr/bin/env bash
# Whole-process Modbus figures on juserial-sim's line (scripts/bench runs it
# as the COMMAND of `juserial-sim run --far modbus`), printed as JSON:
#   read JUSERIAL FLOOR ROUNDS  (direct backend) one read of 10 holding
#       registers as a whole process: juserial modbus read, Debian's mbpoll
#       and a plain libmodbus program that opens the tty itself, paired in
#       each round, the order turning every round; all at 19200 8N1
#   scan JUSERIAL SETTINGS TIMEOUT_MS  a scan that finds nothing (the far end
#       runs 4800 baud): the time from one combination's progress line to the
#       next, i.e. what one setting costs (apply, discard, probe)
set -euo pipefail
mode=$1 juserial=$2

now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }
median() {  # [FORMAT]
  sort -n | awk -v f="${1:-%d}" '{a[NR]=$1} END {printf f "\n", (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'
}

if [ "$mode" = read ]; then
  floor=$3 rounds=$4
  "$juserial" apply --baud 19200 --parity none --stop-bits 1 >/dev/null 2>&1
  # One of each first: caches warm, the line settled.
  cmds=(
    "$juserial modbus read 0 10"
    "mbpoll -m rtu -b 19200 -P none -s 1 -a 1 -0 -r 0 -c 10 -t 4 -1 -q /dev/ttyS1"
    "$floor /dev/ttyS1 0 10"
  )
  names=(juserial mbpoll floor)
  for c in "${cmds[@]}"; do $c >/dev/null || { echo "bench: failed: $c" >&2; exit 1; }; done
  declare -A times
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < 3; k++)); do
      i=$(((k + r) % 3))
      start=$(now_us)
      ${cmds[$i]} >/dev/null || { echo "bench: failed: ${cmds[$i]}" >&2; exit 1; }
      end=$(now_us)
      times[${names[$i]}]+="$((end - start)) "
    done
  done
  ratios() {  # per round: A / B
    paste <(tr ' ' '\n' <<<"${times[$1]}") <(tr ' ' '\n' <<<"${times[$2]}") |
      awk 'NF == 2 && $2 > 0 {printf "%.4f\n", $1 / $2}'
  }
  printf '{"rounds": %d, "registers": 10,' "$rounds"
  for n in "${names[@]}"; do
    list=$(tr ' ' '\n' <<<"${times[$n]}" | grep . || true)
    printf ' "%s": {"median_us": %s, "min_us": %s, "max_us": %s},' "$n" \
      "$(median <<<"$list")" "$(sort -n <<<"$list" | head -1)" "$(sort -n <<<"$list" | tail -1)"
  done
  printf ' "ratio_mbpoll": %s, "ratio_floor": %s}\n' "$(ratios juserial mbpoll | median %.4f)" \
    "$(ratios juserial floor | median %.4f)"
else
  settings=$3 timeout=$4
  "$juserial" apply --enable >/dev/null 2>&1 || true
  bauds=(9600 19200 38400 57600 115200 2400 1200 600)
  list=$(IFS=,; echo "${bauds[*]:0:$settings}")
  stamps=$(
    "$juserial" modbus scan --bauds "$list" --parities none --timeout-ms "$timeout" 2>&1 >/dev/null |
      while IFS= read -r line; do
        case $line in *"scan "*/*": "*) now_us ;; esac
      done
  ) || true
  # The first interval includes the tool's start; the rest are one setting each.
  gaps=$(awk 'NR > 1 {print $1 - prev} {prev = $1}' <<<"$stamps")
  printf '{"settings": %d, "timeout_ms": %d, "per_setting_us": %s, "max_us": %s}\n' \
    "$settings" "$timeout" "$(median <<<"$gaps")" "$(sort -n <<<"$gaps" | tail -1)"
fi
