#!/usr/bin/env bash
# The library on an emulated 32-bit ARM device with a real UART.
#
# Boots Debian's armhf kernel in qemu-system-arm ("virt" board) with two PCI
# 16550A UARTs, ttyS0 and ttyS1; ttyS1 is wired to a loopback socket whose
# other end is host_peer.py. The initramfs holds busybox, the armhf library,
# the parameter-service stand-in, the guest test programs and the shared
# libraries they need; its /init runs guest_direct (direct backend on the
# real ttyS1) and guest_pm (port-manager backend through the board's port
# manager, board_sim's, on loopback to ttyS1) and the juserial tool on
# ttyS1, then powers off.
#
# Usage: tests/device/run-rig.sh [--build DIR] [--strict-rates] [--fidelity WORK]
#   --build DIR     armhf build tree holding the library, the stand-in and
#                   the guest programs (default build/armhf, the armhf
#                   preset's tree; configured when missing, and brought up
#                   to date)
#   --strict-rates  also fail when a sync reports success for a rate the
#                   UART cannot run (the driver keeps the previous rate)
#   --fidelity WORK instead of the device tests, the application scenarios
#                   that tests/fidelity/run.sh prepared in WORK (table, list,
#                   cmd/NAME.sh) on the board's own juserial-sim: ttyS1 goes
#                   to far_end.py through a pty that QEMU gives the guest's
#                   line settings, ttyS0 is the control line between the
#                   guest and far_end.py; the results go to WORK/board.jsonl
# Environment: JU_DEVICE_KERNEL=path/to/vmlinuz uses that kernel instead of
# the one fetched into build/device-kernel (apt-get download, once).
# Exit status: 0 when every guest test and the peer passed; the output is
# the guest's console and the peer's log.
set -euo pipefail
cd "$(dirname "$0")/../.."
rig_start=$SECONDS

build=build/armhf
guest_options=""
fidelity=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --strict-rates) guest_options+=" ju_strict_rates=1"; shift ;;
    --fidelity) fidelity=$(realpath "$2"); guest_options+=" ju_fidelity=1"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--strict-rates] [--fidelity WORK]" >&2; exit 2 ;;
  esac
done
work=$build/rig
kernel_cache=build/device-kernel
cross=arm-linux-gnueabihf

for tool in qemu-system-arm $cross-gcc $cross-readelf cpio python3 cmake; do
  command -v "$tool" >/dev/null || {
    echo "run-rig: $tool is missing (scripts/install-deps armhf device)" >&2
    exit 2
  }
done
busybox=$(dpkg -L busybox-static:armhf 2>/dev/null | grep -m1 '/bin/busybox$' || true)
[ -n "$busybox" ] || { echo "run-rig: busybox-static:armhf is missing" >&2; exit 2; }

# ---- the library, the stand-in and the guest programs, cross-built --------
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$build" = build/armhf ]; then
    cmake --preset armhf >/dev/null
  else
    cmake -S . -B "$build" --toolchain cmake/toolchain-armhf.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
fi
guests=(guest_direct guest_pm board_sim)
examples=(modbus-read modbus-poll hello line-monitor)
cmake --build "$build" -j "$(nproc)" --target juserialport velmo juserial "${examples[@]}" "${guests[@]}" \
  >/dev/null

# ---- the kernel ----------------------------------------------------------
kernel=${JU_DEVICE_KERNEL:-}
if [ -z "$kernel" ]; then
  kernel=$(find "$kernel_cache/boot" -maxdepth 1 -name 'vmlinuz-*-armmp' 2>/dev/null | sort -V | tail -n 1 || true)
