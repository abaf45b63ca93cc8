#!/usr/bin/env bash
# Collapsed reads of a 6000 x 4000 8-bit RGB layered document (run-length coded, as
# ImageMagick writes it) through renderhost and the Layerdeck device, against ImageMagick
# reading the merged image of the same file: the whole picture (`convert 'in.psd[0]' ppm:-`)
# and a 600-pixel-wide preview (`-resize 600x`; ours: MaxWidth 600, reduced while decoding).
# Each figure is the median of whole-process times over the runs, taken in turn. Printed:
# our time over ImageMagick's (targets at most 0.5 and 0.3), with the load average. Not run
# by CI.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/rel -j 3 --target renderhost velumi_properties device_Layerdeck
#   bash bench/psd_peers.sh [build/rel] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/rel}")
runs=${2:-5}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build the release renderhost first (see the head of this script)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
options=()
if [ -d "$build/Devices" ]; then
  # A sanitizer build keeps its devices beside itself.
  mkdir -p "$work/props"
  cp "$(dirname "$build")"/Properties/*.properties "$work/props"/
  printf '\nExternalDevicePath=%s\n' "$build/Devices" >>"$work/props/local.properties"
  options=(-propdir "$work/props")
fi

/usr/bin/python3 - "$work" "$renderhost" "$runs" "${options[@]}" <<'PY'
import os, statistics, subprocess, sys, time

import numpy
from PIL import Image

work, renderhost, runs, options = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
W, H = 6000, 4000

# A photograph's mix: smooth shading with fine grain, so runs are short, as in real files.
y, x = numpy.mgrid[0:H, 0:W]
grain = numpy.random.default_rng(7).integers(0, 6, size=(H, W, 3))
rgb = (numpy.stack([x * 255 // W, y * 255 // H, (x + y) * 255 // (W + H)], -1) + grain).clip(0, 255)
Image.fromarray(rgb.astype(numpy.uint8), "RGB").save(os.path.join(work, "in.png"))
subprocess.run(["/usr/bin/convert", os.path.join(work, "in.png"), os.path.join(work, "in.psd")], check=True)

for name, extra in (("full", ""), ("preview", ", MaxWidth: 600")):
    with open(os.path.join(work, name + ".dct"), "w") as f:
        f.write("var m = new Media();\nm.load({name: 'in.psd'%s});\n" % extra)
tools = {
    "ours full": [renderhost, "-scriv"] + options + ["-wd", work, os.path.join(work, "full.dct")],
    "convert full": ["/usr/bin/convert", "in.psd[0]", "ppm:-"],
    "ours preview": [renderhost, "-scriv"] + options + ["-wd", work, os.path.join(work, "preview.dct")],
    "convert preview": ["/usr/bin/convert", "in.psd[0]", "-resize", "600x", "ppm:-"],
}


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, cwd=work)
    return time.perf_counter() - start


for cmd in tools.values():  # warm the page cache and check every command works
    timed(cmd)
times = {name: [] for name in tools}
for _ in range(runs):
    for name, cmd in tools.items():
        times[name].append(timed(cmd))
median = {name: statistics.median(values) for name, values in times.items()}
print("PSD collapsed read %dx%d (%d KB): %s" % (W, H, os.path.getsize(os.path.join(work, "in.psd")) // 1024,
                                               " ".join("%s %.2f s" % (n, median[n]) for n in tools)))
print("  ours / convert, whole picture     = %.2f (target <= 0.5)" % (median["ours full"] / median["convert full"]))
print("  ours / convert, 600 wide preview  = %.2f (target <= 0.3)" % (median["ours preview"] /
                                                                      median["convert preview"]))
print("  load average: %s" % " ".join("%.2f" % v for v in os.getloadavg()))
PY
