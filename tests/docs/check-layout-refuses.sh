#!/usr/bin/env bash
# check-layout.py must refuse what crosses the map, each with its file and
# line: pc/ including a header of tools/, the library including the
# stand-in's, and a file in a folder the map does not name. What the map
# allows passes.
# Usage: check-layout-refuses.sh CHECK_LAYOUT SOURCE_DIR
set -uo pipefail
check=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{docs,include,tools/juserial,pc/velmo,pc/sim,src/core,src/common}
cp "$source/docs/library.md" "$work/docs/"
: >"$work/include/juserialport.h"
: >"$work/tools/juserial/cli.h"
: >"$work/pc/velmo/velmo.h"
: >"$work/src/common/ju-io.h"
printf '#include "ju-io.h"\n#include <juserialport.h>\n#include "velmo.h"\n' >"$work/pc/sim/fine.cpp"

failed=0
if ! out=$(python3 "$check" "$work" 2>&1); then
  echo "FAIL: includes the map allows were refused: $out"
  failed=1
fi

printf '#include <stdio.h>\n#include "cli.h"\n' >"$work/pc/sim/bad.cpp"
printf '#include "../../pc/velmo/velmo.h"\n' >"$work/src/core/bad.cpp"
mkdir -p "$work/extra" && : >"$work/extra/new.c"
out=$(python3 "$check" "$work" 2>&1)
status=$?
[ "$status" -eq 1 ] || { echo "FAIL: exit status $status, not 1: $out"; failed=1; }
for line in "pc/sim/bad.cpp:2: includes tools/juserial/cli.h" \
            "src/core/bad.cpp:1: includes pc/velmo/velmo.h" \
            "extra/new.c: a folder the map"; do
  case $out in
    *"$line"*) ;;
    *) echo "FAIL: '$line' not said in: $out"; failed=1 ;;
  esac
done
[ "$failed" -eq 0 ] && echo "check-layout refuses what crosses the map"
exit "$failed"
