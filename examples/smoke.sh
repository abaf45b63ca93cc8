#!/usr/bin/env bash
# Runs every example with the given renderhost and checks its output with Pillow and
# xmllint. Exit code 0 when all pass.
#   bash examples/smoke.sh BUILD/bin/renderhost
set -euo pipefail
renderhost=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-examples-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data

failed=0
run() {
  local name=$1
  local folder=$work/$name
  bash "$here/make-inputs.sh" "$folder"
  if ! (cd "$folder" && "$renderhost" -scriv -wd "$folder" "$here/$name.dct" >"$folder/output.txt"); then
    echo "FAIL $name: runner failed"; cat "$folder/output.txt"; failed=1; return 1
  fi
}
check() {
  local name=$1; shift
  if /usr/bin/python3 - "$work/$name" "$@"; then echo "ok   $name"; else echo "FAIL $name"; failed=1; fi
}

run thumbnail && check thumbnail <<'PY'
import sys
from PIL import Image
im = Image.open(sys.argv[1] + "/thumbnail.ppm")
assert im.size == (320, 240), im.size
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
