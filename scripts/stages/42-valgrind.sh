# Every test executable of the default build once under valgrind's memcheck
# (--leak-check=full --error-exitcode=1): any memory error or leak fails its
# test and the stage. Tests run by a shell (the ABI and packaging checks)
# are not test executables and are left out. valgrind is told to leave the
# executables' own free() alone, so that the tests' text accounting keeps
# working under it.
set -euo pipefail
scripts/install-deps sanitizers
cmake --preset default
cmake --build --preset default -j "$(nproc)"

# The tests whose command is not an executable of this build.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ctest --preset default --show-only=json-v1 > "$tmp/tests.json"
cat > "$tmp/exclude.cmake" <<'CMAKE'
file(READ "${LIST}" json)
string(JSON count LENGTH "${json}" tests)
set(names "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON command GET "${json}" tests ${i} command 0)
  string(FIND "${command}" "${BUILD}/" at)
  if(NOT at EQUAL 0)
    string(JSON name GET "${json}" tests ${i} name)
    string(REGEX REPLACE "([][.*+?^$(){}|\\\\])" "\\\\\\1" name "${name}")
    list(APPEND names "^${name}$")
  endif()
endforeach()
list(JOIN names "|" regex)
message("${regex}")
CMAKE
exclude=$(cmake -DLIST="$tmp/tests.json" -DBUILD="$PWD/build/default" -P "$tmp/exclude.cmake" 2>&1)
args=()
[ -z "$exclude" ] || args=(-E "$exclude")

rm -f build/default/Testing/Temporary/MemoryChecker.*.log
ctest --test-dir build/default --output-on-failure -j "$(nproc)" -T memcheck "${args[@]}" \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=--leak-check=full --error-exitcode=1 --soname-synonyms=somalloc=nouserintercepts"
# ctest counts leaks and errors from valgrind's logs as well; any there fail.
logs=(build/default/Testing/Temporary/MemoryChecker.*.log)
if grep -lE 'ERROR SUMMARY: [1-9]|definitely lost: [1-9]|indirectly lost: [1-9]' "${logs[@]}"; then
  echo "valgrind: errors in the logs above" >&2
  exit 1
fi
