#!/usr/bin/env bash
# Builds the application test of docs/simulated-device.md as printed there
# and runs it on both backends; then the same test without enabling the port
# and syncing, which the port manager must refuse, as the device's does.
# Usage: check-docs-sample.sh DOC JUSERIAL_SIM INCLUDE_DIR LIBRARY STANDIN_DIR WORK_DIR [CFLAGS]
set -euo pipefail
doc=$1 sim=$2 include=$3 library=$4 standin=$5 work=$6 flags=${7:-}
rm -rf "$work"
mkdir -p "$work"
# The first C block after the sample's name.
awk '/`test_echo.c`/ { found = 1 } found && /^```c$/ { on = 1; next } on && /^```$/ { exit } on' \
  "$doc" >"$work/test_echo.c"
grep -q ju_serial_port_enable "$work/test_echo.c" || { echo "no sample in $doc"; exit 1; }
sed -e 's/ju_serial_port_enable(port, TRUE, &error)/TRUE/' \
  -e 's/ju_serial_sync_port_settings(port, &error)/TRUE/' "$work/test_echo.c" >"$work/no_enable.c"
for name in test_echo no_enable; do
  # shellcheck disable=SC2086,SC2046 # flags: words for cc
  cc -Wall -Werror $flags -o "$work/$name" "$work/$name.c" -I"$include" $(pkg-config --cflags glib-2.0) \
    "$library" $(pkg-config --libs glib-2.0) -Wl,-rpath,"$(dirname "$library")" \
    -Wl,-rpath-link,"$standin"
done
failed=0
for backend in port-manager direct; do
  status=0
  "$sim" run --backend "$backend" -- "$work/test_echo" || status=$?
  [ $status -eq 0 ] || { echo "FAIL: the sample on $backend exited $status"; failed=1; }
done
status=0
"$sim" run --backend port-manager -- "$work/no_enable" 2>"$work/no_enable.err" || status=$?
if [ $status -ne 1 ]; then
  echo "FAIL: the sample without enable and sync exited $status, not 1: $(cat "$work/no_enable.err")"
  failed=1
fi
[ $failed -eq 0 ] && echo "the sample passes on both backends and fails without enabling the port"
exit $failed
