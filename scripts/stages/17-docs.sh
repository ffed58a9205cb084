# The reference: man pages and HTML built from the public headers' comments
# in a fresh build tree (an undocumented public name fails the build), then
# the installed pages read by name as a user reads them.
set -euo pipefail
# The documents' command examples run on juserial-sim: its peers too.
scripts/install-deps docs e2e
rm -rf build/docs
cmake --preset default -B build/docs -DJU_BUILD_DOCS=ON
cmake --build build/docs -j "$(nproc)"
cmake --build build/docs --target docs-html
[ -f build/docs/docs/html/index.html ] || { echo "docs: no HTML reference" >&2; exit 1; }
# The main page leads to every call an application makes and to the C++ page.
index=build/docs/docs/html/index.html
grep -q 'href="juserialport_8hpp.html"' "$index" || { echo "docs: the main page does not link the C++ page" >&2; exit 1; }
for call in ju_serial_init ju_serial_set_portmode ju_serial_set_baudrate ju_serial_set_databits \
  ju_serial_set_stopbits ju_serial_set_parity ju_serial_set_bias ju_serial_set_termination \
  ju_serial_port_enable ju_serial_sync_port_settings ju_serial_get_fd ju_serial_discard_input \
  ju_serial_cleanup internal_errno2str; do
  grep -q "<a class=\"el\" [^>]*>$call()</a>" "$index" ||
    { echo "docs: the main page does not link $call()" >&2; exit 1; }
done
log=build/docs/docs-ctest.log
ctest --test-dir build/docs -R '^docs\.' --output-on-failure --no-tests=error | tee "$log"
if grep -q '(Skipped)' "$log"; then
  echo "docs: tests were skipped" >&2
  exit 1
fi
echo "docs: man pages in build/docs/docs/man, HTML at build/docs/docs/html/index.html"
