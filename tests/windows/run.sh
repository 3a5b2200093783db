#!/usr/bin/env bash
# The Windows build: cross-compiles the core, ostrel-cli and the tests with MinGW-w64 into
# static .exe files and runs them under Wine, in a throw-away Wine prefix inside the build
# folder, with COM ports mapped to pseudo-terminals that scripted peers (and the router
# simulator of the Linux build) serve from the Linux side.
#
# test.sh runs this after the Linux build (build/) and its tests; the router simulator and
# the peers come from there. Skips, with a message, only when MinGW-w64 or Wine is missing
# and cannot be installed.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
build=${OSTREL_WINDOWS_BUILD:-$top/build-windows}
linux_build=${OSTREL_LINUX_BUILD:-$top/build}
jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n--- windows: %s\n' "$*"; }
# A Linux path as Wine's Z: drive shows it.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

have_tools() { command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; }

install_tools() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  step "installing MinGW-w64 and Wine"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      g++-mingw-w64-x86-64-posix wine wine64 googletest libcli11-dev
}

if ! have_tools; then
  install_tools >/dev/null 2>&1 || true
  if ! have_tools; then
    echo "tests/windows/run.sh: skipped: MinGW-w64 (g++-mingw-w64-x86-64-posix) or Wine is missing and could not be installed"
    exit 0
  fi
fi

# ---------------------------------------------------------------- cross build
deps=$build/deps
if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
  step "GoogleTest for Windows, from /usr/src/googletest"
  cmake -S /usr/src/googletest -B "$build/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
  cmake --build "$build/googletest" -j "$jobs" >/dev/null
  cmake --install "$build/googletest" >/dev/null
fi
# CLI11 is headers only: its package files are staged beside them for the Windows target.
mkdir -p "$deps/include" "$deps/share/cmake/CLI11"
ln -sfn /usr/include/CLI "$deps/include/CLI"
cp /usr/share/cmake/CLI11/*.cmake "$deps/share/cmake/CLI11/"

step "cross build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
  -DOSTREL_WINDOWS_PREFIX="$deps" -DCMAKE_BUILD_TYPE=Release -DOSTREL_WERROR=ON \
  -DOSTREL_GUI=OFF -DOSTREL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

mkdir -p "$build/host"
g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$build/host/pty_peer" "$top/tests/windows/pty_peer.cpp" -lutil

# ---------------------------------------------------------------- Wine prefix
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
ports=$build/wine-ports   # the links to the pseudo-terminals; the prefix's port table points here
mkdir -p "$ports"

# COM port -> the line behind it. Wine lists the ports of its port table in SERIALCOMM.
declare -A line_of=([1]=echo [2]=report [10]=echo)
missing_port=99

cleanup() {
  [ -n "${PEER_PID:-}" ] && kill "$PEER_PID" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/.ostrel-ports" ]; then
  step "Wine prefix"
  rm -rf "$WINEPREFIX"
  wineboot -i >"$build/wineboot.log" 2>&1
  {
    printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n'
    for n in "${!line_of[@]}"; do printf '"COM%s"="%s"\n' "$n" "$ports/com$n"; done
  } >"$build/ports.reg"
  wine regedit /S "$(windows_path "$build/ports.reg")" >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.ostrel-ports"
fi

# ---------------------------------------------------------------- the lines
step "pseudo-terminals for COM ${!line_of[*]}"
peer_lines=()
for n in "${!line_of[@]}"; do peer_lines+=("${line_of[$n]}:com$n"); done
coproc PEER { exec "$build/host/pty_peer" "$ports" "${peer_lines[@]}"; }
read -r -t 10 ready <&"${PEER[0]}" && [ "$ready" = ready ]

wineserver -p >"$build/wineserver.log" 2>&1 # one server for every Wine process of this run

registered=$(for n in "${!line_of[@]}"; do printf 'COM%s,' "$n"; done)
export OSTREL_WINE_ECHO_PORT=1 OSTREL_WINE_REPORT_PORT=2 OSTREL_WINE_MISSING_PORT=$missing_port
export OSTREL_WINE_REGISTERED_PORTS=$registered OSTREL_WINE_SCRATCH_REGISTRY=1

step "Win32 serial port and port discovery"
wine "$build/tests/windows/win32_serial_tests.exe"

step "all Windows tests passed"
