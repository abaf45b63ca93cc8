#!/usr/bin/env bash
# The per-statement cost of a debug-hooked run (a C host callback that answers at once, over
# a 1,000,000-iteration loop) against Python 3's sys.settrace per-line cost on the same loop.
# Usage: bench/debug_step.sh [build folder]  (a release build measures the engine; a
# sanitizer build measures the sanitizer too)
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/props" "$work/scripts" "$work/data" "$work/tmp"
printf 'ScriptsPath=%s\nSysPath=%s\n' "$work/scripts" "$root/build/Sys" > "$work/props/local.properties"
echo 'var s = 0; for (var i = 0; i < 1000000; i++) { s += i; }' > "$work/scripts/loop.dct"
echo 'var s = 0;' > "$work/scripts/empty.dct"
read -r calls ns < <(XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp" \
  "$build/bench/debug_step" "$work/props" "/rhost/loop.dct?nc=1" "/rhost/empty.dct?nc=1")
python_ns=$(/usr/bin/python3 - <<'PY'
import sys, time
def tracer(frame, event, arg):
    return tracer
def loop():
    s = 0
    for i in range(1000000):
        s += i
def lines(fn, traced):
    count = [0]
    def counting(frame, event, arg):
        if event == "line":
            count[0] += 1
        return counting
    sys.settrace(counting if traced else None)
    start = time.perf_counter_ns(); fn(); spent = time.perf_counter_ns() - start
    sys.settrace(None)
    return spent, count[0]
plain, _ = lines(loop, False)
traced, n = lines(loop, True)
print("%.1f" % ((traced - plain) / n))
PY
)
echo "debug-hooked statements: $calls, ${ns} ns each; Python settrace: ${python_ns} ns per line"
awk -v a="$ns" -v b="$python_ns" 'BEGIN { printf "ratio (hooked statement / traced Python line): %.2f\n", a / b }'
