# The reference: man pages and HTML built from the public headers' comments
# in a fresh build tree (an undocumented public name fails the build), then
# the installed pages read by name as a user reads them.
set -euo pipefail
scripts/install-deps docs
rm -rf build/docs
cmake --preset default -B build/docs -DJU_BUILD_DOCS=ON
cmake --build build/docs -j "$(nproc)"
cmake --build build/docs --target docs-html
[ -f build/docs/docs/html/index.html ] || { echo "docs: no HTML reference" >&2; exit 1; }
log=build/docs/docs-ctest.log
ctest --test-dir build/docs -R '^docs\.' --output-on-failure --no-tests=error | tee "$log"
if grep -q '(Skipped)' "$log"; then
  echo "docs: tests were skipped" >&2
  exit 1
fi
echo "docs: man pages in build/docs/docs/man, HTML at build/docs/docs/html/index.html"
