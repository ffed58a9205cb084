# The library and every test under AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer. Any report ends the test that made it, and
# that fails the stage.
set -euo pipefail
scripts/install-deps build
cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --preset asan -j "$(nproc)"
