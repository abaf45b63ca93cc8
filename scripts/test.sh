#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Exit status is the tests' verdict.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${VELUMI_TEST_BUILD:-build/test}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DVELUMI_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
