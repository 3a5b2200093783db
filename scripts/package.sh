#!/usr/bin/env bash
# Builds the Debian package ostrel_VERSION_ARCH.deb and prints its path last.
# Usage: scripts/package.sh [BUILD_FOLDER]; a folder not configured yet (default build-package)
# is configured for a release build first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build-package}")

"$top/scripts/install-missing.sh" cmake ninja-build g++ libcli11-dev qt6-base-dev dpkg-dev file help2man
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOSTREL_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
cpack --config "$build/CPackConfig.cmake" -B "$build" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/ostrel_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "package.sh: cpack made no $deb" >&2; exit 1; }
echo "$deb"
