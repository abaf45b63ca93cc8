#!/usr/bin/env bash
# A 20-page PDF of 2000 x 1500 photographs through renderhost and the PDF device, the
# frames held in memory (the script loads them once and times only its saves), against
# tiff2pdf making the same document from an uncompressed 20-page TIFF, as whole processes:
# JPEG pages (`JPEGCompression`, quality 85, against `tiff2pdf -j -q 85`, target ratio at
# most 1.3) and Flate pages (against `tiff2pdf -z`, at most 2.5: libHaru inflates each PNG
# and deflates its pixels again). Each figure is the median over the runs, taken in turn.
# Not run by CI.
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

/usr/bin/python3 - "$work" "$renderhost" "$runs" "$props" <<'PY'
import os, re, statistics, subprocess, sys, time

import numpy
from PIL import Image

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

script = os.path.join(work, "pdf.dct")
with open(script, "w") as f:
    f.write("""var m = new Media();
m.load({name: 'pages.tif'});
for (var run = 0; run < %d; ++run) {
  for (var jpeg = 1; jpeg >= 0; --jpeg) {
    var start = Date.now();
    m.save({name: jpeg ? 'ours-jpeg.pdf' : 'ours-flate.pdf', JPEGCompression: jpeg == 1});
    print((jpeg ? 'jpeg ' : 'flate ') + (Date.now() - start) + '\\n');
  }
}
""" % (runs + 1))
peers = {
    "jpeg": ["tiff2pdf", "-j", "-q", "85", "-o", "peer-jpeg.pdf", "pages.tif"],
    "flate": ["tiff2pdf", "-z", "-o", "peer-flate.pdf", "pages.tif"],
}


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, cwd=work)
    return time.perf_counter() - start


# Ours first (its first round of saves warms the device and libHaru and is not counted),
# then the peers in turn.
options = ["-propdir", props] if props else []
out = subprocess.run([renderhost, "-scriv"] + options + ["-wd", work, script], capture_output=True, text=True, check=True,
                     cwd=work).stdout
ours = {"jpeg": [], "flate": []}
for kind, ms in re.findall(r"^(jpeg|flate) (\d+)$", out, re.M):
    ours[kind].append(int(ms) / 1000)
for kind in ours:
    ours[kind] = ours[kind][1:]
for cmd in peers.values():
    timed(cmd)
theirs = {kind: [] for kind in peers}
for _ in range(runs):
    for kind, cmd in peers.items():
        theirs[kind].append(timed(cmd))
print("PDF of %d pages %dx%d, frames in memory: %s" % (PAGES, W, H, " ".join(
    "%s ours %.2f s (%d KB) tiff2pdf %.2f s (%d KB)" % (
        kind, statistics.median(ours[kind]), os.path.getsize(os.path.join(work, "ours-%s.pdf" % kind)) // 1024,
        statistics.median(theirs[kind]), os.path.getsize(os.path.join(work, "peer-%s.pdf" % kind)) // 1024)
    for kind in peers)))
print("  ours / tiff2pdf -j -q 85 = %.2f (target <= 1.3)" % (statistics.median(ours["jpeg"]) / statistics.median(theirs["jpeg"])))
print("  ours / tiff2pdf -z       = %.2f (target <= 2.5)" % (statistics.median(ours["flate"]) / statistics.median(theirs["flate"])))
print("  load average %.1f" % os.getloadavg()[0])
PY
