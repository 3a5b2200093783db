#!/usr/bin/env bash
# Fails on an #include "folder/..." that runs against the build graph: each folder under src/
# may include only the folders listed for it.
set -euo pipefail
src=${1:-$(dirname "$0")/../../src}

declare -A allowed=(
  [serial]="serial"
  [tftp]="tftp"
  [ymodem]="ymodem serial"
  [frontend]="frontend serial tftp"
  [host]="host frontend"
  [board]="board frontend tftp"
  [console]="console frontend serial"
  [upgrade]="upgrade board console host frontend serial tftp ymodem"
  [app]="app upgrade board console host frontend serial tftp ymodem"
  [win32app]="win32app upgrade board console host frontend serial tftp ymodem"
  [cli]="cli upgrade board console host frontend serial tftp ymodem"
  [sim]="sim"
)

status=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  if [ -z "${allowed[$folder]+set}" ]; then
    echo "src/$folder: a folder the layering table does not know" >&2
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")
    if ! grep -qw -- "$target" <<<"${allowed[$folder]}"; then
      echo "${file#"$src"/}:$line: src/$folder may not include $target/ ($text)" >&2
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$dir" || true)
done
exit $status
