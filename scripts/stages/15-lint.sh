# Formatting and static analysis of the library, the tools and the tests.
set -euo pipefail
scripts/install-deps build
[ -f build/default/compile_commands.json ] || cmake --preset default >/dev/null
files=$(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
clang-format --dry-run -Werror $files
lib=$(git ls-files 'src/*.cpp')
clang-tidy -p build/default --quiet --warnings-as-errors='*' $lib
