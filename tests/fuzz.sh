#!/usr/bin/env bash
# Builds the TFTP datagram fuzzer with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for about 30 seconds against a temporary home
# folder. Exits non-zero when the fuzzer finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
seconds=${FUZZ_SECONDS:-30}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_FUZZ=ON -DOSTREL_GUI=OFF -DOSTREL_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz --target tftp_datagram_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/corpus" "$work/artifacts"
# Seeds: a settings byte, then [client/clock][length] records.
printf '\x00\x00\x0a\x00\x01b\x00octet\x00\x00\x04\x00\x04\x00\x01\x40\x04\x00\x04\x00\x02' \
  >"$work/corpus/read"
printf '\x01\x01\x0c\x00\x02new\x00octet\x00\x01\x08\x00\x03\x00\x01abcd\x02\x02\x00\x05' \
  >"$work/corpus/write"
printf '\x00\x00\x19\x00\x01c\x00octet\x00blksize\x001024\x00\xc4\x04\x00\x04\x00\x00' \
  >"$work/corpus/options"

status=0
OSTREL_FUZZ_HOME="$work/home" \
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$top/build-fuzz/src/tftp/tftp_datagram_fuzz" \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -dict="$top/tests/tftp/datagram_fuzz.dict" -artifact_prefix="$work/artifacts/" \
  "$work/corpus" >"$work/log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log" >&2
  mkdir -p "$top/build-fuzz/crashes"
  for crash in "$work/artifacts"/*; do
    [ -e "$crash" ] || continue
    cp "$crash" "$top/build-fuzz/crashes/"
    echo "crashing input: $top/build-fuzz/crashes/$(basename "$crash")" >&2
  done
  echo "fuzzer failed with status $status" >&2
  exit "$status"
fi
grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$work/log" || tail -n 5 "$work/log"
