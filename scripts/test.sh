#!/usr/bin/env bash
# Builds everything and runs every test: once in a normal build, once under
# AddressSanitizer + UndefinedBehaviorSanitizer. Starts the services the tests
# need (one Xvfb) and stops them by pid on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

jobs=$(nproc)

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# One X server for every UI and GL test of the run.
display=":77"
if [ -z "${CORVALITH_TEST_DISPLAY:-}" ]; then
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY="$display"
else
  export DISPLAY="$CORVALITH_TEST_DISPLAY"
fi

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${CORVALITH_SKIP_SANITIZE:-0}" != "1" ]; then
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVALITH_SANITIZE=ON -DCORVALITH_BENCH=OFF
fi
