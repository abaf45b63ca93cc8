#!/usr/bin/env bash
# Collapsed reads of a 6000 x 4000 8-bit RGB layered document (run-length coded, as
# ImageMagick writes it) through renderhost and the Layerdeck device, against ImageMagick
# reading the merged image of the same file: the whole picture (`convert 'in.psd[0]' null:`)
# and a 600-pixel-wide preview (`-resize 600x null:`; ours: MaxWidth 600, reduced while
# decoding). Both sides only load: our script saves nothing and ImageMagick writes to `null:`
# (no encoder, no pipe). Timed on each side: the whole process from start to exit, in turn
# within each run, with its peak resident memory. Printed: the median times and peaks, and
# the median of our time over ImageMagick's within a run (targets at most 0.5 and 0.3), with
# the load average. Not run by CI.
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
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: bash scripts/setup.sh installs time" >&2; exit 1; }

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

PYTHONPATH=$root/bench PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - "$work" "$renderhost" "$runs" "${options[@]}" <<'PY'
import os, statistics, subprocess, sys

import numpy
from PIL import Image

import whole_process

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
    "convert full": ["/usr/bin/convert", "in.psd[0]", "null:"],
    "ours preview": [renderhost, "-scriv"] + options + ["-wd", work, os.path.join(work, "preview.dct")],
    "convert preview": ["/usr/bin/convert", "in.psd[0]", "-resize", "600x", "null:"],
}


times, peak = whole_process.rounds(tools, runs, work)
median = {name: statistics.median(values) for name, values in times.items()}
print("PSD collapsed read %dx%d (%d KB): %s" % (W, H, os.path.getsize(os.path.join(work, "in.psd")) // 1024,
                                               " ".join("%s %.2f s %d MiB" % (n, median[n], peak[n]) for n in tools)))
print("  ours / convert, whole picture     = %.2f (target <= 0.5)" % whole_process.paired_ratio(times, "ours full", "convert full"))
print("  ours / convert, 600 wide preview  = %.2f (target <= 0.3)" % whole_process.paired_ratio(times, "ours preview",
                                                                                               "convert preview"))
print("  load average: %s" % " ".join("%.2f" % v for v in os.getloadavg()))
PY
