#!/usr/bin/env bash
# The test command. Installs what is missing, then runs three stages and stops at the
# first that fails:
#   1. gcc with AddressSanitizer and UndefinedBehaviorSanitizer: the build (build/test), the
#      README's main command (scripts/run.sh) building a folder of its own (build/readme)
#      from the same compiles, then every test;
#   2. clang with ThreadSanitizer: the tests that use threads (build/tsan);
#   3. the fuzz smoke run: every libFuzzer target for 15 s, several at once (build/fuzz).
# Every build goes through ccache; the timings of each stage are printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
source scripts/sanitizer-env.sh
# What tests and tools leave in the temporary folder stays in one folder of this run,
# removed at the end, so repeated runs never fill the disk with what a test forgot.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/velumi-run-XXXXXX")
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp
# Paths relative to the source root, so a fresh clone elsewhere hits the same cache.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
jobs=${VELUMI_JOBS:-$(nproc)}
export VELUMI_JOBS=$jobs
timings=()
stage_start=$SECONDS
stage_done() {
  timings+=("$(printf '%-44s %4d s' "$1" $((SECONDS - stage_start)))")
  stage_start=$SECONDS
}

build=${VELUMI_TEST_BUILD:-build/test}
cmake -S . -B "$build" -G Ninja -DVELUMI_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
stage_done "gcc ASan/UBSan build"
# The README's main command as a newcomer runs it: it configures a build folder of its
# own, builds the whole product there (its progress reader and build step for real) and
# serves the example requests with a data root of its own. The folder has the test build's
# flags, so every compile is a hit in the cache the test build just filled; only the
# product's links run again.
readme_build=${VELUMI_README_BUILD:-build/readme}
rm -rf "$readme_build"
readme_data=$(mktemp -d "${TMPDIR:-/tmp}/velumi-readme-XXXXXX")
XDG_DATA_HOME=$readme_data VELUMI_BUILD=$readme_build VELUMI_CHECK_PACKAGES=0 \
  VELUMI_CMAKE_ARGS="-DVELUMI_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo" bash scripts/run.sh
rm -rf "$readme_data"
stage_done "README main command (build + server, $readme_build)"
# A test that fails is run once more: the server and worker tests start real processes on
# a machine that CI may load fully, and a second failure is a real one.
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 --repeat until-pass:2
stage_done "gcc ASan/UBSan tests (all)"

tsan=${VELUMI_TSAN_BUILD:-build/tsan}
cmake -S . -B "$tsan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELUMI_TSAN=ON -DVELUMI_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$tsan" -j "$jobs" --target velumi_thread_tests
stage_done "clang TSan build (thread tests only)"
ctest --test-dir "$tsan" -L threads -j "$jobs" --output-on-failure --timeout 600 --repeat until-pass:2
stage_done "clang TSan tests (label threads)"

bash scripts/fuzz.sh all 15
stage_done "fuzz smoke (build + every target 15 s)"

echo "test.sh: all stages passed"
printf '  %s\n' "${timings[@]}"
