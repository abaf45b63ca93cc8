#!/usr/bin/env bash
# Load and save of a 100-frame 640 x 480 GIF animation through renderhost and the GIF device,
# against ImageMagick (`convert x.gif y.gif`) and gifsicle -O2, which like our writer
# re-encodes the changed rectangle of each frame with transparency. Each figure is the
# median of whole-process times over the runs, taken in turn. Printed: our time over
# ImageMagick's (target at most 0.5) and over gifsicle's (at most 2.0), with the load
# average. Not run by CI.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/rel -j 3 --target renderhost velumi_properties device_Gif
#   bash bench/gif_peers.sh [build/rel] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/rel}")
runs=${2:-5}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build the release renderhost first (see the head of this script)" >&2; exit 1; }
command -v gifsicle >/dev/null || { echo "gifsicle is missing: bash scripts/setup.sh installs it" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data

/usr/bin/python3 - "$work" "$renderhost" "$runs" <<'PY'
import os, statistics, subprocess, sys, time

import numpy
from PIL import Image

work, renderhost, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
W, H, FRAMES = 640, 480, 100

# A cartoon's mix: a still backdrop of bands and a few shapes that move, in one palette of
# 64 colours, so most of each frame repeats the one before.
y, x = numpy.mgrid[0:H, 0:W]
backdrop = ((x // 40 + y // 60) % 16 + 16 * ((y // 120) % 2)).astype(numpy.uint8)
palette = []
for i in range(64):
    palette += [(i * 37) % 256, (i * 91 + 40) % 256, (i * 53 + 90) % 256]
frames = []
for f in range(FRAMES):
    frame = backdrop.copy()
    for k in range(4):
        cx = (f * (6 + 3 * k) + 150 * k) % (W + 120) - 60
        cy = 80 + 100 * k
        disc = (x - cx) ** 2 + (y - cy) ** 2 < (30 + 5 * k) ** 2
        frame[disc] = 32 + 8 * k + (f % 8)
    image = Image.fromarray(frame, "P")
    image.putpalette(palette)
    frames.append(image)
frames[0].save(os.path.join(work, "x.gif"), save_all=True, append_images=frames[1:], duration=40, loop=0,
               optimize=False)

script = os.path.join(work, "gif.dct")
with open(script, "w") as f:
    f.write("var m = new Media();\nm.load({name: 'x.gif'});\nm.save({name: 'ours.gif'});\n")
tools = {
    "ours": [renderhost, "-scriv", "-wd", work, script],
    "magick": ["/usr/bin/convert", "x.gif", "magick.gif"],
    "gifsicle": ["gifsicle", "-O2", "x.gif", "-o", "gifsicle.gif"],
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
sizes = {name: os.path.getsize(os.path.join(work, name + ".gif")) for name in tools}
print("GIF load + save (%d frames %dx%d): %s" % (FRAMES, W, H, " ".join(
    "%s %.2f s (%d KB)" % (name, median[name], sizes[name] // 1024) for name in tools)))
print("  ours / convert  = %.2f (target <= 0.5)" % (median["ours"] / median["magick"]))
print("  ours / gifsicle = %.2f (target <= 2.0)" % (median["ours"] / median["gifsicle"]))
print("  load average: %s" % " ".join("%.2f" % v for v in os.getloadavg()))
PY