fi
if [ -z "$kernel" ]; then
  # linux-image-armmp is a metapackage: fetch the image it depends on.
  package=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  [ -n "$package" ] || {
    echo "run-rig: no linux-image-armmp:armhf in the package lists (dpkg --add-architecture armhf; apt-get update)" >&2
    exit 2
  }
  mkdir -p "$kernel_cache"
  (cd "$kernel_cache" && rm -f ./*.deb && apt-get download -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  deb=$(find "$kernel_cache" -maxdepth 1 -name '*.deb' | head -n 1)
  [ -n "$deb" ] || { echo "run-rig: could not download $package" >&2; exit 2; }
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kernel_cache" --wildcards './boot/vmlinuz-*'
  rm -f "$deb"
  kernel=$(find "$kernel_cache/boot" -maxdepth 1 -name 'vmlinuz-*-armmp' | sort -V | tail -n 1)
fi
echo "run-rig: kernel $kernel"

# ---- the guest programs --------------------------------------------------
rm -rf "$work"
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib}
src=tests/device
for guest in "${guests[@]}"; do
  cp "$build/tests/device/$guest" "$root/bin/$guest"
done
cp "$build/tools/juserial" "$root/bin/juserial"
# The examples as they are shipped; the Modbus peer on the host.
for example in "${examples[@]}"; do
  cp "$build/examples/$example" "$root/bin/$example"
done
# The board's juserial-sim (inject, the port manager) and the scenarios.
cp "$build/tests/device/board_sim" "$root/bin/juserial-sim"
if [ -n "$fidelity" ]; then
  mkdir -p "$root/fidelity"
  cp -r "$fidelity/list" "$fidelity/cmd" "$root/fidelity/"
  install -m 755 tests/fidelity/board-run "$root/fidelity/run"
fi
# shellcheck disable=SC2046 # the flags are words
cc -std=c11 -O2 -Wall -Wextra -Werror $(pkg-config --cflags libmodbus) -o "$work/modbus_peer" \
  "$src/modbus_peer.c" $(pkg-config --libs libmodbus)

# ---- the initramfs -------------------------------------------------------
cp "$busybox" "$root/bin/busybox"
install -m 755 "$src/init" "$root/init"
# Every shared library the programs need, found the way the loader would.
search=("$build/src" "$build/pc/velmo" "/lib/$cross" "/usr/lib/$cross")
needed() { $cross-readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
queue=("$root"/bin/guest_direct "$root"/bin/guest_pm "$root"/bin/juserial "$root"/bin/juserial-sim)
for example in "${examples[@]}"; do queue+=("$root/bin/$example"); done
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}; queue=("${queue[@]:1}")
  for lib in $(needed "$file"); do
    [ -e "$root/lib/$lib" ] && continue
    found=""
    for dir in "${search[@]}"; do
      [ -e "$dir/$lib" ] && { found=$dir/$lib; break; }
    done
    [ -n "$found" ] || { echo "run-rig: $lib (needed by $file) not found" >&2; exit 1; }
    cp -L "$found" "$root/lib/$lib"
    queue+=("$root/lib/$lib")
  done
done
interp=$($cross-readelf -l "$root/bin/guest_pm" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')
cp -L "/usr/lib/$cross/$(basename "$interp")" "$root$interp"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 >"$work/initramfs.cpio.gz"
echo "run-rig: initramfs $(du -k "$work/initramfs.cpio.gz" | cut -f1) KiB, libraries: $(cd "$root/lib" && echo *)"

# ---- boot ----------------------------------------------------------------
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
console=$work/console.log
qemu_board() {
  timeout --kill-after=10 "$1" qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -m 256 \
    -display none -monitor none -nic none -no-reboot \
    -kernel "$kernel" -initrd "$work/initramfs.cpio.gz" \
    -append "console=ttyAMA0 panic=-1 quiet$guest_options" \
    -serial stdio "${@:2}" </dev/null >"$console" 2>&1
}

# ---- the scenarios: the far end behind a pty that follows the UART ------
if [ -n "$fidelity" ]; then
  rm -f "$fidelity/far-end.ready"
  python3 $src/far_end.py "$fidelity/table" "$fidelity/board.jsonl" "$fidelity/far-end.ready" \
    --deadline 900 2>"$work/far-end.log" &
  far=$!
  for _ in $(seq 100); do [ -e "$fidelity/far-end.ready" ] && break; sleep 0.05; done
  read -r far_pty control_port <"$fidelity/far-end.ready" || { echo "run-rig: far_end.py did not start" >&2; cat "$work/far-end.log"; exit 1; }
  boot_start=$SECONDS
  qemu_status=0
  qemu_board 900 -chardev socket,id=s0,host=127.0.0.1,port="$control_port" \
    -device pci-serial,chardev=s0,addr=0x2 \
    -chardev serial,id=s1,path="$far_pty" -device pci-serial,chardev=s1,addr=0x3 || qemu_status=$?
  kill $far 2>/dev/null || true
  wait $far 2>/dev/null || true
  echo "run-rig: the board ran the scenarios in $((SECONDS - boot_start)) s (QEMU status $qemu_status)"
  verdict=$(sed -n 's/.*JU-DEVICE-END status=\([0-9]*\).*/\1/p' "$console" | tr -d '\r')
  [ "$qemu_status" -eq 0 ] && [ "$verdict" = 0 ] && exit 0
  cat "$console" "$work/far-end.log"
  exit 1
fi
peer_log=$work/peer.log
modbus_log=$work/modbus-peer.log
qemu_status=1 peer_status=1
for _ in 1 2 3; do
  port=$(free_port)
  boot_start=$SECONDS boot_ms=$(date +%s%3N)
  timeout --kill-after=10 300 qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -m 256 \
    -display none -monitor none -nic none -no-reboot \
    -kernel "$kernel" -initrd "$work/initramfs.cpio.gz" \
    -append "console=ttyAMA0 panic=-1 quiet$guest_options" \
    -serial stdio \
    -chardev null,id=s0 -device pci-serial,chardev=s0,addr=0x2 \
    -chardev socket,id=s1,host=127.0.0.1,port="$port",server=on,wait=on \
    -device pci-serial,chardev=s1,addr=0x3 </dev/null >"$console" 2>&1 &
  qemu=$!
  # The frame peer for the two backends' tests, then the Modbus server.
  (
    status=0
    python3 $src/host_peer.py "$port" --deadline 280 --expect-quit direct pm --leave-after-quits \
      >"$peer_log" 2>&1 || status=$?
    "$work/modbus_peer" "$port" 200 >"$modbus_log" 2>&1 || status=$((status + 10))
    exit $status
  ) &
  peer=$!
  # The console as it comes, and the host's time of the boot marker.
  tail -n +1 -f --pid=$qemu "$console" | while IFS= read -r line; do
    printf '%s\n' "$line"
    case $line in *JU-DEVICE-BOOTED*) echo $(($(date +%s%3N) - boot_ms)) >"$work/booted-ms" ;; esac
  done &
  tailer=$!
  qemu_status=0; wait $qemu || qemu_status=$?
  peer_status=0; wait $peer || peer_status=$?
  wait $tailer 2>/dev/null || true
  boot_wall=$((SECONDS - boot_start))
  # Another process took the port between the probe and QEMU's bind.
  grep -q 'Address already in use' "$console" || break
  echo "run-rig: port $port was taken, trying another"
