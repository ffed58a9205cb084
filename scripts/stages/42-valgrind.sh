# Every test executable of the default build once under valgrind's memcheck
# (--leak-check=full --error-exitcode=1): any memory error or leak fails its
# test and the stage. Tests run by a shell (label "shell": the ABI and
# packaging checks) are not test executables and are left out. valgrind is
# told to leave the executables' own free() alone, so that the tests' text
# accounting keeps working under it.
set -euo pipefail
scripts/install-deps sanitizers
cmake --preset default
cmake --build --preset default -j "$(nproc)"

logdir=build/default/Testing/Temporary
rm -f "$logdir"/MemoryChecker.*.log
ctest --test-dir build/default --output-on-failure -j "$(nproc)" -T memcheck -LE shell \
  --no-tests=error \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=--leak-check=full --error-exitcode=1 --soname-synonyms=somalloc=nouserintercepts"

# ctest counts leaks and errors from valgrind's logs as well; any there fail.
# Every test that ran leaves a log: one missing means valgrind saw nothing.
tests=$(ctest --test-dir build/default -N -LE shell | sed -n 's/^Total Tests: //p')
shopt -s nullglob
logs=("$logdir"/MemoryChecker.*.log)
if [ "${#logs[@]}" -ne "$tests" ]; then
  echo "valgrind: ${#logs[@]} memcheck logs for $tests tests" >&2
  exit 1
fi
if grep -lE 'ERROR SUMMARY: [1-9]|definitely lost: [1-9]|indirectly lost: [1-9]' "${logs[@]}"; then
  echo "valgrind: errors in the logs above" >&2
  exit 1
fi
