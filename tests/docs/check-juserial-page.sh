#!/bin/sh
# juserial(1) is committed: it must be what help2man makes of the tool now.
# The page's date line is the month it was made in; the rest must match.
# Usage: check-juserial-page.sh JUSERIAL COMMITTED_PAGE HELP2MAN [ARGS...]
set -eu
tool=$1 page=$2
shift 2
"$@" -o juserial.1 "$tool"
diff -u -I '^\.TH ' "$page" juserial.1 || {
  echo "FAIL: tools/juserial.1 is stale: build the target juserial-man and commit the page"
  exit 1
}
echo "juserial(1) is current"
