#!/usr/bin/env bash
# Builds the Debian package ostrel_VERSION_ARCH.deb and prints its path last.
# Usage: scripts/package.sh [BUILD_FOLDER]; a folder not configured yet (default build-package)
# is configured for a release build first, with the distribution's hardening flags from
# dpkg-buildflags. Settings such as -DOSTREL_MAINTAINER="NAME <ADDRESS>" may follow the folder
# (see cmake/packaging.cmake); they apply when the folder is configured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build-package}")
shift $(($# > 0 ? 1 : 0))

"$top/scripts/install-missing.sh" cmake ninja-build g++ libcli11-dev qt6-base-dev zlib1g-dev dpkg-dev file help2man
if [ ! -f "$build/CMakeCache.txt" ]; then
  # CMake reads no CPPFLAGS: the preprocessor's flags (fortify) go with the compilers'.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DOSTREL_BENCH=OFF "$@" >/dev/null
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
cpack --config "$build/CPackConfig.cmake" -B "$build" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/ostrel_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "package.sh: cpack made no $deb" >&2; exit 1; }
echo "$deb"
