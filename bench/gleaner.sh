#!/usr/bin/env bash
# The Gleaner script class on a 300-page PDF (Ghostscript's from PostScript, text on every
# page, 20 links a page): getEntireText against pdftotext of the same file, and getLinks in
# JSON against a pypdf script reading the same annotations. The script calls are timed inside
# the script (the runner's start-up left out), the others as whole programs. Prints the
# median times and the ratios (ours / theirs; goals: text <= 1.3, links <= 0.5).
#   bash bench/gleaner.sh [BUILD-FOLDER (default build/release)] [RUNS (default 5)]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
runs=${2:-5}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build renderhost, device_Gleaner and gleanerpdf first" >&2; exit 1; }
devices=$(realpath "$build/../Devices")
[ -f "$devices/Gleaner.pdv" ] && [ -x "$devices/gleanerpdf" ] ||
  { echo "no Gleaner.pdv or gleanerpdf in $devices: build device_Gleaner and gleanerpdf" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
mkdir -p "$work/props"
echo "ExternalDevicePath=$devices" >"$work/props/local.properties"

# 300 pages of 40 lines each, 20 links a page: web, file and page links.
/usr/bin/python3 - "$work/big.ps" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("%!PS\n/Helvetica findfont 10 scalefont setfont\n")
    for page in range(1, 301):
        for line in range(40):
            f.write("50 %d moveto (Page %d line %d with some words to read back) show\n" % (760 - line * 18, page, line))
        for k in range(20):
            y = 40 + k * 36
            if k % 3 == 0:
                action = "/Action << /Subtype /URI /URI (http://example.com/p%d/l%d) >>" % (page, k)
            elif k % 3 == 1:
                action = "/Action /Launch /File (doc%%20%d.pdf)" % k
            else:
                action = "/Page %d /View [/XYZ 10 700 1]" % (page % 300 + 1)
            f.write("[ /Rect [400 %d 560 %d] %s /Subtype /Link /ANN pdfmark\n" % (y, y + 20, action))
        f.write("showpage\n")
PY
ps2pdf "$work/big.ps" "$work/big.pdf"

cat >"$work/text.dct" <<'DCT'
var g = new Gleaner('big.pdf');
var t0 = new Date().getTime();
var text = g.getEntireText();
var t1 = new Date().getTime();
var links = g.getLinks('JSON');
var t2 = new Date().getTime();
print('ms ' + (t1 - t0) + ' ' + (t2 - t1) + ' ' + text.length + ' ' + links.length + '\n');
DCT
cat >"$work/links.py" <<'PY'
import json, sys
from pypdf import PdfReader
reader = PdfReader(sys.argv[1])
pages = []
for number, page in enumerate(reader.pages, 1):
    crop = page.cropbox
    links = []
    for annot in page.get("/Annots") or []:
        a = annot.get_object()
        if a.get("/Subtype") != "/Link":
            continue
        rect = [float(v) for v in a["/Rect"]]
        action = a.get("/A")
        links.append({"rect": rect, "action": str(action.get_object().get("/S")) if action else None})
    pages.append({"Page": number, "width": float(crop.width), "height": float(crop.height), "links": links})
json.dumps({"pages": pages})
PY

cd "$work"
/usr/bin/python3 - "$runs" "$renderhost" "$work" <<'PY'
import statistics, subprocess, sys, time
runs, renderhost, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def timed(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True, cwd=work)
    return (time.perf_counter() - t) * 1000
ours_text, ours_links, pdftotext, pypdf = [], [], [], []
for _ in range(runs):
    out = subprocess.run([renderhost, "-scriv", "-propdir", work + "/props", "-wd", work, work + "/text.dct"],
                         capture_output=True, text=True, check=True, cwd=work).stdout
    fields = out.split("ms ", 1)[1].split()
    if int(fields[2]) < 300 * 40 * 30 or int(fields[3]) < 300 * 20 * 100:
        sys.exit("the script's results are too short: " + out)
    ours_text.append(float(fields[0]))
    ours_links.append(float(fields[1]))
    pdftotext.append(timed(["pdftotext", "-enc", "UTF-8", "-eol", "unix", work + "/big.pdf", work + "/big.txt"]))
    pypdf.append(timed(["/usr/bin/python3", work + "/links.py", work + "/big.pdf"]))
a, b = statistics.median(ours_text), statistics.median(pdftotext)
c, d = statistics.median(ours_links), statistics.median(pypdf)
print(f"gleaner 300 pages: getEntireText {a:.0f} ms, pdftotext {b:.0f} ms, ratio {a / b:.2f} (goal <= 1.3); "
      f"getLinks JSON {c:.0f} ms, pypdf {d:.0f} ms, ratio {c / d:.2f} (goal <= 0.5)")
PY
