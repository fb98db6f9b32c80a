#!/usr/bin/env bash
# Builds everything and runs every test: once in a normal build, each test on
# its own under CTest and then every test program once whole with its tests
# shuffled, and once under AddressSanitizer + UndefinedBehaviorSanitizer, where
# every test program runs whole and shuffled (and CTest runs the tests that are
# not cases of a program). Programs run side by side except those that share
# the X server or fixed ports. The launcher's
# background-job tests and the setup host's jobs on the launcher's job thread
# also run under ThreadSanitizer in a small build of their
# own (tests/launcher/tsan: seconds to build and run). Then the libFuzzer
# targets run from their seeds (scripts/fuzz.sh). The sanitizer build is a
# clang build that has the fuzz targets too, so one build serves both. The
# builds here carry line tables only (-g1): enough for every backtrace, and a
# third of the objects' size with full debug information. Starts the services
# the tests need (one Xvfb, one coturn STUN/TURN server on 127.0.0.1) and stops
# them by pid on the way out. Prints the wall and CPU time of each stage before
# the summary.
#   CORVALITH_SKIP_SANITIZE=1  skip the sanitizer build
#   CORVALITH_SKIP_TSAN=1      skip the ThreadSanitizer run of the launcher jobs
#   CORVALITH_SKIP_FUZZ=1      skip the fuzz targets
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's wall time and the CPU time (user + system) of the processes it
# ran and waited for.
stage_times=()
clock_ticks=$(getconf CLK_TCK)
cpu_seconds() { awk -v t="$clock_ticks" '{ printf "%.2f", ($14 + $15 + $16 + $17) / t }' /proc/$$/stat; }
stage_wall=$(date +%s.%N)
stage_cpu=$(cpu_seconds)
stage_done() {
  local now cpu
  now=$(date +%s.%N)
  cpu=$(cpu_seconds)
  stage_times+=("$(awk -v n="$1" -v w="$now" -v w0="$stage_wall" -v c="$cpu" -v c0="$stage_cpu" \
    'BEGIN { printf "%-40s %6.0f s wall %7.0f s CPU", n, w - w0, c - c0 }')")
  stage_wall=$now
  stage_cpu=$cpu
}

scripts/install-deps.sh

jobs=$(nproc)
summary=()

pids=()
temp_dirs=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for d in "${temp_dirs[@]}"; do rm -rf "$d"; done
}
trap cleanup EXIT

# One X server for every UI and GL test of the run, on a display number it
# picks itself so that it never collides with a server already running.
if [ -z "${CORVALITH_TEST_DISPLAY:-}" ]; then
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  # No screen saver and no power saving: a saver that maps its window in the
  # middle of a UI test takes the keyboard focus away from the test's window.
  # No reset when the last client leaves: a test connecting while the server
  # resets would find no display.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -s 0 -dpms -noreset 3>"$fifo" >/dev/null 2>&1 &
  pids+=($!)
  read -r -t 30 number < "$fifo"
  rm -f "$fifo"
  export DISPLAY=":$number"
else
  export DISPLAY="$CORVALITH_TEST_DISPLAY"
fi

# One STUN/TURN server for the ICE and STUN tests, on 127.0.0.1 only, on a free
# port, relaying between loopback peers, with a test user. The tests find it in
# CORVALITH_TEST_TURN ("127.0.0.1:port") and CORVALITH_TEST_TURN_USER
# ("user:password") and skip, saying so, when these are unset.
turn_dir=$(mktemp -d)
temp_dirs+=("$turn_dir")
turn_port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port="$turn_port" \
  --lt-cred-mech --user=corvalith:corvalith-test --realm=corvalith.test --allow-loopback-peers \
  --no-tls --no-dtls --no-cli --no-tcp-relay --pidfile="$turn_dir/turnserver.pid" --userdb="$turn_dir/turndb" \
  --no-stdout-log --log-file="$turn_dir/turnserver.log" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  if [ -n "$(ss -Hlun "sport = :$turn_port" 2>/dev/null)" ]; then break; fi
  sleep 0.1
done
if [ -n "$(ss -Hlun "sport = :$turn_port" 2>/dev/null)" ]; then
  export CORVALITH_TEST_TURN="127.0.0.1:$turn_port"
  export CORVALITH_TEST_TURN_USER="corvalith:corvalith-test"
