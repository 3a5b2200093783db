#!/usr/bin/env bash
# What the size and CRC-32 checks add to an upgrade: ostrel-cli flashes the same image into the
# router simulator, at a real router's erase, program and flash-read speeds, with the checks
# and with --no-verify, one after the other in each run; prints the medians and their ratio.
# The time counted runs from the end of the load into RAM (the simulator's clock) to the end of
# ostrel-cli, so that the catch of the boot monitor, which varies by a second, stays out of it.
#
#   bench/check_cost.sh [BUILD_DIR] [RUNS] [METHOD] [KIND]   (KIND: bootloader or firmware)
set -euo pipefail
build=${1:-build}
runs=${2:-3}
method=${3:-network}
kind=${4:-bootloader}
cli=$build/src/cli/ostrel-cli
sim=$build/src/sim/ostrel-router-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "$kind" = firmware ]; then size=16449536; flag=(); else size=262143; flag=(--bootloader); fi
head -c "$size" /dev/urandom >"$work/image.bin"

free_udp_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# One flash; prints the seconds from the end of the load to the end of ostrel-cli.
flash_once() {
  local port; port=$(free_udp_port)
  rm -f "$work/flash.bin"
  coproc SIM { exec "$sim" --power-on-delay 500 --countdown 2000 --banner-ms 50 --no-boot-os \
    --tftp-host 127.0.0.1 --tftp-port "$port" --flash-file "$work/flash.bin" 2>"$work/sim.err"; }
  local tty; read -r tty <&"${SIM[0]}"
  local status=0
  "$cli" flash --port "$tty" --image "$work/image.bin" "${flag[@]}" --method "$method" \
    --address 127.0.0.1 --tftp-port "$port" "$@" >"$work/out" 2>&1 || status=$?
  kill "$SIM_PID" 2>/dev/null; wait "$SIM_PID" 2>/dev/null || true
  [ "$status" -eq 0 ] || { echo "flash failed with status $status:" >&2; tail -5 "$work/out" >&2; exit 1; }
  awk -F'[][]' '/bytes loaded at|bytes stored at/ {loaded=$2} /simulator ends/ {ended=$2} END {print ended - loaded}' "$work/sim.err"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

checked=() unchecked=()
for ((i = 1; i <= runs; i++)); do
  checked+=("$(flash_once)")
  unchecked+=("$(flash_once --no-verify)")
  echo "run $i: checked ${checked[-1]} s, --no-verify ${unchecked[-1]} s"
done
c=$(printf '%s\n' "${checked[@]}" | median)
u=$(printf '%s\n' "${unchecked[@]}" | median)
printf '%s, %s (%s bytes), %d runs: median %.2f s checked, %.2f s with --no-verify; checks add %.2f s (ratio %.3f)\n' \
  "$method" "$kind" "$size" "$runs" "$c" "$u" "$(echo "$c - $u" | bc)" "$(echo "$c / $u" | bc -l)"