done
cat "$peer_log" "$modbus_log"

booted=$(sed -n 's/.*JU-DEVICE-BOOTED uptime=\([0-9.]*\).*/\1/p' "$console" | tr -d '\r')
ended=$(sed -n 's/.*JU-DEVICE-RESULT .*uptime=\([0-9.]*\).*/\1/p' "$console" | tr -d '\r')
verdict=$(sed -n 's/.*JU-DEVICE-END status=\([0-9]*\).*/\1/p' "$console" | tr -d '\r')
booted_ms=$(cat "$work/booted-ms" 2>/dev/null || echo '?')
echo "run-rig: /init started ${booted_ms} ms after QEMU did (guest clock: ${booted:-?} s)," \
  "tests done at ${ended:-?} s guest time; QEMU ran ${boot_wall} s, the rig $((SECONDS - rig_start)) s"
status=0
[ "$qemu_status" -eq 0 ] || { echo "run-rig: QEMU ended with status $qemu_status (124: timed out)"; status=1; }
[ "$peer_status" -eq 0 ] || { echo "run-rig: a host-side peer failed (status $peer_status: 1 the frame peer, 10 the Modbus server)"; status=1; }
[ "$verdict" = 0 ] || { echo "run-rig: the guest tests failed (status ${verdict:-none reported})"; status=1; }
[ $status -eq 0 ] && echo "run-rig: PASS" || echo "run-rig: FAIL"
exit $status
