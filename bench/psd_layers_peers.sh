#!/usr/bin/env bash
# Layered documents through renderhost and the Layerdeck device against ImageMagick: a
# 6000 x 4000 document of three RGBA layers (made by ImageMagick, run-length coded as ours
# are; it picks ZIP for large layers otherwise) read in
# layers mode (ours: Collapsed false; convert: every image of the file, `convert in.psd
# null:`), and that media saved as a layered PSD (ours: the load and a save, less the load;
# convert: `convert in.psd -compress RLE out.psd`, less its read). Each figure is the median of
# whole-process times over the runs, taken in turn. Printed: our time over ImageMagick's
# (target at most 0.5 for each), with the load average. Not run by CI.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/rel -j 3 --target renderhost velumi_properties device_Layerdeck
#   bash bench/psd_layers_peers.sh [build/rel] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/rel}")
runs=${2:-3}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build the release renderhost first (see the head of this script)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
options=()
if [ -d "$build/Devices" ]; then
  # A build keeps its devices beside itself.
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

# Smooth shading with fine grain and soft alpha ramps, so runs are short, as in real files.
y, x = numpy.mgrid[0:H, 0:W]
rng = numpy.random.default_rng(7)
layers = []
for k in range(3):
    grain = rng.integers(0, 6, size=(H, W, 3))
    rgb = numpy.stack([(x + k * 900) * 255 // (W + 2000), y * 255 // H, (x + y) * 255 // (W + H)], -1) + grain
    alpha = ((x + y * 2 + k * 1000) * 255 // (W + 2 * H + 2000))[..., None]
    rgba = numpy.concatenate([rgb.clip(0, 255), alpha], -1).astype(numpy.uint8)
    name = os.path.join(work, "layer%d.png" % k)
    Image.fromarray(rgba, "RGBA").save(name, compress_level=1)
    layers += ["(", name, "-set", "label", "layer %d" % k, ")"]
subprocess.run(["/usr/bin/convert", "-size", "%dx%d" % (W, H), "xc:#ffeedd"] + layers + ["-depth", "8", "-compress", "RLE",
               os.path.join(work, "in.psd")], check=True)
for n in range(3):
    os.remove(os.path.join(work, "layer%d.png" % n))

with open(os.path.join(work, "read.dct"), "w") as f:
    f.write("var m = new Media();\nm.load({name: 'in.psd', Collapsed: false});\n")
with open(os.path.join(work, "save.dct"), "w") as f:
    f.write("var m = new Media();\nm.load({name: 'in.psd', Collapsed: false});\nm.save({name: 'ours.psd'});\n")
tools = {
    "ours read": [renderhost, "-scriv"] + options + ["-wd", work, os.path.join(work, "read.dct")],
    "convert read": ["/usr/bin/convert", "in.psd", "null:"],
    "ours read+save": [renderhost, "-scriv"] + options + ["-wd", work, os.path.join(work, "save.dct")],
    "convert read+save": ["/usr/bin/convert", "in.psd", "-compress", "RLE", "theirs.psd"],
}


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, cwd=work)
    return time.perf_counter() - start


for cmd in tools.values():  # warm the page cache and check every command works
    timed(cmd)
layered = subprocess.run(["/usr/bin/identify", os.path.join(work, "ours.psd")], capture_output=True, text=True)
assert layered.stdout.count("\n") == 4, "our save holds the merged image and three layers"
times = {name: [] for name in tools}
for _ in range(runs):
    for name, cmd in tools.items():
        times[name].append(timed(cmd))
median = {name: statistics.median(values) for name, values in times.items()}
ours_save = median["ours read+save"] - median["ours read"]
theirs_save = median["convert read+save"] - median["convert read"]
print("PSD layers %dx%d, 3 RGBA layers (%d KB): %s" % (W, H, os.path.getsize(os.path.join(work, "in.psd")) // 1024,
                                                       " ".join("%s %.2f s" % (n, median[n]) for n in tools)))
print("  ours / convert, layers-mode read = %.2f (target <= 0.5)" % (median["ours read"] / median["convert read"]))
print("  ours / convert, layered save     = %.2f (target <= 0.5)" % (ours_save / theirs_save))
print("  load average: %s" % " ".join("%.2f" % v for v in os.getloadavg()))
PY
