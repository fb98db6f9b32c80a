#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one from its seeds for a
# bounded time. Any finding fails the run; the input is kept under
# build-fuzz/findings/ to become a fixture of the ordinary tests.
# Targets run side by side, one per core.
#   FUZZ_SECONDS  time per target (default 20)
#   FUZZ_ONLY     run only targets whose name contains this text
#   FUZZ_BUILD    a build folder configured with CORVALITH_FUZZ=ON to take the
#                 targets from (the test command passes its sanitizer build);
#                 without it the targets get an optimised build of their own
#                 in build-fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
dir=build-fuzz
build=${FUZZ_BUILD:-$dir}
jobs=$(nproc)

if [ -z "${FUZZ_BUILD:-}" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVALITH_FUZZ=ON -DCORVALITH_TESTS=OFF -DCORVALITH_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs"

rm -rf "$dir/corpus" "$dir/findings" "$dir/logs"
mkdir -p "$dir/corpus" "$dir/findings" "$dir/logs"

run_one() {
  local line=$1 seconds=$2 dir=$3
  local name=${line%%|*} rest=${line#*|}
  local bin=${rest%%|*} seeds=${rest#*|}
  local corpus=$dir/corpus/$name
  mkdir -p "$corpus"
  IFS=',' read -ra seed_list <<< "$seeds"
  for s in "${seed_list[@]}"; do
    [ -n "$s" ] || continue
    if [ -d "$s" ]; then
      # Seeds are named by their content, so equal names in two folders never collide.
      while IFS= read -r -d '' f; do
        cp "$f" "$corpus/$(sha1sum "$f" | cut -c1-40)"
      done < <(find "$s" -type f -size -1048576c -print0)
    elif [ -f "$s" ]; then
      cp "$s" "$corpus/$(sha1sum "$s" | cut -c1-40)"
    fi
  done
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
       -artifact_prefix="$dir/findings/$name-" -print_final_stats=0 \
       "$corpus" >"$dir/logs/$name.log" 2>&1; then
    echo "fuzz: $name ok"
  else
    echo "fuzz: $name FAILED (see $dir/logs/$name.log)"
    tail -n 40 "$dir/logs/$name.log"
    return 1
  fi
}
export -f run_one

targets=()
while IFS= read -r line; do
  [ -n "$line" ] || continue
  if [ -n "${FUZZ_ONLY:-}" ] && [[ "${line%%|*}" != *"$FUZZ_ONLY"* ]]; then continue; fi
  targets+=("$line")
done < "$build/fuzz_targets.txt"

status=0
printf '%s\n' "${targets[@]}" | xargs -d '\n' -P "$jobs" -I{} bash -c 'run_one "$1" "$2" "$3"' _ {} "$seconds" "$dir" || status=1
echo "fuzz: ${#targets[@]} target(s), ${seconds} s each: $([ $status = 0 ] && echo ok || echo FAILED)"
exit $status
