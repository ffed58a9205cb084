#!/usr/bin/env bash
# scripts/install-deps names each missing package once, whichever groups
# share it: with dpkg, apt-get and id stubbed out, every package is missing
# and nothing is installed.
# Usage: check-install-deps.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source=$1 work=$2
rm -rf "$work"
mkdir -p "$work/bin"
stub() { printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1" && chmod +x "$work/bin/$1"; }
stub dpkg-query 'exit 1'
stub dpkg 'echo armhf'
stub apt-get 'exit 0'
stub id 'echo 0'
for groups in "all" "build e2e docs" "device bench"; do
  # shellcheck disable=SC2086 # the groups are words
  line=$(PATH="$work/bin:$PATH" "$source/scripts/install-deps" $groups | sed -n 's/^install-deps: installing //p')
  [ -n "$line" ] || { echo "FAIL: install-deps $groups printed no installing line"; exit 1; }
  twice=$(tr ' ' '\n' <<<"$line" | sort | uniq -d | tr '\n' ' ')
  [ -z "$twice" ] || { echo "FAIL: install-deps $groups names more than once: $twice"; exit 1; }
done
echo "install-deps names each package once"
