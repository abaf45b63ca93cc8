#!/usr/bin/env bash
# Runs coverage-guided fuzzing: scripts/fuzz.sh NAME SECONDS runs fuzz/NAME_fuzz.cpp for
# that long; scripts/fuzz.sh all SECONDS runs every target, VELUMI_FUZZ_JOBS of them at
# once (default: one a core), and ends with each target's count of inputs run. Builds
# the clang fuzz configuration in build/fuzz first.
# New inputs collect in build/fuzz/corpus/NAME (the seeds in fuzz/corpus/NAME stay as
# they are); a finding is written to build/fuzz/findings/NAME/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
  echo "usage: scripts/fuzz.sh NAME|all SECONDS" >&2
  exit 2
fi
name=$1
seconds=$2
root=$PWD
build=${VELUMI_FUZZ_BUILD:-build/fuzz}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true

if [ "$name" = all ]; then
  names=()
  for src in fuzz/*_fuzz.cpp; do
    base=$(basename "$src" .cpp)
    names+=("${base%_fuzz}")
  done
else
  if [ ! -f "fuzz/${name}_fuzz.cpp" ]; then
    echo "fuzz.sh: no target fuzz/${name}_fuzz.cpp" >&2
    exit 2
  fi
  names=("$name")
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELUMI_FUZZ=ON -DVELUMI_BUILD_TESTS=OFF -DVELUMI_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${VELUMI_JOBS:-$(nproc)}" --target velumi_fuzzers

source "$root/scripts/sanitizer-env.sh"

# One target: inputs up to 16 KiB (BMP files need room for a palette and rows), 2 GiB of
# memory and 10 s per input at most.
run_one() {
  local target=$1 log=$2
  local corpus=$build/corpus/$target findings=$build/findings/$target
  local tmp status=0
  mkdir -p "$corpus" "$findings"
  # A target that writes files (the message reader's received files) gets a temporary
  # folder of its own, removed afterwards.
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/velumi-fuzz-XXXXXX")
  TMPDIR=$tmp "$build/fuzz/${target}_fuzz" "$corpus" "fuzz/corpus/$target" \
    -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1 || status=$?
  rm -rf "$tmp"
  return $status
}

logs=$build/logs
mkdir -p "$logs"
if [ ${#names[@]} -eq 1 ]; then
  status=0
  run_one "${names[0]}" "$logs/${names[0]}.log" || status=$?
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' "$logs/${names[0]}.log" || true
  if [ $status -ne 0 ]; then
    tail -n 60 "$logs/${names[0]}.log"
    echo "fuzz.sh: ${names[0]} found a fault (input in $build/findings/${names[0]}/)" >&2
  fi
  exit $status
fi

# One target a core: each is a single thread, and at most 2 GB (-rss_limit_mb).
jobs=${VELUMI_FUZZ_JOBS:-$(nproc)}
for target in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  rm -f "$logs/$target.rc"
  ( status=0; run_one "$target" "$logs/$target.log" || status=$?; echo "$status" >"$logs/$target.rc" ) &
done
wait
failed=()
for target in "${names[@]}"; do
  if [ "$(cat "$logs/$target.rc" 2>/dev/null)" = 0 ]; then
    inputs=$(awk '/^stat::number_of_executed_units/ {print $2}' "$logs/$target.log")
    rate=$(awk '/^stat::average_exec_per_sec/ {print $2}' "$logs/$target.log")
    echo "fuzz $target: ${inputs:-?} inputs run (${rate:-?} exec/s), no finding"
  else
    failed+=("$target")
    tail -n 60 "$logs/$target.log"
    echo "fuzz $target: FAULT (input in $build/findings/$target/)"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: faults in ${failed[*]}" >&2
  exit 1
fi
