#!/usr/bin/env bash
# Runs the command examples of the documents on the simulated device, so
# that none can rot: every fenced block of docs/*.md and README.md opened
# with "```sh sim-example" (one script a block), and every example line of
# the help2man include files given (one script a line), except a line that
# runs a program of the reader's own ("./app"); a tool's examples, which
# run on the device itself, run in one session on a simulated device. Each must exit 0 within a
# minute, with the build's programs first on PATH.
# Usage: run-doc-examples.sh SOURCE_DIR WORK_DIR PROGRAM_DIRS H2M_FILE...
#   PROGRAM_DIRS: the build's folders of juserial-sim, juserial and the
#   examples, separated by ':'.
set -euo pipefail
source=$1 work=$2 dirs=$3
shift 3
rm -rf "$work"
mkdir -p "$work"

n=0
add() {  # ORIGIN: the script on stdin
  n=$((n + 1))
  local file
  file=$(printf '%s/%03d.sh' "$work" $n)
  { echo "# $1"; cat; } >"$file"
}

for doc in "$source"/README.md "$source"/docs/*.md; do
  count=0
  while IFS= read -r -d '' block; do
    count=$((count + 1))
    add "${doc#"$source"/}, example block $count" <<<"$block"
  done < <(awk '/^```sh sim-example$/ { on = 1; next }
                on && /^```$/ { on = 0; printf "%c", 0; next }
                on { print }' "$doc")
done

# The lines between [examples] and the next section, roff escapes undone.
examples_of() {
  awk '/^\[/ { on = ($0 == "[examples]"); next } on' "$1" |
    sed -e 's/\\-/-/g' -e 's/\\(dq/"/g' -e 's/\\e/\\/g'
}
for page in "$@"; do
  if examples_of "$page" | grep -q '^\.B juserial '; then
    # A tool's examples (".B juserial ..." items) run in order on one
    # simulated device with an echo far end, the port enabled first, all
    # but receive (nothing comes from an echo unless sent) and the Modbus
    # ones, which run on a second device whose far end is the Modbus slave
    # 3 at 19200 8E1 that they talk to.
    tool_lines() {  # grep's options that pick the lines
      examples_of "$page" | sed -n 's/^\.B \(juserial\( .*\)\{0,1\}\)$/\1/p' | grep "$@" |
        sed "s/'/'\\\\''/g"
    }
    add "${page#"$source"/}: the examples in order, on one device" < <(
      echo "juserial-sim run --far echo -- sh -e -c '"
      echo "juserial apply --enable"
      tool_lines -v -e '^juserial receive' -e '^juserial modbus'
      echo "'"
    )
    if examples_of "$page" | grep -q '^\.B juserial modbus'; then
      add "${page#"$source"/}: the Modbus examples in order, on one device" < <(
        echo "juserial-sim run --far modbus --far-slave 3 --far-settings 19200,8E1 -- sh -e -c '"
        echo "juserial apply --enable"
        tool_lines '^juserial modbus'
        echo "'"
      )
    fi
    continue
  fi
  while IFS= read -r line; do
    case $line in "" | .* | *./*) continue ;; esac
    add "${page#"$source"/}: $line" <<<"$line"
  done < <(examples_of "$page")
done

[ $n -gt 0 ] || { echo "FAIL: no examples found"; exit 1; }
failed=0
for script in "$work"/*.sh; do
  origin=$(head -n 1 "$script")
  status=0
  # A private TMPDIR: a device that a failed example left running (it
  # started one and did not reach its stop) is found there and stopped.
  tmp=$work/tmp
  mkdir -p "$tmp"
  (cd "$work" && PATH="$dirs:$PATH" TMPDIR="$tmp" timeout 60 bash -e "$script" </dev/null \
    >"$script.log" 2>&1) || status=$?
  for left in "$tmp"/*/; do
    if [ -S "$left/control" ]; then
      PATH="$dirs:$PATH" juserial-sim stop --dir "$left" >/dev/null 2>&1 || true
    fi
  done
  if [ $status -eq 0 ]; then
    echo "ok: ${origin#\# }"
  else
    echo "FAIL (status $status): ${origin#\# }"
    sed 's/^/    /' "$script.log"
    failed=1
  fi
done
exit $failed
