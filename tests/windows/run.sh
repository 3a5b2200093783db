#!/usr/bin/env bash
# The Windows build: cross-compiles the core, ostrel.exe, ostrel-cli and the tests with
# MinGW-w64 into static .exe files and runs them under Wine, in a throw-away Wine prefix inside
# the build folder, with COM ports mapped to pseudo-terminals that scripted peers (and the
# router simulator of the Linux build) serve from the Linux side. The window program's tests
# draw on an Xvfb screen of their own. Last, the release archive is built.
#
# test.sh runs this after the Linux build (build/) and its tests; the router simulator and
# the peers come from there. Skips, with a message, only when MinGW-w64 or Wine is missing
# and cannot be installed.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
build=${OSTREL_WINDOWS_BUILD:-$top/build-windows}
linux_build=${OSTREL_LINUX_BUILD:-$top/build}
jobs=${OSTREL_JOBS:-$(nproc 2>/dev/null || echo 2)}

step() { printf '\n--- windows: %s\n' "$*"; }
# A Linux path as Wine's Z: drive shows it.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

have_tools() { command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; }

install_tools() {
  step "installing MinGW-w64 and Wine"
  "$top/scripts/install-missing.sh" g++-mingw-w64-x86-64-posix wine wine64 googletest libcli11-dev
}

if ! have_tools; then
  install_tools >/dev/null 2>&1 || true
  if ! have_tools; then
    echo "tests/windows/run.sh: skipped: MinGW-w64 (g++-mingw-w64-x86-64-posix) or Wine is missing and could not be installed"
    exit 0
  fi
fi

# The screen for the window program's tests, Wine's own fonts, and the archive tools.
wine_fonts=/usr/share/wine/fonts
if ! command -v Xvfb >/dev/null || ! command -v zip >/dev/null || ! command -v unzip >/dev/null ||
  [ ! -f "$wine_fonts/tahoma.ttf" ]; then
  "$top/scripts/install-missing.sh" xvfb xauth zip unzip fonts-wine >/dev/null 2>&1 || true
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

# The Linux side: the scripted peers, and the router simulator (from the Linux build when
# test.sh made it, else built here).
mkdir -p "$build/host"
g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$build/host/pty_peer" "$top/tests/windows/pty_peer.cpp" -lutil
sim=$linux_build/src/sim/ostrel-router-sim
if [ ! -x "$sim" ]; then
  step "router simulator (no Linux build at $linux_build)"
  cmake -S "$top" -B "$build/linux" -G Ninja -DOSTREL_GUI=OFF -DOSTREL_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build/linux" -j "$jobs" --target ostrel-router-sim >/dev/null
  sim=$build/linux/src/sim/ostrel-router-sim
fi

