#!/usr/bin/env bash
# Runs every example with the given renderhost and checks its output with Pillow and
# xmllint. Exit code 0 when all pass. DEVICES names the devices folder the examples load
# their JPEG device from when it is not the shipped one (a sanitizer build keeps its own).
#   bash examples/smoke.sh BUILD/bin/renderhost [DEVICES]
set -euo pipefail
renderhost=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-examples-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data

# The shipped configuration with the devices folder replaced; its other relative folders
# keep pointing where they did.
options=()
request_options=()
if [ $# -ge 2 ]; then
  shipped=$(realpath "$(dirname "$renderhost")/../../Properties")
  cp -r "$shipped" "$work/props"
  sed -i -e "s#=\.\./#=$shipped/../#" -e "s#^ExternalDevicePath=.*#ExternalDevicePath=$(realpath "$2")#" \
    "$work/props/local.properties"
  options=(-propdir "$work/props")
  request_options=(-p "$work/props")
fi

failed=0
run() {
  local name=$1
  local folder=$work/$name
  bash "$here/make-inputs.sh" "$folder"
  if ! (cd "$folder" && "$renderhost" -scriv "${options[@]}" -wd "$folder" "$here/$name.dct" >"$folder/output.txt"); then
    echo "FAIL $name: runner failed"; cat "$folder/output.txt"; failed=1; return 1
  fi
}
check() {
  local name=$1; shift
  if /usr/bin/python3 - "$work/$name" "$@"; then echo "ok   $name"; else echo "FAIL $name"; failed=1; fi
}

run thumbnail && check thumbnail <<'PY'
import sys
from PIL import Image, ImageChops, ImageStat
im = Image.open(sys.argv[1] + "/thumbnail.jpg")
assert im.format == "JPEG" and im.info.get("progressive"), (im.format, im.info)
assert im.size == (320, 240), im.size
# The photograph, halved: the tools' own reduction differs only by JPEG's loss.
source = Image.open(sys.argv[1] + "/input.jpg").convert("RGB").resize((320, 240), Image.Resampling.BICUBIC)
difference = ImageStat.Stat(ImageChops.difference(im.convert("RGB"), source)).mean
assert max(difference) < 6, difference
PY

run composite && check composite <<'PY'
import sys
from PIL import Image
base = Image.open(sys.argv[1] + "/base.ppm").convert("RGB")
raw = Image.open(sys.argv[1] + "/composite.bmp")
assert raw.format == "BMP", raw.format
out = raw.convert("RGB")
assert out.size == base.size, out.size
assert out.getpixel((5, 5)) == base.getpixel((5, 5))
assert out.getpixel((100, 100)) != base.getpixel((100, 100))
PY

run crop_rotate && check crop_rotate <<'PY'
import sys
from PIL import Image
src = Image.open(sys.argv[1] + "/input.ppm").convert("RGB")
out = Image.open(sys.argv[1] + "/crop_rotate.ppm").convert("RGB")
assert out.size == (300, 400), out.size
expected = src.crop((20, 10, 420, 310)).transpose(Image.Transpose.ROTATE_270)
assert list(out.getdata()) == list(expected.getdata())
PY

run drawing && check drawing <<'PY'
import sys
from PIL import Image
folder = sys.argv[1]
src = Image.open(folder + "/input.ppm").convert("RGB")
out = Image.open(folder + "/drawing.ppm").convert("RGB")
assert out.size == src.size, out.size
# The filled square covers exactly its 40 x 30 pixels.
for x, y in ((20, 20), (59, 49), (40, 35)):
    assert out.getpixel((x, y)) == (255, 255, 255), (x, y)
for x, y in ((19, 20), (60, 49), (40, 50)):
    assert out.getpixel((x, y)) == src.getpixel((x, y)), (x, y)
# The ring passes through (420, 240) and leaves its centre alone.
assert out.getpixel((420, 240)) == (0, 0, 255), out.getpixel((420, 240))
assert out.getpixel((320, 240)) == src.getpixel((320, 240))
text = open(folder + "/output.txt").read()
assert "equal: No Error" in text and "pixel: 16777215" in text, text
PY

run convert && check convert <<'PY'
import sys
from PIL import Image
src = Image.open(sys.argv[1] + "/input.bmp").convert("RGB")
for name in ("converted.tga", "converted.pcx", "converted.ppm"):
    out = Image.open(sys.argv[1] + "/" + name).convert("RGB")
    assert list(out.getdata()) == list(src.getdata()), name
PY

run reduce && check reduce <<'PY'
import sys
from PIL import Image
src = Image.open(sys.argv[1] + "/input.bmp").convert("RGB")
out = Image.open(sys.argv[1] + "/reduced.bmp")
assert out.mode == "P" and out.size == src.size, (out.mode, out.size)
assert len(out.getcolors()) <= 16, len(out.getcolors())
red = Image.open(sys.argv[1] + "/red.bmp").convert("L")
assert list(red.getdata()) == [p[0] for p in src.getdata()]
counts = sorted(src.getcolors(1 << 20), reverse=True)
text = open(sys.argv[1] + "/output.txt", encoding="utf-8").read()
r, g, b = counts[0][1]
assert "popular %x\n" % (r << 16 | g << 8 | b) in text, text
PY

run shadow_tones && check shadow_tones <<'PY'
import subprocess, sys
from PIL import Image
folder = sys.argv[1]
size = subprocess.run(["identify", "-format", "%w %h", folder + "/shadow.tga"], check=True,
                      capture_output=True, text=True).stdout
assert size == "218 168", size
shadow = Image.open(folder + "/shadow.tga").convert("RGBA")
assert shadow.getpixel((5, 5))[3] == 255, "the card stays where it was"
r, g, b, a = shadow.getpixel((214, 164))
assert (r, g, b) == (0, 0, 0) and 0 < a < 160, (r, g, b, a)
assert shadow.getpixel((217, 0))[3] == 0, "nothing casts a shadow there"
src = Image.open(folder + "/input.ppm").convert("RGB")
tones = Image.open(folder + "/tones.ppm").convert("RGB")
assert tones.size == src.size
r, g, b = tones.getpixel((160, 120))
assert b > r, ("the red circle turned blue", (r, g, b))
PY

run info && check info <<'PY'
import sys, subprocess
text = open(sys.argv[1] + "/output.txt", encoding="utf-8").read()
start = text.index("<")
subprocess.run(["xmllint", "--noout", "-"], input=text[start:].encode(), check=True)
import xml.etree.ElementTree as ET
items = {i.get("key"): i.text for i in ET.fromstring(text[start:]).iter("item")}
assert items.get("Width") == "640" and items.get("Height") == "480" and items.get("Type") == "PPM", items
PY

# The request example, run as a request URL: its input in the data root's Media folder.
bash "$here/make-inputs.sh" >/dev/null
mkdir -p "$work/thumb-request"
# Its box: 120 x 120 by default; a 200 x 100 box takes a 4:3 picture's height.
if "$renderhost" "${request_options[@]}" -u "/rhost/examples/thumb.dct?src=input.ppm&w=120" >"$work/thumb-request/output.txt" &&
  "$renderhost" "${request_options[@]}" -u "/rhost/examples/thumb.dct?src=input.jpg&w=200&h=100" >>"$work/thumb-request/output.txt"; then
  check thumb-request <<'PY'
import sys
from PIL import Image
lines = open(sys.argv[1] + "/output.txt", encoding="utf-8").read().splitlines()
for line, size in zip(lines, ((120, 90), (133, 100))):
    assert line.startswith("Generated: /"), line
    im = Image.open(line[len("Generated: "):])
    assert im.format == "JPEG" and im.size == size, (im.format, im.size)
PY
else
  echo "FAIL thumb-request: renderhost -u failed"; cat "$work/thumb-request/output.txt"; failed=1
fi

# The request example answers a 150-page fax TIFF with its first page, loading no other: the
# processor time of a request for it stays within 2 s of one for a one-page fax (the less
# of two runs each, processor time rather than wall time, so a loaded machine does not count).
mkdir -p "$work/thumb-pages"
/usr/bin/python3 - "$XDG_DATA_HOME/velumi/Media" <<'PY'
import sys
from PIL import Image, ImageDraw
page = Image.new("1", (2480, 3508), 1)
draw = ImageDraw.Draw(page)
for y in range(300, 3300, 60):
    draw.rectangle((200, y, 300 + y * 37 % 2000, y + 20), fill=0)
options = dict(compression="group4", dpi=(300, 300))
page.save(sys.argv[1] + "/fax-1.tif", **options)
page.save(sys.argv[1] + "/fax-150.tif", save_all=True, append_images=[page] * 149, **options)
PY
# Each run asks a URL of its own ("run" is a parameter the script passes over), since a
# repeated one is answered from its shared result.
thumb_seconds() {
  /usr/bin/time -f '%U %S' -o "$work/thumb-pages/time.txt" "$renderhost" "${request_options[@]}" \
    -u "/rhost/examples/thumb.dct?src=$1&run=$2" >>"$work/thumb-pages/output.txt" &&
    awk '{ print $1 + $2 }' "$work/thumb-pages/time.txt"
}
if one=$(thumb_seconds fax-1.tif 1) && many=$(thumb_seconds fax-150.tif 1) && one2=$(thumb_seconds fax-1.tif 2) &&
  many2=$(thumb_seconds fax-150.tif 2); then
  check thumb-pages "$one" "$one2" "$many" "$many2" <<'PY'
import sys
from PIL import Image
one, many = min(map(float, sys.argv[2:4])), min(map(float, sys.argv[4:6]))
assert many < one + 2, ("processor seconds of the 150-page fax against the one-page one", many, one)
for line in open(sys.argv[1] + "/output.txt", encoding="utf-8").read().splitlines():
    im = Image.open(line[len("Generated: "):])
    assert im.format == "JPEG" and im.size == (85, 120), (line, im.format, im.size)
PY
else
  echo "FAIL thumb-pages: renderhost -u failed"; cat "$work/thumb-pages/output.txt"; failed=1
fi
run animation && check animation <<'PY'
import sys
from PIL import Image, ImageChops
folder = sys.argv[1]
source, out = Image.open(folder + "/ball.gif"), Image.open(folder + "/ball-optimised.gif")
assert out.format == "GIF" and out.n_frames == 3, out.n_frames
assert out.info.get("loop") == 2 and out.info.get("comment") == b"Created with Ostrand Velumi", out.info
durations = []
for i in range(3):
    out.seek(i)
    source.seek(i)
    durations.append(out.info["duration"])
    assert ImageChops.difference(out.convert("RGB"), source.convert("RGB")).getbbox() is None, i
assert durations == [200, 200, 400], durations
photo = Image.open(folder + "/photo.gif")
assert photo.format == "GIF" and photo.size == (640, 480) and len(photo.getpalette()) // 3 <= 64
PY
run batch && check batch <<'PY'
import sys
text = open(sys.argv[1] + "/output.txt", encoding="utf-8").read()
assert "loaded 4, failed 2\n" in text, text
assert "missing.ppm failed: 'File Not Found: read:/missing.ppm (mount read: has no such file)'" in text, text
assert "broken.bmp failed: 'File Type Wrong: read:/broken.bmp'" in text and "overlay.ppm: 200 x 150" in text, text
PY

exit "$failed"
