#!/usr/bin/env bash
# Installs the build into a staging prefix and reads its man pages as a user
# does, by name (and one from the build tree with man -l): a page of a call
# shows its synopsis and its errors, a layer reaches its setter's page
# through its link, the overview has its sections, the C++ page its
# classes, and juserial(1) points at the overview.
# Usage: check-man-pages.sh BUILD_DIR
set -euo pipefail
build=$1
cmake=${JU_CMAKE:-cmake}
work=$build/tests/docs/work
rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/stage" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
mandir=$work/stage/share/man
# man's sandbox for its formatters cannot start in some containers; the
# pages are our own.
export MAN_DISABLE_SECCOMP=1

failed=0
# The text of one section of a rendered page, without its heading.
section() { awk -v s="$2" '/^[A-Z]/ { on = ($0 == s); next } on' "$1"; }
expect() { # page file, section, text
  # Whole section first: grep -q would stop reading early, failing the pipe.
  if ! grep -qF -- "$3" <<<"$(section "$1" "$2")"; then
    echo "FAIL: $(basename "$1") has no \"$3\" in $2"
    failed=1
  fi
}

# page|section|text the section must show
while IFS='|' read -r page sect text; do
  [ -n "$page" ] || continue
  out=$work/$(basename "${page/ /.}").txt
  # A page is named as man finds it in the staged tree, or given as a file of the build.
  case $page in
    *.3) args=(-l "$build/$page") ;;
    *) read -ra words <<<"$page"; args=(-M "$mandir" "${words[@]}") ;; # section, name
  esac
  [ -f "$out" ] || MANWIDTH=250 man --no-justification --no-hyphenation "${args[@]}" >"$out" 2>&1 ||
    { echo "FAIL: man $page: $(cat "$out")"; failed=1; continue; }
  expect "$out" "$sect" "$text"
done <<'CASES'
docs/man/man3/ju_serial_init.3|SYNOPSIS|JUSerialPort *ju_serial_init(gint32 port, GError **error);
docs/man/man3/ju_serial_init.3|ERRORS|JU_SERIAL_RESULT_NOT_INITIALIZED (-100) when the handle cannot be made or the device not opened
3 ju_serial_get_fd|SYNOPSIS|#include <juserialport.h>
3 ju_serial_get_fd|SYNOPSIS|gint32 ju_serial_get_fd(JUSerialPort *port, GError **error);
3 ju_serial_get_fd|ERRORS|JU_SERIAL_RESULT_NOT_INITIALIZED (-100) when the port manager's listener is not known
3 ju_serial_get_fd|RETURN VALUE|a descriptor; -1 with error set
3 ju_serial_sync_port_settings|SYNOPSIS|gboolean ju_serial_sync_port_settings(JUSerialPort *port, GError **error);
3 ju_serial_sync_port_settings|ERRORS|JU_SERIAL_RESULT_CONFIG_ERROR (-10) when the settings were not applied
3 ju_serial_set_parity_cfg|SYNOPSIS|gboolean ju_serial_set_parity_cfg(JUSerialPort *port, JUSerialParity parity, GError **error);
3 ju_serial_set_parity_cfg|SYNOPSIS|gint32 internal_set_parity(JUSerialPort *port, JUSerialParity parity);
3 ju_serial_set_parity_cfg|ERRORS|None: a setter does not fail
3 juserialport|BACKENDS|"root.PortManager"
3 juserialport|ERRORS|g_quark_from_string("JUSerialError")
3 juserialport|CALLING ORDER|ju_serial_cleanup() last
3 juserialport|THREAD SAFETY|ju_serial_init() may run on any thread at any time
3 juserialport|DESCRIPTOR OWNERSHIP|do not close that one yourself
3 juserialport|DATA TYPES|JU_SERIAL_PARITY_MARK = 3
3 juserialport|FUNCTIONS|ju_serial_get_fd_pm(3)
3 juserialport|SEE ALSO|juserialport-cpp(3)
3 juserialport|PENDING INPUT|Discard pending input before each request
3 juserialport|PENDING INPUT|The response timeout must therefore exceed the slave's slowest reply
3 ju_serial_discard_input|SYNOPSIS|static gboolean ju_serial_discard_input(gint32 fd);
3 ju_serial_discard_input|DESCRIPTION|the rule is in juserialport(3), section Pending input
3 ju_serial_discard_input|SEE ALSO|ju_serial_settle_input(3)
3 ju_serial_settle_input|SYNOPSIS|static gboolean ju_serial_settle_input(gint32 fd, guint quiet_ms, guint limit_ms);
3 ju_serial_settle_input|DESCRIPTION|the rule is in juserialport(3), section Pending input
3 ju_serial_settle_input|ERRORS|ETIMEDOUT when the line did not fall quiet within limit_ms
3 juserialport-cpp|FUNCTIONS|std::error_code juserial::discard_input(int fd) noexcept
3 juserialport-cpp|FUNCTIONS|std::error_code juserial::settle_input(int fd, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) noexcept
3 juserialport-cpp|SYNOPSIS|#include <juserialport.hpp>
3 juserialport-cpp|DESCRIPTION|juserial::Port port = juserial::Port::open(0, ec);
3 juserialport-cpp|ENUMERATIONS|not_initialized
3 juserialport-cpp|CLASSES|FdRequest juserial::Port::request_fd(std::error_code &ec) noexcept
3 juserialport-cpp|CLASSES|int juserial::OwnedFd::release() noexcept
1 juserial|SEE ALSO|juserialport(3)
CASES

# Every exported function has a page of its name.
while read -r name; do
  [ -f "$mandir/man3/$name.3" ] || { echo "FAIL: no man page $name(3)"; failed=1; }
done < <(grep -v -e '^#' -e '^$' "$(dirname "$0")/../../abi/exported-functions.txt")

[ $failed -eq 0 ] && echo "man pages: installed, and the checked pages show what they must"
exit $failed
