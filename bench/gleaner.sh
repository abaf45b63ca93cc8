#!/usr/bin/env bash
# The Gleaner script class on a 300-page PDF (Ghostscript's from PostScript, text on every
# page, 20 links a page): getEntireText against pdftotext of the same file, and getLinks in
# JSON against a pypdf script reading the same annotations. Wall times: the script calls
# timed inside the script (the runner's start-up left out), the others as whole programs;
# processor times: whole runs with their children, less a run that only opens the document.
# Prints the medians and the ratios (ours / theirs; goals: text <= 1.3, links <= 0.5).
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

# Each call alone, and a script that only opens the document: its time is the runner's own.
cat >"$work/text.dct" <<'DCT'
var g = new Gleaner('big.pdf');
var t0 = new Date().getTime();
var text = g.getEntireText();
print('ms ' + (new Date().getTime() - t0) + ' ' + text.length + '\n');
DCT
cat >"$work/links.dct" <<'DCT'
var g = new Gleaner('big.pdf');
var t0 = new Date().getTime();
var links = g.getLinks('JSON');
print('ms ' + (new Date().getTime() - t0) + ' ' + links.length + '\n');
DCT
echo "var g = new Gleaner('big.pdf');" >"$work/open.dct"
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
import resource, statistics, subprocess, sys, time
runs, renderhost, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
# Wall time, processor time (user and system, children included) and standard output of one
# run; on a busy host the processor time says more, since waiting for a core counts in the wall.
def once(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, cwd=work).stdout
    wall = (time.perf_counter() - t) * 1000
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000, out
def script(name, least):
    wall, cpu, out = once([renderhost, "-scriv", "-propdir", work + "/props", "-wd", work, work + "/" + name])
    fields = out.split("ms ", 1)[1].split()
    if int(fields[1]) < least:
        sys.exit("the script's result is too short: " + out)
    return float(fields[0]), cpu
rows = {k: [] for k in ("text", "text_cpu", "links", "links_cpu", "open_cpu", "pdftotext", "pdftotext_cpu",
                        "pypdf", "pypdf_cpu")}
for _ in range(runs):
    wall, cpu = script("text.dct", 300 * 40 * 30)
    rows["text"].append(wall); rows["text_cpu"].append(cpu)
    wall, cpu = script("links.dct", 300 * 20 * 100)
    rows["links"].append(wall); rows["links_cpu"].append(cpu)
    rows["open_cpu"].append(once([renderhost, "-scriv", "-propdir", work + "/props", "-wd", work,
                                  work + "/open.dct"])[1])
    wall, cpu, _ = once(["pdftotext", "-enc", "UTF-8", "-eol", "unix", work + "/big.pdf", work + "/big.txt"])
    rows["pdftotext"].append(wall); rows["pdftotext_cpu"].append(cpu)
    wall, cpu, _ = once(["/usr/bin/python3", work + "/links.py", work + "/big.pdf"])
    rows["pypdf"].append(wall); rows["pypdf_cpu"].append(cpu)
m = {k: statistics.median(v) for k, v in rows.items()}
text_cpu, links_cpu = m["text_cpu"] - m["open_cpu"], m["links_cpu"] - m["open_cpu"]
print(f"gleaner 300 pages, getEntireText: wall ours {m['text']:.0f} ms, pdftotext {m['pdftotext']:.0f} ms, "
      f"ratio {m['text'] / m['pdftotext']:.2f}; processor ours {text_cpu:.0f} ms, pdftotext "
      f"{m['pdftotext_cpu']:.0f} ms, ratio {text_cpu / m['pdftotext_cpu']:.2f} (goal <= 1.3)")
print(f"gleaner 300 pages, getLinks JSON: wall ours {m['links']:.0f} ms, pypdf {m['pypdf']:.0f} ms, "
      f"ratio {m['links'] / m['pypdf']:.2f}; processor ours {links_cpu:.0f} ms, pypdf {m['pypdf_cpu']:.0f} ms, "
      f"ratio {links_cpu / m['pypdf_cpu']:.2f} (goal <= 0.5)")
PY
