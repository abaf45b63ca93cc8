#!/usr/bin/env bash
# The image operations of ImageOps_bench as ratios of a memcpy of their results' bytes,
# measured in the same run, beside ImageMagick doing the same to the same size of image
# as a whole process (its reading and writing of the files included, so a plain
# read-and-write is timed too). Not run by CI.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELUMI_BUILD_TESTS=OFF
#   cmake --build build/rel --target ImageOps_bench
#   bash bench/imageops_peers.sh [build/rel]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/rel}
bench=$build/bench/ImageOps_bench
[ -x "$bench" ] || { echo "no $bench: build the release benchmark first (see the head of this script)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" --benchmark_format=json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    >"$work/ours.json" 2>/dev/null

/usr/bin/python3 - "$work" <<'PY'
import json, os, subprocess, sys, time

work = sys.argv[1]
W, H = 6000, 4000
convert = "/usr/bin/convert"

medians = {}
for b in json.load(open(os.path.join(work, "ours.json")))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        medians[b["run_name"]] = b["real_time"]  # milliseconds

# Same sizes as the in-process run: an opaque target and a source of random alpha.
def picture(name, opaque, seed):
    data = bytearray(os.urandom(W * H * 4)) if seed else bytearray(W * H * 4)
    if opaque:
        data[3::4] = b"\xff" * (W * H)
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (W, H))
        f.write(data)
    return path

target, source = picture("target.pam", True, 1), picture("source.pam", False, 2)
out = os.path.join(work, "out.pam")

def whole_process(*args):
    best = None
    for _ in range(3):
        start = time.perf_counter()
        subprocess.run([convert, *args, out], check=True)
        spent = (time.perf_counter() - start) * 1000
        best = spent if best is None else min(best, spent)
    return best

im = {
    "read and write": whole_process(target),
    "composite": whole_process(target, source, "-compose", "over", "-composite"),
    "crop": whole_process(target, "-crop", "3000x2000+1500+1000", "+repage"),
    "rotate 90": whole_process(target, "-rotate", "90"),
}

rows = [
    ("composite", "CompositeNormal", "MemcpyWhole", 4.0),
    ("crop", "CropCentreQuarter", "MemcpyQuarter", 2.0),
    ("rotate 90", "RotateQuarterTurn", "MemcpyWhole", 4.0),
]
print("%-10s %10s %10s %7s %7s %14s %12s" % ("operation", "ours ms", "memcpy ms", "ratio", "target",
                                            "ImageMagick ms", "IM / ours"))
for label, ours, copy, limit in rows:
    t, c = medians[ours], medians[copy]
    print("%-10s %10.2f %10.2f %7.2f %7.1f %14.0f %12.0f" % (label, t, c, t / c, limit, im[label], im[label] / t))
print("ImageMagick reading and writing the same image alone: %.0f ms" % im["read and write"])
if "BlurRadius5" in medians:
    print("blur radius 5: %.2f ms (%.2f of a memcpy of the whole image)" %
          (medians["BlurRadius5"], medians["BlurRadius5"] / medians["MemcpyWhole"]))
PY
