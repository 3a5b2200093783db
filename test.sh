#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, builds everything and runs every test:
# the normal build and its Debian package, the core once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, the console and upgrade tests under ThreadSanitizer, the TFTP
# fuzzer for a bounded time, and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD
jobs=$(nproc 2>/dev/null || echo 2)

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libcli11-dev qt6-base-dev zlib1g-dev
  lrzsz tftp-hpa tftpd-hpa atftp curl dpkg-dev file help2man libcap2-bin
  lintian appstream desktop-file-utils nsis
  xvfb xauth fonts-dejavu-core iproute2 nftables
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
)

step() { printf '\n=== %s\n' "$*"; }

scripts/install-missing.sh "${packages[@]}"

step "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

step "tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

step "the Debian package: a release build with the hardening flags, lintian, appstreamcli, install into a throw-away root, purge"
tests/package/check_package.sh build-package

step "core tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_WERROR=ON \
  -DOSTREL_SANITIZE=ON -DOSTREL_GUI=OFF -DOSTREL_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300 -LE gui

step "console and upgrade tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR=ON \
  -DOSTREL_TSAN=ON -DOSTREL_GUI=OFF -DOSTREL_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target serial_tests console_tests upgrade_tests upgrade_sim_tests ostrel-router-sim
# Each suite in shards run side by side: most of its time is spent waiting on the simulator.
tsan_suite() {
  local suite=$1 shard pids=() status=0
  for ((shard = 0; shard < jobs; shard++)); do
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$shard TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      timeout 900 "build-tsan/tests/$suite" --gtest_brief=1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  return $status
}
for suite in serial/serial_tests console/console_tests upgrade/upgrade_tests upgrade/upgrade_sim_tests; do
  tsan_suite "$suite"
done

for extra in tests/fuzz.sh tests/windows/run.sh tests/run_demo.sh; do
  if [ -x "$extra" ]; then
    step "$extra"
    "$top/$extra"
  fi
done

step "all tests passed"
