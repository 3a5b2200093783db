#!/usr/bin/env bash
# Redraws the icon pictures kept in the tree: src/app/resources/ostrel-SIZE.png for every size
# the package installs (painted by ostrel_paint_icon), and from them src/win32app/ostrel.ico.
# The scalable ostrel.svg beside them is the same drawing, kept by hand.
# Usage: scripts/make-icons.sh [BUILD_FOLDER] (a configured Linux build, default build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build}")
cmake --build "$build" --target ostrel_paint_icon
for size in 16 24 32 48 64 128 256; do
  QT_QPA_PLATFORM=offscreen "$build/src/app/ostrel_paint_icon" "$size" "$top/src/app/resources/ostrel-$size.png"
done
python3 "$top/src/win32app/make_icon.py"
