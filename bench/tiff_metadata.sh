#!/usr/bin/env bash
# Rewriting the metadata of a 200 MB multi-strip TIFF (8,200 x 8,200 RGB, 16 rows a strip,
# tagged by exiftool) with new Exif, IPTC and XMP through the metadata device's TIFF slot,
# against cp of the same file and against exiftool and exiv2 writing the same tags into
# copies. Each figure is the median of whole-process times over the runs, taken in turn,
# from a warm page cache, each after a sync. Printed: our time over cp's (target at most
# 2.0) and over exiftool's (target at most 0.5), and over exiv2's, with the load average.
# Not run by CI.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/rel -j 3 --target tiff_metadata_rewrite
#   bash bench/tiff_metadata.sh [build/rel] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/rel}")
runs=${2:-5}
rewrite=$build/bench/tiff_metadata_rewrite
[ -x "$rewrite" ] || { echo "no $rewrite: build it first (see the head of this script)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" "$rewrite" "$runs" <<'PY'
import os, statistics, subprocess, sys, time

import numpy
from PIL import Image

work, rewrite, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
W = H = 8200
source = os.path.join(work, "in.tif")
y, x = numpy.mgrid[0:H, 0:W]
rgb = numpy.stack([x * 255 // W, y * 255 // H, (x ^ y) & 255], -1).astype(numpy.uint8)
single = os.path.join(work, "single.tif")
Image.fromarray(rgb, "RGB").save(single, compression=None)
del rgb, x, y
subprocess.run(["/usr/bin/tiffcp", "-r", "16", single, source], check=True)
os.remove(single)
subprocess.run(["/usr/bin/exiftool", "-q", "-overwrite_original", "-Make=Old", "-Model=Old", "-Artist=Old",
                "-IPTC:Keywords=old", "-XMP-dc:Title=Old", source], check=True)
copy = os.path.join(work, "copy.tif")
out = os.path.join(work, "out.tif")

def fresh():
    subprocess.run(["/bin/cp", source, copy], check=True)

tools = {
    "ours": (None, [rewrite, source, out]),
    "cp": (None, ["/bin/cp", source, os.path.join(work, "cp.tif")]),
    "exiftool": (fresh, ["/usr/bin/exiftool", "-q", "-overwrite_original", "-Make=BenchMake", "-Model=BenchModel",
                         "-Artist=Bench", "-IPTC:Keywords=", "-IPTC:Keywords=bench1", "-IPTC:Keywords=bench2",
                         "-XMP-dc:Title=Bench", copy]),
    "exiv2": (fresh, ["/usr/bin/exiv2", "-M", "set Exif.Image.Make BenchMake", "-M", "set Exif.Image.Model BenchModel",
                      "-M", "set Exif.Image.Artist Bench", "-M", "del Iptc.Application2.Keywords",
                      "-M", "add Iptc.Application2.Keywords bench1", "-M", "add Iptc.Application2.Keywords bench2",
                      "-M", "set Xmp.dc.title Bench", "mo", copy]),
}
times = {name: [] for name in tools}
for _ in range(runs):
    for name, (prepare, cmd) in tools.items():
        if prepare:
            prepare()
        # Every tool starts with the earlier writes on disk, so none pays for another's.
        os.sync()
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        times[name].append(time.perf_counter() - start)

shown = subprocess.run(["/usr/bin/exiftool", "-s3", "-Make", "-IPTC:Keywords", "-XMP-dc:Title", out],
                       check=True, capture_output=True, text=True).stdout.split()
assert shown == ["BenchMake", "bench1,", "bench2", "Bench"], shown
median = {name: statistics.median(t) for name, t in times.items()}
size = os.path.getsize(source) / 1e6
for name, t in median.items():
    print(f"{name:9s} {t:7.3f} s")
print(f"file {size:.0f} MB; load average {os.getloadavg()[0]:.2f}")
print(f"ours / cp       {median['ours'] / median['cp']:.2f}  (target <= 2.0)")
print(f"ours / exiftool {median['ours'] / median['exiftool']:.2f}  (target <= 0.5)")
print(f"ours / exiv2    {median['ours'] / median['exiv2']:.2f}")
PY