step "release archive"
release_files=$("$top/scripts/windows-release.sh" --build "$build")
installer=$(tail -n 2 <<<"$release_files" | head -n 1)
zip_file=$(tail -n 1 <<<"$release_files")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$(basename "$zip_file")" = "ostrel-$version-windows-x86_64.zip" ]
[ "$(basename "$installer")" = "ostrel-setup-$version.exe" ]
release=$build/release-check
rm -rf "$release"
mkdir -p "$release"
(cd "$release" && unzip -q "$zip_file")
unzip -Z1 "$zip_file" | sort | tr '\n' ' '
echo
for file in ostrel.exe ostrel-cli.exe README.txt LICENSE.txt COPYRIGHT.txt; do [ -f "$release/ostrel-windows-x86_64/$file" ]; done
for layout in "$top"/layouts/*.layout; do cmp "$layout" "$release/ostrel-windows-x86_64/layouts/$(basename "$layout")"; done
grep -q "^ostrel $version for Windows" "$release/ostrel-windows-x86_64/README.txt"
if grep -q '@VERSION@' "$release/ostrel-windows-x86_64/README.txt"; then echo "README.txt lacks its version" >&2; exit 1; fi
# Explorer's Details tab: both programs carry a version resource with the copyright line.
for program in ostrel.exe ostrel-cli.exe; do
  strings -el "$release/ostrel-windows-x86_64/$program" | grep -q '^Copyright (C) .* ostrel developers' ||
    { echo "$program has no version resource with the copyright line" >&2; exit 1; }
done
# Linked statically: the programs import nothing but Windows' own DLLs.
for program in ostrel.exe ostrel-cli.exe; do
  imports=$(x86_64-w64-mingw32-objdump -p "$release/ostrel-windows-x86_64/$program" | sed -n 's/^\tDLL Name: //p')
  foreign=$(grep -vixE '(advapi32|comctl32|comdlg32|gdi32|gdiplus|iphlpapi|kernel32|msvcrt|ole32|shell32|user32|ws2_32)\.dll' <<<"$imports" || true)
  if [ -n "$foreign" ]; then
    echo "$program needs DLLs that Windows does not have: $foreign" >&2
    exit 1
  fi
  echo "$program imports only Windows' DLLs:" $imports
done

# ---------------------------------------------------------------- Wine prefix
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
ports=$build/wine-ports # links to the pseudo-terminals; the prefix's port table points here
work=$build/run
rm -rf "$work"
mkdir -p "$ports" "$work"

# The COM ports of the prefix, each a link in $ports. Wine lists them in SERIALCOMM.
peer_lines=(echo:com1 report:com2 echo:com10) # scripted peers
serial_router=5 network_router=6              # a router simulator each, powered on by signal
gui_serial_router=7 gui_network_router=8      # routers waiting at their prompt, for the window
no_tftp_router=9 cancel_router=11             # ... whose fetch never ends, whose loady cancels
flash_fail_router=13                          # ... whose flash keeps a sector of the old bytes
missing_port=99                               # no such port
dangling_port=12                              # registered, but its device is not there
registered=(1 2 5 6 7 8 9 10 11 12 13)

pids=()
cleanup() {
  local pid
  wineserver -k 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

{
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n'
  for n in "${registered[@]}"; do printf '"COM%s"="%s"\n' "$n" "$ports/com$n"; done
  # Windows of their own, not the X window manager's: none runs here, and Wine would wait for one.
  printf '\n[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\n"Managed"="N"\n'
} >"$work/ports.reg"
if ! cmp -s "$work/ports.reg" "$WINEPREFIX/ostrel-ports.reg"; then
  step "Wine prefix"
  rm -rf "$WINEPREFIX"
  wineboot -i >"$build/wineboot.log" 2>&1
  wine regedit /S "$(windows_path "$work/ports.reg")" >>"$build/wineboot.log" 2>&1
  wineserver -w
  cp "$work/ports.reg" "$WINEPREFIX/ostrel-ports.reg"
fi

# Tahoma stands for the dialogs' "MS Shell Dlg" and Marlett draws the caption buttons, as on
# Windows; this Wine does not look for them where fonts-wine puts them.
for font in tahoma tahomabd marlett; do
  if [ -f "$wine_fonts/$font.ttf" ] && [ ! -f "$WINEPREFIX/drive_c/windows/Fonts/$font.ttf" ]; then
    cp "$wine_fonts/$font.ttf" "$WINEPREFIX/drive_c/windows/Fonts/"
  fi
done

# ---------------------------------------------------------------- the installer
step "installer: silent install and uninstall"
program_files=$WINEPREFIX/drive_c/Program\ Files/ostrel
shortcut=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/ostrel.lnk
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ostrel'
uninstall_entry() {
  local entry
  if entry=$(wine reg query "$uninstall_key" 2>/dev/null); then tr -d '\r' <<<"$entry"; fi
}
# What the installer leaves in the prefix: its folder, the shortcut, the uninstaller's copy in
# Temp, the Apps & features entry.
installed_traces() {
  find "$WINEPREFIX/drive_c/Program Files" "$WINEPREFIX/drive_c/ProgramData" -iname '*ostrel*'
  find "$WINEPREFIX/drive_c/users" -path '*/Temp/~nsu*' -type f
  uninstall_entry
}
if [ -e "$program_files/uninstall.exe" ]; then # left by a run that stopped half-way
  wine "$program_files/uninstall.exe" /S && wineserver -w
