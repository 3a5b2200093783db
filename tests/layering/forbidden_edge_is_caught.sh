#!/usr/bin/env bash
# The layering check fails on a tree where the serial layer includes the upgrade layer.
set -euo pipefail
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/serial" "$tree/upgrade"
printf '#include "serial/port.h"\n' >"$tree/upgrade/session.cpp"
"$(dirname "$0")/check_layering.sh" "$tree"
printf '#include "upgrade/session.h"\n' >"$tree/serial/port.cpp"
if "$(dirname "$0")/check_layering.sh" "$tree" 2>"$tree/report"; then
  echo "a forbidden include passed" >&2
  exit 1
fi
grep -q 'serial/port.cpp:1: src/serial may not include upgrade/' "$tree/report"
