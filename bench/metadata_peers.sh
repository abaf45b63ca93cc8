#!/usr/bin/env bash
# The metadata device against exiv2 and exiftool. Printed ratios (targets in brackets):
#   load: Exif, IPTC and XMP of 500 camera-size JPEGs in one renderhost run, over
#         `exiv2 -pa` on the same files (<= 1.5); the files are distinct copies, each with
#         its own comment (names of one file would be read from one cached copy);
#   save: new Exif, IPTC and XMP into a 6000 x 4000 JPEG, over exiv2 modifying a copy
#         (<= 1.0) and over exiftool writing a new file (<= 0.2);
#   xmp:  the XMP read of a 1 GB file whose packet is at its end, over
#         `LC_ALL=C grep -c -F` for the packet header (<= 2.0).
# Timed on each side: the whole process from start to exit, nothing taken off either (our
# runner's start, a run of an empty script, is printed beside the ratios, not subtracted);
# files removed or copied before a command are outside its time. The commands run in turn
# within each run; each ratio is the median over the runs of ours over the peer's within a
# run. Not run by CI.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target renderhost device_Metadata device_Rasterloom
#   bash bench/metadata_peers.sh [build/release] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
runs=${2:-5}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build the release renderhost first (see the head of this script)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: bash scripts/setup.sh installs time" >&2; exit 1; }
for tool in exiv2 exiftool convert; do
  command -v $tool >/dev/null || { echo "$tool is missing: bash scripts/setup.sh installs it" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
mkdir -p "$work/props"
cp "$root"/Properties/*.properties "$work/props/"
# Instrumented builds keep their devices in the build folder, the others beside it.
devices=$build/Devices
[ -d "$devices" ] || devices=$(dirname "$build")/Devices
printf '\nExternalDevicePath=%s\n' "$devices" >> "$work/props/local.properties"

PYTHONPATH=$root/bench PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - "$work" "$renderhost" "$runs" <<'PY'
import os, statistics, subprocess, sys

import whole_process

work, renderhost, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

def run(cmd, **kw):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, cwd=work, **kw)

def script(name, text):
    path = os.path.join(work, name + ".dct")
    with open(path, "w") as f:
        f.write(text)
    return [renderhost, "-scriv", "-propdir", "props", "-wd", work, path]

tags = ["-Make=Camera", "-Model=Bench", "-DateTimeOriginal=2024:01:02 03:04:05", "-ExposureTime=1/250",
        "-FNumber=5.6", "-GPSLatitude=48.85", "-GPSLatitudeRef=N", "-GPSLongitude=2.29", "-GPSLongitudeRef=E",
        "-IPTC:Keywords=one", "-IPTC:Keywords=two", "-IPTC:Caption-Abstract=A caption", "-XMP-dc:Title=Title"]

# One camera-size picture (6000 x 4000, detail everywhere), tagged; 500 copies of it, each with
# its own comment after the application segments, so that every file is read afresh.
big = os.path.join(work, "big.jpg")
run(["convert", "-size", "6000x4000", "plasma:fractal", "-seed", "3", "-quality", "90", big])
run(["exiftool", "-q", "-overwrite_original"] + tags + [big])
with open(big, "rb") as f:
    data = f.read()
at = 2
while data[at] == 0xFF and 0xE0 <= data[at + 1] <= 0xEF:
    at += 2 + int.from_bytes(data[at + 2:at + 4], "big")
names = []
for i in range(500):
    name = "p%03d.jpg" % i
    comment = b"copy %d of the bench picture" % i
    with open(os.path.join(work, name), "wb") as f:
        f.write(data[:at] + b"\xff\xfe" + (len(comment) + 2).to_bytes(2, "big") + comment + data[at:])
    names.append(name)

times, _ = whole_process.rounds({"empty": script("empty", "")}, runs, work)
start = statistics.median(times["empty"])

load = script("load", "var kinds = ['Exif', 'IPTC', 'XMP'];\n"
              "var names = [%s];\n" % ", ".join("'%s'" % n for n in names) +
              "for (var i = 0; i < names.length; ++i) { var m = new Metadata(names[i]);"
              " for (var k = 0; k < 3; ++k) m.load(kinds[k]); }\n")
times, _ = whole_process.rounds({"ours": load, "exiv2": ["exiv2", "-pa"] + names}, runs, work)
print("load of 500 JPEGs, ours / exiv2 -pa: %.2f (target <= 1.5); ours %.2f s, exiv2 %.2f s, our start %.2f s" % (
    whole_process.paired_ratio(times, "ours", "exiv2"), statistics.median(times["ours"]),
    statistics.median(times["exiv2"]), start))

save = script("save", "var m = new Metadata('big.jpg');\n"
              "var e = m.load('Exif').replace(/<Make>[^<]*<\\/Make>/, '<Make>New</Make>');\n"
              "var i = m.load('IPTC').replace('one', 'uno');\n"
              "var x = m.load('XMP').replace('Title', 'New title');\n"
              "m.save({name: 'saved.jpg', exif: e, iptc: i, xmp: x});\n")
out = os.path.join(work, "saved.jpg")
copy = os.path.join(work, "copy.jpg")
def fresh():
    for path in (out, copy):
        if os.path.exists(path):
            os.remove(path)
def before(name):
    fresh()
    if name == "exiv2":
        subprocess.run(["cp", big, copy], check=True)
times, _ = whole_process.rounds({
    "ours": save,
    "exiv2": ["exiv2", "-M", "set Exif.Image.Make New", "-M", "set Iptc.Application2.Keywords uno",
              "-M", "set Xmp.dc.title New title", copy],
    "exiftool": ["exiftool", "-q", "-Make=New", "-IPTC:Keywords=uno", "-XMP-dc:Title=New title", "-o", out, big],
}, runs, work, before)
print("save into a 6000 x 4000 JPEG, ours / exiv2 on a copy: %.2f (target <= 1.0)" %
      whole_process.paired_ratio(times, "ours", "exiv2"))
print("save into a 6000 x 4000 JPEG, ours / exiftool: %.2f (target <= 0.2)" %
      whole_process.paired_ratio(times, "ours", "exiftool"))

# 1 GB of text without packets, then exiftool's packet of the picture.
for name in names:
    os.remove(os.path.join(work, name))
packet = subprocess.run(["exiftool", "-b", "-XMP", big], capture_output=True, check=True).stdout
huge = os.path.join(work, "huge.svg")
block = (b"<g><rect x='1' y='2'/></g>\n" * 40000)[: 1 << 20]
with open(huge, "wb") as f:
    for _ in range(1024):
        f.write(block)
    f.write(packet)
xmp = script("xmp", "var m = new Metadata('huge.svg', 'SVG');\nm.load('XMP');\n")
times, _ = whole_process.rounds({"ours": xmp, "grep": ["grep", "-c", "-F", "<?xpacket begin", huge]}, runs, work,
                                envs={"grep": dict(os.environ, LC_ALL="C")})
print("XMP read of a 1 GB file, ours / grep -c -F: %.2f (target <= 2.0)" % whole_process.paired_ratio(times, "ours", "grep"))
PY
