#!/usr/bin/env bash
# A 20-page PDF of 2000 x 1500 photographs made from an uncompressed 20-page TIFF through
# renderhost and the PDF device, against tiff2pdf making the same document from the same file:
# JPEG pages (`JPEGCompression`, quality 85, against `tiff2pdf -j -q 85`, target ratio at
# most 1.3) and Flate pages (against `tiff2pdf -z`, at most 2.5: libHaru inflates each PNG
# and deflates its pixels again). Timed on each side: the whole process from start to exit
# (ours: `renderhost -scriv` running a script that loads the TIFF and saves the PDF; theirs:
# tiff2pdf reading the TIFF and writing the PDF), the commands in turn within each run on
# this machine. Printed: the median times, peaks of resident memory and output sizes, and
# the median of our time over tiff2pdf's within a run. Not run by CI.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/rel -j 3 --target renderhost velumi_properties device_Rasterloom device_Pagewright
#   bash bench/pdf_peers.sh [build/rel] [runs]
#   VELUMI_DEVICES=build/test/Devices bash bench/pdf_peers.sh build/test 3   # a sanitizer build
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/rel}")
runs=${2:-5}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build the release renderhost first (see the head of this script)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: bash scripts/setup.sh installs time" >&2; exit 1; }
command -v tiff2pdf >/dev/null || { echo "tiff2pdf is missing: bash scripts/setup.sh installs it" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
# VELUMI_DEVICES=folder: the shipped configuration with that devices folder (a sanitizer
# build keeps its devices in its own folder).
props=""
if [ -n "${VELUMI_DEVICES:-}" ]; then
  shipped=$(realpath "$build/../Properties")
  cp -r "$shipped" "$work/props"
  sed -i -e "s#=\.\./#=$shipped/../#" -e "s#^ExternalDevicePath=.*#ExternalDevicePath=$(realpath "$VELUMI_DEVICES")#" \
    "$work/props/local.properties"
  props=$work/props
fi

PYTHONPATH=$root/bench PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - "$work" "$renderhost" "$runs" "$props" <<'PY'
import os, statistics, sys

import numpy
from PIL import Image

import whole_process

work, renderhost, runs, props = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
W, H, PAGES = 2000, 1500, 20

# Photograph-like pages: smooth gradients with fine noise, different on every page.
rng = numpy.random.default_rng(7)
y, x = numpy.mgrid[0:H, 0:W].astype(numpy.float32)
pages = []
for p in range(PAGES):
    r = 128 + 100 * numpy.sin(x / (90 + 7 * p) + p) * numpy.cos(y / 130)
    g = 128 + 100 * numpy.cos((x + y) / (160 + 5 * p))
    b = 128 + 90 * numpy.sin(y / (70 + 3 * p) - p)
    rgb = numpy.stack([r, g, b], axis=2) + rng.normal(0, 6, (H, W, 3))
    pages.append(Image.fromarray(numpy.clip(rgb, 0, 255).astype(numpy.uint8), "RGB"))
pages[0].save(os.path.join(work, "pages.tif"), save_all=True, append_images=pages[1:], compression="raw",
              dpi=(72, 72))

options = ["-propdir", props] if props else []
tools = {}
for kind, jpeg in (("jpeg", "true"), ("flate", "false")):
    script = os.path.join(work, "pdf-%s.dct" % kind)
    with open(script, "w") as f:
        f.write("var m = new Media();\nm.load({name: 'pages.tif'});\n"
                "m.save({name: 'ours-%s.pdf', JPEGCompression: %s});\n" % (kind, jpeg))
    tools["ours " + kind] = [renderhost, "-scriv"] + options + ["-wd", work, script]
tools["tiff2pdf jpeg"] = ["tiff2pdf", "-j", "-q", "85", "-o", "peer-jpeg.pdf", "pages.tif"]
tools["tiff2pdf flate"] = ["tiff2pdf", "-z", "-o", "peer-flate.pdf", "pages.tif"]
times, peak = whole_process.rounds(tools, runs, work)
median = {name: statistics.median(values) for name, values in times.items()}
print("PDF of %d pages %dx%d from a TIFF, whole processes: %s" % (PAGES, W, H, " ".join(
    "%s ours %.2f s %d MiB (%d KB) tiff2pdf %.2f s %d MiB (%d KB)" % (
        kind, median["ours " + kind], peak["ours " + kind],
        os.path.getsize(os.path.join(work, "ours-%s.pdf" % kind)) // 1024, median["tiff2pdf " + kind],
        peak["tiff2pdf " + kind], os.path.getsize(os.path.join(work, "peer-%s.pdf" % kind)) // 1024)
    for kind in ("jpeg", "flate"))))
print("  ours / tiff2pdf -j -q 85 = %.2f (target <= 1.3)" % whole_process.paired_ratio(times, "ours jpeg", "tiff2pdf jpeg"))
print("  ours / tiff2pdf -z       = %.2f (target <= 2.5)" % whole_process.paired_ratio(times, "ours flate", "tiff2pdf flate"))
print("  load average %.1f" % os.getloadavg()[0])
PY
