#!/usr/bin/env bash
# Load and save of a 6000 x 4000 picture through renderhost, as whole processes:
# - jpeg, png: JPEG (Quality 85, optimised Huffman tables) and PNG (compression 6, every
#   filter) through the JPEG, PNG and TIFF device, against vips and ImageMagick doing the
#   same. Printed: our time over vips's for JPEG (target at most 1.5) and PNG (at most
#   1.5), and over ImageMagick's for JPEG (at most 0.5).
# - raw: 24-bit PCX, BMP, PPM (binary) and Targa through the built-in formats, against
#   `cat in > out` of the same file on the same file system with a warm cache (cp may
#   reflink or copy inside the kernel, so its time says little), the redirection's
#   truncation of the last output and its closing included. Printed: our time over
#   cat's (target at most 3 for PCX, 2.5 for the others).
# Each figure is the median of the runs (9 unless given), the commands taken in turn; peers
# are called by absolute path. Not run by CI.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target renderhost velumi_properties device_Rasterloom
#   bash bench/formats_vs_tools.sh [build/release] [runs] [jpeg,png,raw]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
runs=${2:-9}
kinds=${3:-jpeg,png,raw}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build the release renderhost first (see the head of this script)" >&2; exit 1; }
[ -x /usr/bin/vips ] || { echo "/usr/bin/vips is missing: bash scripts/setup.sh installs libvips-tools" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data

/usr/bin/python3 - "$work" "$renderhost" "$runs" "$kinds" <<'PY'
import os, statistics, subprocess, sys, time

import numpy
from PIL import Image

work, renderhost, runs, kinds = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].split(",")
W, H = 6000, 4000

# A photograph's mix: smooth gradients with fine noise, so neither codec meets flat areas only.
y, x = numpy.mgrid[0:H, 0:W].astype(numpy.float32)
rng = numpy.random.default_rng(7)
noise = rng.integers(0, 24, size=(H, W, 3), dtype=numpy.uint8)
picture = numpy.stack([128 + 100 * numpy.sin(x / 300), 40 + y * 180 / H, 120 + 90 * numpy.cos((x + y) / 500)], axis=2)
picture = numpy.clip(picture, 0, 231).astype(numpy.uint8) + noise
image = Image.fromarray(picture, "RGB")
if "jpeg" in kinds:
    image.save(os.path.join(work, "in.jpg"), quality=90)
if "png" in kinds:
    image.save(os.path.join(work, "in.png"), compress_level=6)
raw = {"pcx": (3.0, ""), "bmp": (2.5, ""), "ppm": (2.5, ", Binary: true"), "tga": (2.5, "")}
if "raw" in kinds:
    for extension in raw:
        image.save(os.path.join(work, "in." + extension))


def script(name, body):
    path = os.path.join(work, name + ".dct")
    with open(path, "w") as f:
        f.write(body)
    return [renderhost, "-scriv", "-wd", work, path]


cases = {
    "jpeg": {
        "ours": script("jpeg", "var m = new Media();\nm.load({name: 'in.jpg'});\n"
                                "m.save({name: 'ours.jpg', Quality: 85});\n"),
        "vips": ["/usr/bin/vips", "copy", "in.jpg", "vips.jpg[Q=85,optimize_coding]"],
        "magick": ["/usr/bin/convert", "in.jpg", "-quality", "85", "magick.jpg"],
    },
    "png": {
        "ours": script("png", "var m = new Media();\nm.load({name: 'in.png'});\n"
                               "m.save({name: 'ours.png', CompressionLevel: 6});\n"),
        "vips": ["/usr/bin/vips", "copy", "in.png", "vips.png[compression=6,filter=all]"],
    },
}
for extension, (target, params) in raw.items():
    cases[extension] = {
        "ours": script(extension, "var m = new Media();\nm.load({name: 'in.%s'});\n"
                                  "m.save({name: 'ours.%s'%s});\n" % (extension, extension, params)),
        # cat writes its standard output, which the timer opens on the output file.
        "cat": (["/usr/bin/cat", "in." + extension], "cat." + extension),
    }


def timed(cmd):
    start = time.perf_counter()
    if isinstance(cmd, tuple):
        # As the shell runs `cat in > out`: truncating the last run's output and closing
        # the new one (where ext4 starts writing back a file truncated and rewritten) count,
        # as replacing the last output counts in ours.
        with open(os.path.join(work, cmd[1]), "wb") as output:
            subprocess.run(cmd[0], stdout=output, stderr=subprocess.DEVNULL, check=True, cwd=work)
    else:
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, cwd=work)
    return time.perf_counter() - start


wanted = [kind for kind in cases if kind in kinds or (kind in raw and "raw" in kinds)]
for kind in wanted:
    tools = cases[kind]
    for cmd in tools.values():  # warm the page cache and check every command works
        timed(cmd)
    times = {name: [] for name in tools}
    for _ in range(runs):
        for name, cmd in tools.items():
            times[name].append(timed(cmd))
    median = {name: statistics.median(values) for name, values in times.items()}
    line = " ".join("%s %.2f s" % (name, value) for name, value in median.items())
    print("%s load + save: %s (load average %.1f)" % (kind.upper(), line, os.getloadavg()[0]))
    if "vips" in median:
        print("  ours / vips = %.2f (target <= 1.5)" % (median["ours"] / median["vips"]))
    if "magick" in median:
        print("  ours / convert = %.2f (target <= 0.5)" % (median["ours"] / median["magick"]))
    if "cat" in median:
        print("  ours / cat = %.2f (target <= %.1f)" % (median["ours"] / median["cat"], raw[kind][0]))
names = [name for kind in wanted for name in ("ours." + {"jpeg": "jpg"}.get(kind, kind), "vips." + kind)]
sizes = {name: os.path.getsize(os.path.join(work, name)) for name in names if os.path.exists(os.path.join(work, name))}
print("sizes: " + ", ".join("%s %d" % item for item in sizes.items()))
PY
