#!/usr/bin/env bash
# Load and save of a 6000 x 4000 JPEG (Quality 85, optimised Huffman tables) and PNG
# (compression 6, every filter) through renderhost and the JPEG, PNG and TIFF device,
# against vips and ImageMagick doing the same. Each figure is the median of whole-process
# times over the runs, taken in turn. Printed: our time over vips's for JPEG (target at
# most 1.5) and PNG (at most 1.5), and over ImageMagick's for JPEG (at most 0.5). Not run by CI.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target renderhost velumi_properties device_Rasterloom
#   bash bench/formats_vs_tools.sh [build/release] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
runs=${2:-5}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build the release renderhost first (see the head of this script)" >&2; exit 1; }
command -v vips >/dev/null || { echo "vips is missing: bash scripts/setup.sh installs libvips-tools" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data

/usr/bin/python3 - "$work" "$renderhost" "$runs" <<'PY'
import os, statistics, subprocess, sys, time

import numpy
from PIL import Image

work, renderhost, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
W, H = 6000, 4000

# A photograph's mix: smooth gradients with fine noise, so neither codec meets flat areas only.
y, x = numpy.mgrid[0:H, 0:W].astype(numpy.float32)
rng = numpy.random.default_rng(7)
noise = rng.integers(0, 24, size=(H, W, 3), dtype=numpy.uint8)
picture = numpy.stack([128 + 100 * numpy.sin(x / 300), 40 + y * 180 / H, 120 + 90 * numpy.cos((x + y) / 500)], axis=2)
picture = numpy.clip(picture, 0, 231).astype(numpy.uint8) + noise
Image.fromarray(picture, "RGB").save(os.path.join(work, "in.jpg"), quality=90)
Image.fromarray(picture, "RGB").save(os.path.join(work, "in.png"), compress_level=6)


def script(name, body):
    path = os.path.join(work, name + ".dct")
    with open(path, "w") as f:
        f.write(body)
    return [renderhost, "-scriv", "-wd", work, path]


cases = {
    "jpeg": {
        "ours": script("jpeg", "var m = new Media();\nm.load({name: 'in.jpg'});\n"
                                "m.save({name: 'ours.jpg', Quality: 85});\n"),
        "vips": ["vips", "copy", "in.jpg", "vips.jpg[Q=85,optimize_coding]"],
        "magick": ["/usr/bin/convert", "in.jpg", "-quality", "85", "magick.jpg"],
    },
    "png": {
        "ours": script("png", "var m = new Media();\nm.load({name: 'in.png'});\n"
                               "m.save({name: 'ours.png', CompressionLevel: 6});\n"),
        "vips": ["vips", "copy", "in.png", "vips.png[compression=6,filter=all]"],
    },
}


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, cwd=work)
    return time.perf_counter() - start


for kind, tools in cases.items():
    for cmd in tools.values():  # warm the page cache and check every command works
        timed(cmd)
    times = {name: [] for name in tools}
    for _ in range(runs):
        for name, cmd in tools.items():
            times[name].append(timed(cmd))
    median = {name: statistics.median(values) for name, values in times.items()}
    line = " ".join("%s %.2f s" % (name, value) for name, value in median.items())
    print("%s load + save: %s" % (kind.upper(), line))
    print("  ours / vips = %.2f (target <= 1.5)" % (median["ours"] / median["vips"]))
    if "magick" in median:
        print("  ours / convert = %.2f (target <= 0.5)" % (median["ours"] / median["magick"]))
sizes = {name: os.path.getsize(os.path.join(work, name)) for name in ("ours.jpg", "vips.jpg", "ours.png", "vips.png")}
print("sizes: " + ", ".join("%s %d" % item for item in sizes.items()))
PY
