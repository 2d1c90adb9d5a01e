#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release build's
# unit and integration tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short run of every fuzz target.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
murk_install_deps

FUZZ_SECONDS=${MURK_FUZZ_SECONDS:-20}

# Every build here treats warnings as errors; a packager's build does not.
echo "== release build and tests"
murk_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURK_WERROR=ON
ctest --test-dir build --output-on-failure --timeout 600

echo "== the main job, unattended (./run.sh with a password from the environment)"
if [[ $(id -u) -eq 0 ]]; then
  demo_root=$(mktemp -d /tmp/murk-run-sh.XXXXXX)
  MURK_DEMO_ROOT=$demo_root MURK_DEMO_PASSWORD=run-sh-test MURK_DEMO_SECONDS=3 \
    timeout -k 10 900 ./run.sh </dev/null >"$demo_root.log" 2>&1 ||
    { tail -40 "$demo_root.log"; rm -rf "$demo_root"; exit 1; }
  grep -q "Drive M: activated." "$demo_root.log" || { cat "$demo_root.log"; exit 1; }
  if grep -q " $demo_root/" /proc/self/mounts; then echo "run.sh left mounts behind"; exit 1; fi
  rm -rf "$demo_root" "$demo_root.log"
else
  echo "(skipped: the main job mounts drives and needs root)"
fi

echo "== packager's Release builds (-O3), warning-free under g++ and clang"
murk_build build-release -DCMAKE_BUILD_TYPE=Release -DMURK_WERROR=ON -DMURK_TESTS=OFF
CC=clang CXX=clang++ murk_build build-release-clang -DCMAKE_BUILD_TYPE=Release -DMURK_WERROR=ON \
  -DMURK_TESTS=OFF

echo "== sanitizer build and tests"
murk_build build-asan -DCMAKE_BUILD_TYPE=Debug -DMURK_SANITIZE=ON -DMURK_BENCH=OFF -DMURK_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --timeout 900

echo "== thread sanitizer: the units that serve several threads at once"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURK_TSAN=ON -DMURK_BENCH=OFF \
  -DMURK_WERROR=ON >/dev/null
cmake --build build-tsan -j"$(nproc)" --target sharetable_concurrency_test io_test \
  socket_server_test drive_test redirector_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/tests/sharetable_concurrency_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/io_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/socket_server_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/drive_test --gtest_filter='PoolTest.*:NodeHandles.*'
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/redirector_test \
  --gtest_filter='UserWork.*:RedirectorSessions.*'
# The token layer's process-shared mutexes, events and log between threads
# (their cases across processes run here too).
cmake --build build-tsan -j"$(nproc)" --target shm_test tavtoken_log_test tavtoken_shared_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/shm_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/tavtoken_log_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/tavtoken_shared_test

echo "== fuzz targets (${FUZZ_SECONDS}s each)"
CC=clang CXX=clang++ murk_build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURK_FUZZ=ON \
  -DMURK_TESTS=OFF -DMURK_BENCH=OFF -DMURK_WERROR=ON
shopt -s nullglob
for f in build-fuzz/fuzz/*; do
  [[ -x $f ]] || continue
  name=$(basename "$f")
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  for d in $(find . -path ./build\* -prune -o -type d -path "*/fuzz/corpus/$name" -print); do seeds+=("$d"); done
  echo "-- $name"
  "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$corpus" "${seeds[@]}" \
    >"build-fuzz/$name.log" 2>&1 || { tail -50 "build-fuzz/$name.log"; exit 1; }
done

echo "== all tests passed"
