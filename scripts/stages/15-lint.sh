# Formatting and static analysis: clang-format on every C and C++ file;
# clang-tidy on what ships (src/, tools/, examples/) and on what stays on a
# PC to test it (pc/), the tests themselves being formatted only; shellcheck
# on every shell script; flake8 on the Python files (.flake8).
set -euo pipefail
scripts/install-deps build lint
[ -f build/default/compile_commands.json ] || cmake --preset default >/dev/null
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
clang-format --dry-run -Werror "${files[@]}"
# Each program's own configuration (.clang-tidy in tools/, examples/, pc/)
# tempers the library's checks for the programs' plain style.
mapfile -t tidy < <(git ls-files 'src/*.cpp' 'tools/*.cpp' 'examples/*.c' 'examples/*.cpp' 'pc/*.cpp')
printf '%s\n' "${tidy[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p build/default --quiet \
  --warnings-as-errors='*' --header-filter='(include|src|tools|examples|pc)/.*'
# Shell scripts by name and by their first line; the stages have no first
# line, scripts/test running them with bash.
mapfile -t scripts < <({
  git ls-files '*.sh' ':!scripts/stages/*'
  git ls-files -z | xargs -0 grep -lIE '^#!.*\b(ba|busybox )?sh\b' 2>/dev/null || true
} | sort -u)
shellcheck "${scripts[@]}"
shellcheck --shell=bash scripts/stages/*.sh
mapfile -t py < <(git ls-files '*.py')
flake8 "${py[@]}"
