#!/usr/bin/env bash
# The quick start: installs what a fresh Debian machine lacks, builds ostrel, starts the router
# simulator and runs a complete network upgrade and a complete serial upgrade of a boot loader
# image against it. With --gui it opens the window instead, the simulator's port in its list.
# Everything it starts is ended when it ends; all network traffic stays inside this PC.
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD
jobs=$(nproc 2>/dev/null || echo 2)

usage() {
  cat <<'TEXT'
Usage: ./run.sh [--gui]
  (none)  flash a boot loader into the simulated router twice with ostrel-cli:
          over the network (TFTP), then over the serial line (YMODEM)
  --gui   open the ostrel window with the simulated router's port in the port list
TEXT
}

gui=0
case "${1:-}" in
  "") ;;
  --gui) gui=1 ;;
  -h | --help) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac

step() { printf '\n=== %s\n' "$*"; }
fail() { printf 'run.sh: %s\n' "$*" >&2; exit 1; }

packages=(cmake ninja-build g++ libcli11-dev iproute2 python3)
((gui)) && packages+=(qt6-base-dev fonts-dejavu-core)
scripts/install-missing.sh "${packages[@]}"

step "build"
build=$top/build-demo
gui_flag=OFF
((gui)) && gui_flag=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DOSTREL_BENCH=OFF -DOSTREL_GUI=$gui_flag >/dev/null
targets=(ostrel-cli ostrel-router-sim)
((gui)) && targets+=(ostrel)
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
cli=$build/src/cli/ostrel-cli
sim=$build/src/sim/ostrel-router-sim

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-demo.XXXXXX")
router_pid=""
line_pid=""
window_pid=""
stop_router() {
  if [ -n "$line_pid" ]; then
    kill "$line_pid" 2>/dev/null || true
    wait "$line_pid" 2>/dev/null || true
    line_pid=""
  fi
  if [ -n "$router_pid" ]; then
    kill "$router_pid" 2>/dev/null || true
    wait "$router_pid" 2>/dev/null || true
    router_pid=""
  fi
}
cleanup() {
  if [ -n "$window_pid" ]; then
    kill "$window_pid" 2>/dev/null || true
    wait "$window_pid" 2>/dev/null || true
  fi
  stop_router
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A UDP port on which nothing listens now, for the TFTP server.
free_udp_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 30000))
    if ! ss -Hlun "sport = :$port" | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  fail "no free UDP port found"
}

# The serial line between ostrel and the simulated router, as slow as a real one: a
# pseudo-terminal of its own whose bytes go to and from the simulator's at 115200 baud (10
# bits a byte), so that speeds and times left are what a technician sees. It prints its path.
cat >"$work/line.py" <<'PYTHON'
import os, sys, threading, time, tty

BYTE_SECONDS = 10 / 115200

def carry(source, target):
    due = time.monotonic()
    while True:
        try:
            data = os.read(source, 256)
        except OSError:  # no one has the far end open now
            time.sleep(0.05)
            continue
        for start in range(0, len(data), 32):
            chunk = data[start:start + 32]
            due = max(due, time.monotonic()) + len(chunk) * BYTE_SECONDS
            os.write(target, chunk)
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)

router = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(router)
ours, theirs = os.openpty()
tty.setraw(theirs)
print(os.ttyname(theirs), flush=True)
os.close(theirs)  # ostrel opens it by name
for source, target in ((ours, router), (router, ours)):
    threading.Thread(target=carry, args=(source, target), daemon=True).start()
threading.Event().wait()
PYTHON

# Starts the simulated router behind the paced line. Sets router_tty, the line's end.
start_router() {
  local name=$1
  shift
  "$sim" --flash-file "$work/$name-flash.bin" --tftp-port "$tftp_port" "$@" \
    >"$work/$name-router.out" 2>"$work/$name-router.log" &
  router_pid=$!
  local sim_tty=""
  for _ in $(seq 200); do
    sim_tty=$(head -n 1 "$work/$name-router.out" 2>/dev/null || true)
    [ -n "$sim_tty" ] && break
    kill -0 "$router_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$sim_tty" ]; then
    cat "$work/$name-router.log" >&2
    fail "the router simulator did not start"
  fi
  python3 -u "$work/line.py" "$sim_tty" >"$work/$name-line.out" &
  line_pid=$!
  for _ in $(seq 200); do
    router_tty=$(head -n 1 "$work/$name-line.out" 2>/dev/null || true)
    [ -n "$router_tty" ] && return 0
    sleep 0.05
  done
  fail "the paced serial line did not start"
}

# A boot loader image: 192 KiB, within the 65537 to 262144 bytes a boot loader may have. It
# begins with U-Boot's MIPS reset vectors, as ostrel asks of a boot loader; the rest is random.
image=$work/u-boot-demo.bin
{
  printf '\x10\x00\x00\xff\x00\x00\x00\x00\x10\x00\x00\xfd\x00\x00\x00\x00'
  head -c 196592 /dev/urandom
} >"$image"
tftp_port=$(free_udp_port)

if ((gui)); then
  [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || fail "no display: --gui needs a desktop session"
  step "the window, with the simulated router (powered off) on its port list"
  # The router fetches from the serverip the window gives it: the address chosen in the IP
  # list, one of this PC's own, so that what the list shows is where the image comes from.
  start_router window --no-boot-os
  cat <<TEXT
In the window:
  1. choose the port $router_tty (on both pages it is in the COM list)
  2. choose the image $image with "<<" and tick "Bootloader"
  3. press Start
Then press Enter here to power the router on (Enter again cycles its power).
The serial line runs at 115200 baud, as a real one: the YMODEM send takes about 20 s.
The network page's TFTP server listens on UDP port $tftp_port; the router fetches from the
address chosen in the IP list (one of this PC's own: the traffic stays inside this PC).
Close the window to end.
TEXT
  OSTREL_PORTS=$router_tty OSTREL_TFTP_PORT=$tftp_port "$build/src/app/ostrel" &
  window_pid=$!
  while kill -0 "$window_pid" 2>/dev/null; do
    if read -r -t 1; then
      kill -USR1 "$router_pid" && echo "router powered on"
    elif (($? <= 128)); then
      wait "$window_pid" || true # no more input: wait for the window alone
    fi
  done
  wait "$window_pid" 2>/dev/null || true
  window_pid=""
  exit 0
fi

# One upgrade with ostrel-cli; the router comes on shortly after the command waits for it.
upgrade() {
  local method=$1
  shift
  start_router "$method" --power-on-delay 1500 --tftp-host 127.0.0.1
  local status=0
  "$cli" flash --port "$router_tty" --image "$image" --bootloader --method "$method" "$@" || status=$?
  stop_router
  ((status == 0)) || fail "the $method upgrade ended with status $status"
  cmp -s -n "$(stat -c %s "$image")" "$image" "$work/$method-flash.bin" ||
    fail "after the $method upgrade the router's flash does not hold the image"
  echo "run.sh: the router's flash now starts with the image"
}

step "network upgrade: the router fetches the boot loader from ostrel's TFTP server"
upgrade network --address 127.0.0.1 --tftp-port "$tftp_port"

step "serial upgrade: ostrel sends the boot loader over the console line with YMODEM"
upgrade serial

step "both upgrades ended with \"Download Success!\""
cat <<'TEXT'
Next: ./run.sh --gui opens the window against the simulator; ./test.sh runs every test;
README.md tells how to flash a real router.
TEXT
