#!/usr/bin/env bash
# Runs a Ductus script with renderhost on the shipped default configuration, from a fresh
# clone: installs what is missing, builds a release build (build/release, through ccache)
# when it is missing or stale, makes the example input pictures and runs the script with
# its working folder set to a results folder, which it names at the end.
#
#   bash scripts/run.sh examples/thumbnail.dct [results-folder]
#
# VELUMI_JOBS sets the build's parallel jobs (default: the number of processors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ $# -lt 1 ]; then
  echo "usage: bash scripts/run.sh SCRIPT.dct [RESULTS-FOLDER]" >&2
  echo "(starting the server without a script comes with the server)" >&2
  exit 1
fi
script=$(realpath "$1")
if [ ! -f "$script" ]; then
  echo "run: no script $1" >&2
  exit 1
fi
name=$(basename "$script" .dct)
results=$(realpath -m "${2:-$root/results/$name}")

bash "$root/scripts/setup.sh"

export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
build=$root/build/release
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELUMI_BUILD_TESTS=OFF -DVELUMI_BUILD_BENCH=OFF >/dev/null
fi
# Ninja rebuilds only what changed, so a fresh build is a no-op.
cmake --build "$build" --target renderhost velumi_properties device_Rasterloom -j "${VELUMI_JOBS:-$(nproc)}" >/dev/null

mkdir -p "$results"
bash "$root/examples/make-inputs.sh" "$results"

cd "$results"
set +e
"$build/bin/renderhost" -scriv -wd "$results" "$script" | tee "$results/output.txt"
status=${PIPESTATUS[0]} # the runner's exit code, not tee's
set -e
echo "run: results in $results (exit code $status)"
exit "$status"