fi
[ -z "$(installed_traces)" ] || { echo "the prefix holds ostrel before the install:" >&2; installed_traces >&2; exit 1; }
timeout 120 wine "$installer" /S
timeout 60 wineserver -w # the installer's processes have ended
for file in ostrel.exe ostrel-cli.exe README.txt LICENSE.txt COPYRIGHT.txt uninstall.exe; do
  [ -f "$program_files/$file" ] || { echo "the installer put no $file into Program Files" >&2; exit 1; }
done
[ -f "$shortcut" ] || { echo "no Start menu shortcut after the install" >&2; exit 1; }
strings "$shortcut" | grep -qF 'C:\Program Files\ostrel\ostrel.exe' || { echo "the shortcut does not start ostrel.exe" >&2; exit 1; }
entry=$(uninstall_entry)
for value in "DisplayName    REG_SZ    ostrel" "DisplayVersion    REG_SZ    $version" \
  'UninstallString    REG_SZ    "C:\Program Files\ostrel\uninstall.exe"'; do
  grep -qF "$value" <<<"$entry" || { echo "the Apps & features entry lacks $value:" >&2; echo "$entry" >&2; exit 1; }
done
[ "$(wine "$program_files/ostrel-cli.exe" --version | tr -d '\r')" = "ostrel-cli $version" ]
# The board layouts went beside the programs, where they look for them.
wine "$program_files/ostrel-cli.exe" layouts | tr -d '\r' >"$work/installed-layouts.txt"
for layout in "$top"/layouts/*.layout; do
  name=$(basename "$layout" .layout)
  grep -q "^$name\b" "$work/installed-layouts.txt" ||
    { echo "the installed ostrel-cli.exe lists no layout $name:" >&2; cat "$work/installed-layouts.txt" >&2; exit 1; }
done
echo "installed: $(cd "$program_files" && echo * layouts/*), the Start menu shortcut and the Apps & features entry"
# The folders ostrel.exe makes at its start, and a backup of the user's: the uninstall removes
# the empty tftp folder and keeps the backup.
local_data=$WINEPREFIX/drive_c/users/$(whoami)/AppData/Local/ostrel
mkdir -p "$local_data/tftp" "$local_data/backups"
echo kept >"$local_data/backups/ar7240-16m-boot-loader.bin"
timeout 120 wine "$program_files/uninstall.exe" /S
timeout 60 wineserver -w # the uninstaller runs from a copy in Temp; it has ended too
# That copy is removed at the next restart, as on Windows.
timeout 60 wineboot -r
timeout 60 wineserver -w
[ -z "$(installed_traces)" ] || { echo "the uninstall left:" >&2; installed_traces >&2; exit 1; }
[ ! -e "$local_data/tftp" ] || { echo "the uninstall left the empty $local_data/tftp" >&2; exit 1; }
[ "$(cat "$local_data/backups/ar7240-16m-boot-loader.bin")" = kept ] || { echo "the uninstall took the user's backup" >&2; exit 1; }
rm -rf "$local_data"
echo "uninstalled: nothing of ostrel is left after a restart"
timeout 60 wineserver -w # reg's server has gone: the tests below start one of their own

# Waits up to $3 seconds until file $2 holds text $1.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "tests/windows/run.sh: no '$1' in $2 after $3 s:" >&2
  cat "$2" >&2
  return 1
}

# A quick router on COM port $2, its flash in $work/$1-flash.bin, its TFTP client aimed at
# 127.0.0.1:$3, and options $4... It stays off until it gets SIGUSR1 (unless the options
# say otherwise); its pid goes into router_pid.
start_router() {
  local name=$1 port=$2 tftp=$3
  shift 3
  "$sim" --banner-ms 10 --banner-chunks 3 --countdown 2000 --reboot-ms 10 --boot-os=50 \
    --erase-ms-per-sector 0 --write-ms-per-kib 0 --ymodem-timeout 300 --tftp-timeout 300 \
    --tftp-host 127.0.0.1 --tftp-port "$tftp" --flash-file "$work/$name-flash.bin" "$@" \
    >"$work/$name-router.out" 2>"$work/$name-router.err" &
  router_pid=$!
  pids+=("$router_pid")
  wait_for /dev/ "$work/$name-router.out" 10
  ln -sfn "$(head -n 1 "$work/$name-router.out")" "$ports/com$port"
}

# ---------------------------------------------------------------- the lines
step "pseudo-terminals behind COM ${registered[*]}"
coproc PEER { exec "$build/host/pty_peer" "$ports" "${peer_lines[@]}"; }
pids+=("$PEER_PID")
read -r -t 10 ready <&"${PEER[0]}" && [ "$ready" = ready ]
tftp_port=$("$build/host/pty_peer" --free-udp-port)
start_router serial "$serial_router" 9 # the serial method never reaches TFTP
serial_router_pid=$router_pid
start_router network "$network_router" "$tftp_port"
network_router_pid=$router_pid
gui_tftp_port=$("$build/host/pty_peer" --free-udp-port)
no_tftp_port=$("$build/host/pty_peer" --free-udp-port) # nothing listens there
waiting=(--power-on-delay 0 --no-boot-os)
start_router gui-serial "$gui_serial_router" 9 "${waiting[@]}"
start_router gui-network "$gui_network_router" "$gui_tftp_port" "${waiting[@]}"
start_router no-tftp "$no_tftp_router" "$no_tftp_port" "${waiting[@]}" --tftp-retries 1
start_router cancel "$cancel_router" 9 "${waiting[@]}" --cancel-after 2
start_router flash-fail "$flash_fail_router" 9 "${waiting[@]}" --flash-fail

# The screen the window program's tests draw on.
gui=1
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  pids+=("$!")
  for ((i = 0; i < 100; i++)); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  export DISPLAY=:$(head -n 1 "$work/display")
else
  gui=0
  echo "tests/windows/run.sh: no Xvfb: the window program's tests are skipped"
fi

wineserver -p >"$build/wineserver.log" 2>&1 # one server for every Wine process of this run

# ---------------------------------------------------------------- the tests
export OSTREL_WINE_ECHO_PORT=1 OSTREL_WINE_REPORT_PORT=2 OSTREL_WINE_MISSING_PORT=$missing_port
export OSTREL_WINE_REGISTERED_PORTS=$(printf 'COM%s,' "${registered[@]}") OSTREL_WINE_SCRATCH_REGISTRY=1
export OSTREL_WINE_DANGLING_PORT=$dangling_port OSTREL_WINE_FLASH_DIR=$(windows_path "$work")
export OSTREL_WINE_GUI_SERIAL_PORT=$gui_serial_router OSTREL_WINE_GUI_NETWORK_PORT=$gui_network_router
export OSTREL_WINE_NO_TFTP_PORT=$no_tftp_router OSTREL_WINE_CANCEL_PORT=$cancel_router
export OSTREL_WINE_FLASH_FAIL_PORT=$flash_fail_router
export OSTREL_TFTP_PORT=$gui_tftp_port # the window program's TFTP server
export OSTREL_LAYOUT_PATH=$(windows_path "$top/layouts") # the Router choice offers the shipped boards
mkdir -p "$build/screenshots" # each page after its upgrade; docs/ keeps copies
export OSTREL_WINE_SCREENSHOT_DIR=$(windows_path "$build/screenshots")
export OSTREL_WINE_OSTREL_EXE=$(windows_path "$release/ostrel-windows-x86_64/ostrel.exe")
mapfile -t test_programs < <(find "$build/tests" -name '*_tests.exe' | sort)
for program in "${test_programs[@]}"; do
  if [ "$gui" -eq 0 ] && [[ $(basename "$program") == win32app_* ]]; then continue; fi
  step "$(basename "$program")"
  timeout 300 wine "$program" --gtest_brief=1 --gtest_filter="${OSTREL_WINE_TEST_FILTER:-*}"
done

step "ostrel-cli ports: the registered ports, sorted as text"
cli=$build/src/cli/ostrel-cli.exe
wine "$cli" ports | tr -d '\r' >"$work/ports.txt"
cat "$work/ports.txt"
for n in "${registered[@]}"; do grep -qx "COM$n" "$work/ports.txt"; done
[ "$(grep -xE 'COM(1|2|10)' "$work/ports.txt" | tr '\n' ' ')" = "COM1 COM10 COM2 " ]

step "ostrel-cli tftpd serving curl"
serve=$work/serve
mkdir -p "$serve/sub"
head -c 300000 /dev/urandom >"$serve/sub/image.bin"
wine "$cli" tftpd --home "$(windows_path "$serve")" --tftp-port 0 >"$work/tftpd.out" 2>"$work/tftpd.err" &
tftpd_pid=$!
pids+=("$tftpd_pid")
wait_for "TFTP server on UDP port" "$work/tftpd.err" 30
served_port=$(sed -n 's/.*TFTP server on UDP port \([0-9]*\).*/\1/p' "$work/tftpd.err")
curl -sS --max-time 20 "tftp://127.0.0.1:$served_port/sub/image.bin" -o "$work/fetched-512.bin"
curl -sS --max-time 20 --tftp-blksize 1468 "tftp://127.0.0.1:$served_port/sub/image.bin" -o "$work/fetched-1468.bin"
cmp "$serve/sub/image.bin" "$work/fetched-512.bin"
cmp "$serve/sub/image.bin" "$work/fetched-1468.bin"
wait_for 'serve\sub\image.bin 300000 of 300000 bytes: done' "$work/tftpd.out" 10
kill "$tftpd_pid"
cat "$work/tftpd.out"

