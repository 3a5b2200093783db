#!/usr/bin/env bash
# Downloads a file by curl, atftp and tftp-hpa at once from ostrel-cli tftpd (default
# settings) and, beside it in the same run, from tftp-hpa's in.tftpd, inside a network
# namespace of its own whose loopback drops a share of the packets it receives (nft), and
# prints each time, whether the copy is byte-identical, and the ratio of the medians.
#
#   bench/tftp/loss.sh [build folder [percent [MiB]]]   (defaults: build, 5, 4)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
percent=${2:-5}
mib=${3:-4}
cli=$build/src/cli/ostrel-cli
[ -x "$cli" ] || { echo "no $cli: build first" >&2; exit 1; }
for tool in nft unshare in.tftpd atftp tftp curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-missing.sh)" >&2; exit 1; }
done

# in.tftpd changes its groups, which a user namespace refuses: as root, a network namespace
# alone.
if [ -z "${OSTREL_LOSS_INSIDE:-}" ]; then
  namespace=-rn
  [ "$(id -u)" -eq 0 ] && namespace=-n
  exec unshare "$namespace" env OSTREL_LOSS_INSIDE=1 "$0" "$build" "$percent" "$mib"
fi

ip link set lo up
# A second loopback address: without one, getaddrinfo's AI_ADDRCONFIG (in.tftpd's) sees no
# IPv4 at all.
ip addr add 127.0.0.2/8 dev lo
nft add table inet loss
nft add chain inet loss in '{ type filter hook input priority 0; }'
nft add rule inet loss in iif lo numgen random mod 100 '<' "$percent" drop

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/serve" "$work/config"
head -c $((mib << 20)) /dev/urandom >"$work/serve/image"
chmod 0644 "$work/serve/image"

XDG_CONFIG_HOME=$work/config "$cli" tftpd --home "$work/serve" --read-only --tftp-port 6969 \
  >"$work/ostrel.log" 2>&1 &
in.tftpd -4 -L -a 127.0.0.1:6970 -s "$work/serve" >/dev/null 2>&1 &
sleep 1

fetch() { # server name port client
  local name=$1 port=$2 client=$3 out=$work/$1-$3 start end
  start=$(date +%s.%N)
  case $client in
    curl) curl -sS -o "$out" "tftp://127.0.0.1:$port/image" ;;
    atftp) atftp -g -r image -l "$out" 127.0.0.1 "$port" ;;
    tftp-hpa) tftp -m binary 127.0.0.1 "$port" -c get image "$out" ;;
  esac >"$out.log" 2>&1 || true
  end=$(date +%s.%N)
  local same=no
  cmp -s "$out" "$work/serve/image" && same=yes
  printf '%s %s %.1f %s\n' "$name" "$client" "$(echo "$end - $start" | bc)" "$same" >>"$work/results"
}

for client in curl atftp tftp-hpa; do
  fetch ostrel 6969 "$client" &
  fetch in.tftpd 6970 "$client" &
done
wait $(jobs -p | tail -n 6) 2>/dev/null || true
for _ in $(seq 1 100000); do
  [ "$(wc -l <"$work/results" 2>/dev/null || echo 0)" -ge 6 ] && break
  sleep 1
done

echo "$mib MiB at $percent% loss on loopback, all six at once (seconds, byte-identical):"
printf '%-10s %16s %16s\n' client ostrel in.tftpd
for client in curl atftp tftp-hpa; do
  o=$(awk -v c="$client" '$1=="ostrel" && $2==c {print $3 " " $4}' "$work/results")
  h=$(awk -v c="$client" '$1=="in.tftpd" && $2==c {print $3 " " $4}' "$work/results")
  printf '%-10s %16s %16s\n' "$client" "$o" "$h"
done
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo=$(awk '$1=="ostrel" {print $3}' "$work/results" | median)
mh=$(awk '$1=="in.tftpd" {print $3}' "$work/results" | median)
printf 'median: ostrel %s s, in.tftpd %s s, ratio %.2f\n' "$mo" "$mh" "$(echo "$mo / $mh" | bc -l)"
