#!/usr/bin/env bash
# The quick start as a newcomer runs it, without a terminal: ./run.sh must end with status 0
# after one "Download Success!" for each method.
set -euo pipefail
cd "$(dirname "$0")/.."
output=$(mktemp)
trap 'rm -f "$output"' EXIT

status=0
./run.sh </dev/null >"$output" 2>&1 || status=$?
successes=$(grep -c '^ostrel: Download Success!$' "$output" || true)
if ((status != 0 || successes != 2)); then
  cat "$output"
  echo "tests/run_demo.sh: ./run.sh ended with status $status and $successes successes (2 expected)" >&2
  exit 1
fi
echo "tests/run_demo.sh: ./run.sh flashed the simulated router over the network and over the serial line"
