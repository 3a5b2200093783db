#!/usr/bin/env bash
# Builds the Windows release: ostrel-VERSION-windows-x86_64.zip (ostrel.exe, ostrel-cli.exe,
# README.txt, LICENSE.txt, COPYRIGHT.txt and layouts\*.layout in a folder ostrel-windows-x86_64) and beside it
# the installer ostrel-setup-VERSION.exe (NSIS) of the same files. The programs are
# cross-built with MinGW-w64 and linked statically, so that they run on a bare Windows.
#
#   scripts/windows-release.sh [--build DIR] [--output ZIP]
#
# DIR: a cross build folder; one already configured (tests/windows/run.sh's) is only built,
# else a release build without tests is configured there (default build-windows-release).
# ZIP: default DIR/ostrel-VERSION-windows-x86_64.zip; the installer goes into its folder.
# Prints the installer's path, then the zip's last.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-windows-release
output=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --output) output=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--output ZIP]" >&2; exit 2 ;;
  esac
done
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v zip >/dev/null && command -v makensis >/dev/null &&
  command -v python3 >/dev/null ||
  "$top/scripts/install-missing.sh" g++-mingw-w64-x86-64-posix libcli11-dev zip nsis python3

if [ ! -f "$build/CMakeCache.txt" ]; then
  # CLI11 is headers only: its package files are staged beside them for the Windows target.
  deps=$build/deps
  mkdir -p "$deps/include" "$deps/share/cmake/CLI11"
  ln -sfn /usr/include/CLI "$deps/include/CLI"
  cp /usr/share/cmake/CLI11/*.cmake "$deps/share/cmake/CLI11/"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
    -DOSTREL_WINDOWS_PREFIX="$deps" -DCMAKE_BUILD_TYPE=Release -DOSTREL_WERROR=ON \
    -DOSTREL_GUI=OFF -DOSTREL_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target ostrel ostrel-cli
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
output=${output:-$build/ostrel-$version-windows-x86_64.zip}

stage=$build/release/ostrel-windows-x86_64
rm -rf "$stage"
mkdir -p "$stage"
for program in src/win32app/ostrel.exe src/cli/ostrel-cli.exe; do
  x86_64-w64-mingw32-strip -o "$stage/$(basename "$program")" "$build/$program"
done
# Notepad's line ends.
sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' "$top/src/win32app/release/README.txt" >"$stage/README.txt"
sed 's/$/\r/' "$top/LICENSE" >"$stage/LICENSE.txt"
sed 's/$/\r/' "$top/cmake/debian/copyright" >"$stage/COPYRIGHT.txt"
# The board layouts, in the folder beside the program where both programs look; the installer
# installs and removes these files by name, so that a layout of the user's there stays.
mkdir -p "$stage/layouts"
cp "$top"/layouts/*.layout "$stage/layouts/"
layouts_nsh=$build/release/layouts.nsh
{
  echo '!macro InstallLayouts'
  for layout in "$stage"/layouts/*.layout; do echo "  File \"$layout\""; done
  echo '!macroend'
  echo '!macro RemoveLayouts'
  for layout in "$stage"/layouts/*.layout; do echo "  Delete \"\$INSTDIR\\layouts\\$(basename "$layout")\""; done
  echo '!macroend'
} >"$layouts_nsh"

picture=$build/release/finish.bmp
python3 "$top/src/win32app/release/make_installer_picture.py" "$picture"

installer=$(dirname "$output")/ostrel-setup-$version.exe
makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DICON="$top/src/win32app/ostrel.ico" -DPICTURE="$picture" \
  -DLAYOUTS="$layouts_nsh" \
  -DOUTFILE="$installer" "$top/src/win32app/release/ostrel.nsi" >"$build/makensis.log" ||
  { cat "$build/makensis.log" >&2; exit 1; }
echo "$installer"

rm -f "$output"
(cd "$build/release" && zip -q -X -r "$output" ostrel-windows-x86_64)
echo "$output"
