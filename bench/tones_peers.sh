#!/usr/bin/env bash
# Tones_bench as ratios: a levels and an adjustRgb pass over 6000 × 4000 RGBA-32 against
# a single-thread memcpy of the same bytes into fresh memory (target at most 2), and
# dropShadow (Blur 8, Dx 10, Dy 10, ResizeCanvas) on a 2000 × 2000 layer against
# ImageMagick's shadow of the same layer as a whole process (target at most 0.3; a cost
# comparison only: ours is a box blur, ImageMagick's a Gaussian). Not run by CI.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELUMI_BUILD_TESTS=OFF
#   cmake --build build/rel --target Tones_bench
#   bash bench/tones_peers.sh [build/rel]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/rel}
bench=$build/bench/Tones_bench
[ -x "$bench" ] || { echo "no $bench: build the release benchmark first (see the head of this script)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" --benchmark_format=json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    >"$work/ours.json" 2>/dev/null

/usr/bin/python3 - "$work" <<'PY'
import json, os, subprocess, sys, time

work = sys.argv[1]
medians = {}
for b in json.load(open(os.path.join(work, "ours.json")))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        medians[b["run_name"]] = b["real_time"]  # milliseconds

side = 2000
layer = os.path.join(work, "in.png")
subprocess.run(["/usr/bin/convert", "-size", "%dx%d" % (side, side), "xc:none", "-fill", "#3060c0",
                "-draw", "circle 1000,1000 1000,200", layer], check=True)
out = os.path.join(work, "out.png")
best = None
for _ in range(3):
    start = time.perf_counter()
    subprocess.run(["/usr/bin/convert", layer, "(", "+clone", "-background", "black", "-shadow", "60x8+10+10", ")",
                    "+swap", "-background", "none", "-layers", "merge", "+repage", out], check=True)
    spent = (time.perf_counter() - start) * 1000
    best = spent if best is None else min(best, spent)

copy = medians["MemcpyFreshWhole"]
print("%-22s %10s %12s %7s %7s" % ("operation", "ours ms", "against ms", "ratio", "target"))
for label, name in (("levels 6000x4000", "LevelsPass"), ("adjustRgb 6000x4000", "AdjustRgbPass")):
    print("%-22s %10.2f %12.2f %7.2f %7.1f" % (label, medians[name], copy, medians[name] / copy, 2.0))
warm = medians["MemcpyWarmWhole"]
for label, name in (("levels (warm memcpy)", "LevelsPass"), ("adjustRgb (warm memcpy)", "AdjustRgbPass")):
    print("%-22s %10.2f %12.2f %7.2f %7s" % (label, medians[name], warm, medians[name] / warm, "-"))
shadow = medians["DropShadowLayer"]
print("%-22s %10.2f %12.0f %7.3f %7.1f" % ("dropShadow 2000x2000", shadow, best, shadow / best, 0.3))
print("(levels and adjustRgb against a fresh memcpy of 96 MB; dropShadow against ImageMagick's whole process)")
PY
