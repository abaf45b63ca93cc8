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
if [ $# -ge 2 ]; then
  shipped=$(realpath "$(dirname "$renderhost")/../../Properties")
  cp -r "$shipped" "$work/props"
  sed -i -e "s#=\.\./#=$shipped/../#" -e "s#^ExternalDevicePath=.*#ExternalDevicePath=$(realpath "$2")#" \
    "$work/props/local.properties"
  options=(-propdir "$work/props")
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

exit "$failed"