step "ostrel-cli flash --method serial and --method network against the router simulator"
image=$work/boot.bin
# A boot loader begins with U-Boot's MIPS reset vectors, or it is refused as no boot loader.
{ printf '\x10\x00\x00\xff\x00\x00\x00\x00\x10\x00\x00\xfd\x00\x00\x00\x00'; head -c 199984 /dev/urandom; } >"$image"
flash() { # method, COM port number, router pid
  wine "$cli" flash --port "COM$2" --image "$(windows_path "$image")" --method "$1" --bootloader \
    --address 127.0.0.1 --tftp-port "$tftp_port" >"$work/$1-cli.out" 2>"$work/$1-cli.err" &
  local cli_pid=$!
  wait_for "power the router on now" "$work/$1-cli.err" 30
  kill -USR1 "$3"
  local status=0
  wait "$cli_pid" || status=$?
  if [ "$status" -ne 0 ] || ! grep -q "Download Success!" "$work/$1-cli.out" ||
    ! cmp -n 200000 "$image" "$work/$1-flash.bin"; then
    echo "flash --method $1 failed (exit status $status)" >&2
    cat "$work/$1-cli.out" "$work/$1-cli.err" "$work/$1-router.err" >&2
    return 1
  fi
  echo "--method $1: $(grep -o 'Download Success!' "$work/$1-cli.out"), exit status 0, flash holds the image"
}
flash serial "$serial_router" "$serial_router_pid" &
serial_flash=$!
flash network "$network_router" "$network_router_pid" &
network_flash=$!
failed=0
wait "$serial_flash" || failed=1
wait "$network_flash" || failed=1
[ "$failed" -eq 0 ]

step "all Windows tests passed"
