# The library and every test under ThreadSanitizer: the thread stress test
# and every other test that uses threads. Any report (race, lock-order
# inversion, unsafe call in a signal handler) fails the stage. No
# suppressions: the tests' interposed libc calls reach TSan's interceptors.
set -euo pipefail
scripts/install-deps build
cmake --preset tsan
cmake --build --preset tsan -j "$(nproc)"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_signal_unsafe=1"
# TSan's shadow memory needs the address layout of at most 28 random mmap
# bits; a kernel that uses more gets an unrandomised run instead.
run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
  run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" ctest --preset tsan -j "$(nproc)"