else
  echo "test.sh: coturn did not start; the STUN/TURN tests will skip"
fi

# True when a log's only fault is the leak checker's own crash at exit (its
# tracer thread taking a signal while it stops the threads or scans): every
# test passed and nothing was found, the check just did not run. Seen rarely
# on programs that load the graphics drivers; such a run is made again,
# and the summary says so.
leak_checker_fault_only() {
  local log=$1
  grep -q 'LeakSanitizer has encountered a fatal error' "$log" &&
    ! grep -qE 'ERROR: (LeakSanitizer: detected|AddressSanitizer)|runtime error:|\[  FAILED  \]' "$log"
}

# One program whole with its tests shuffled, its log beside it. A hang fails
# the run instead of holding it to CI's limit. A run whose only fault is the
# leak checker's own crash is made again, up to three times in all (on a busy
# two-core machine one program met it twice in a row); then "retried: <prog>"
# is printed. A failure prints the end of its log, in one write so that the
# reports of programs running side by side do not interleave.
run_program_shuffled() {
  local prog=$1 log="$1.shuffled.log" attempt
  for attempt in 1 2 3; do
    [ "$attempt" -eq 1 ] || log="$1.shuffled.$attempt.log"
    if (cd "$(dirname "$prog")" && timeout 900 "$prog" --gtest_shuffle --gtest_brief=1 >"$log" 2>&1); then
      [ "$attempt" -eq 1 ] || echo "retried: $prog"
      return 0
    fi
    leak_checker_fault_only "$log" || break
  done
  printf 'shuffled run failed: %s (log: %s)\n%s\n' "$prog" "$log" "$(tail -n 30 "$log")"
  return 1
}
export -f run_program_shuffled leak_checker_fault_only

# Every program of a build whole and shuffled, kept apart as CTest would keep
# their cases: side by side, and beside them those with a LOCK case (the
# windows on the one X server) one at a time; then those with a SERIAL case
# (fixed ports) one at a time with nothing beside them.
run_shuffled() {
  local dir=$1 out="$1/shuffled.out" count failed prog lane
  : >"$out"
  grep -vxF -f "$dir/test_programs_serial.txt" "$dir/test_programs_alone.txt" | grep -v '^$' \
    >"$dir/test_programs_locked.txt" || true
  (
    while IFS= read -r prog; do
      run_program_shuffled "$prog" >>"$out" || true
    done < "$dir/test_programs_locked.txt"
  ) &
  lane=$!
  grep -vxF -f "$dir/test_programs_alone.txt" "$dir/test_programs.txt" | grep -v '^$' |
    xargs -d '\n' -r -P "$jobs" -I{} bash -c 'run_program_shuffled "$1"' _ {} >>"$out" || true
  wait "$lane" || true
  while IFS= read -r prog; do
    [ -n "$prog" ] || continue
    run_program_shuffled "$prog" >>"$out" || true
  done < "$dir/test_programs_serial.txt"
  grep -v '^retried: ' "$out" || true
  while IFS= read -r prog; do
    echo "shuffled run of $prog: the leak checker itself failed at exit; a run again passed"
    summary+=("$dir: $prog ran again shuffled: the leak checker itself failed at exit before")
  done < <(sed -n 's/^retried: //p' "$out")
  count=$(grep -c . "$dir/test_programs.txt" || true)
  failed=$(grep -c '^shuffled run failed: ' "$out" || true)
  summary+=("$dir: $count program(s) whole and shuffled, $failed failed")
  [ "$failed" -eq 0 ]
}

# Configures and builds one build, runs its CTest tests (all of them, or with
# "programs-whole" only those that are not cases of a test program: the
# sanitizer build, where every process start costs half a second of leak
# checking, runs each program's cases together only) and then every test
# program whole and shuffled.
run_suite() {
  local dir=$1 cases=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  stage_done "$dir: configure and build"
  local log="$dir/ctest.log" select=() what=""
  if [ "$cases" = programs-whole ]; then
    select=(-LE gtest)
    what=" (the tests that are not cases of a test program)"
  fi
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "${select[@]}" | tee "$log"; then
    # Each failed test's output is in the log: when every failure is the leak
    # checker's own crash, only those tests run again.
    local failures faults
    failures=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -cE '^[[:space:]]+[0-9]+ - ' || true)
    faults=$(grep -c 'LeakSanitizer has encountered a fatal error' "$log" || true)
    if [ "$failures" -gt 0 ] && [ "$failures" -eq "$faults" ] && leak_checker_fault_only "$log" &&
       ctest --test-dir "$dir" --output-on-failure --rerun-failed --timeout 300 >"$log.again" 2>&1; then
      summary+=("$dir: $failures test(s) ran twice: the leak checker itself failed the first time")
    else
      summary+=("$dir: $(grep -E 'tests passed' "$log" | tail -n 1)$what")
      return 1
    fi
  fi
  summary+=("$dir: $(grep -E 'tests passed' "$log" | tail -n 1)$what")
  stage_done "$dir: ctest"
  local status=0
  run_shuffled "$dir" || status=1
  stage_done "$dir: programs whole and shuffled"
  return $status
}

print_summary() {
  echo
  echo "== stage times =="
  printf '%s\n' "${stage_times[@]}"
  echo
  echo "== summary =="
  printf '%s\n' "${summary[@]}"
}
trap 'print_summary; cleanup' EXIT

stage_done "dependencies and services"

lines_only=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
            -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

fuzz=ON
[ "${CORVALITH_SKIP_FUZZ:-0}" != "1" ] || fuzz=OFF
# clang, so that the fuzz targets come from the sanitizer build as well.
sanitizer_build=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug "${lines_only[@]}"
                 -DCORVALITH_SANITIZE=ON -DCORVALITH_FUZZ=$fuzz -DCORVALITH_BENCH=OFF -DCORVALITH_TEST_CASES=OFF)
# The sanitizer build starts at once, at the lowest priority, beside the normal
# build and its tests: it takes only the time they leave idle (the last long
# files of the build, tests waiting on the X server or on each other, the
# programs that run one at a time), and they go on at their own pace. Its
# suite below finishes it in the foreground, where an error shows. Ninja
# itself, so that stopping it on the way out stops its compilers.
background_build=""
if [ "${CORVALITH_SKIP_SANITIZE:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja "${sanitizer_build[@]}" >/dev/null
  nice -n 19 ninja -C build-asan -j "$jobs" >build-asan/background-build.log 2>&1 &
  background_build=$!
  pids+=("$background_build")
fi

run_suite build all-cases -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines_only[@]}"
if [ "${CORVALITH_SKIP_TSAN:-0}" != "1" ]; then
  cmake -S tests/launcher/tsan -B build-tsan -G Ninja >/dev/null
  cmake --build build-tsan -j "$jobs"
  if TSAN_OPTIONS=halt_on_error=1 build-tsan/launcher_background_jobs_tsan --gtest_shuffle --gtest_repeat=3 \
       --gtest_brief=1 >build-tsan/run.log 2>&1 &&
     TSAN_OPTIONS=halt_on_error=1 build-tsan/launcher_host_jobs_tsan --gtest_shuffle --gtest_repeat=3 \
       --gtest_brief=1 >>build-tsan/run.log 2>&1; then
    summary+=("build-tsan: launcher jobs clean under ThreadSanitizer")
    stage_done "build-tsan: build and run"
  else
    summary+=("build-tsan: launcher jobs FAILED under ThreadSanitizer (log: build-tsan/run.log)")
    tail -n 40 build-tsan/run.log
    exit 1
  fi
fi
fuzz_build=()
if [ "${CORVALITH_SKIP_SANITIZE:-0}" != "1" ]; then
  wait "$background_build" || true
  run_suite build-asan programs-whole "${sanitizer_build[@]}"
  fuzz_build=(env FUZZ_BUILD=build-asan)
fi
if [ "$fuzz" = ON ]; then
  mkdir -p build-fuzz
  status=0
  "${fuzz_build[@]}" scripts/fuzz.sh | tee build-fuzz/run.log || status=1
  summary+=("$(tail -n 1 build-fuzz/run.log)")
  stage_done "fuzz targets"
  [ "$status" -eq 0 ]
fi
