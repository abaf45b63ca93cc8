#!/usr/bin/env bash
# The Gleaner script class on a 300-page PDF (Ghostscript's from PostScript, text on every
# page, 20 links a page): getEntireText against pdftotext of the same file, and getLinks in
# JSON against a pypdf script reading the same annotations. Wall times: the script calls
# timed inside the script (the runner's start-up left out), the others as whole programs;
# processor times: whole runs with their children, less a run that only opens the document.
# Each round runs both sides back to back, in turns first; prints the medians, and the median
# and range of the rounds' ratios (ours / theirs; goals: text <= 1.3, links <= 0.5).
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
def runner(name):
    return [renderhost, "-scriv", "-propdir", work + "/props", "-wd", work, work + "/" + name]
def script(name, least):
    wall, cpu, out = once(runner(name))
    fields = out.split("ms ", 1)[1].split()
    if int(fields[1]) < least:
        sys.exit("the script's result is too short: " + out)
    return float(fields[0]), cpu
# Our side of a round: the call's wall time inside the script, the processor time of the run,
# and that of a run that only opens the document (the same start-up and end: the difference
# is the call's own work with its gleanerpdf).
def ours(name, least):
    return script(name, least) + (once(runner("open.dct"))[1],)
def theirs(cmd):
    return once(cmd)[:2]
# Rounds alternate which side runs first, so a load that comes and goes weighs on both; each
# round gives its own ratios, of which the median and the range are printed.
def measure(our_side, their_side):
    rows = []
    for n in range(runs):
        if n % 2:
            t = their_side()
            rows.append(our_side() + t)
        else:
            rows.append(our_side() + their_side())
    return rows
# The open-only runs' median is taken off each round's processor time: a start-up varies by
# a good part of a call on a busy host, and one run's would add its noise to the round's.
def report(title, other, goal, rows):
    opened = statistics.median(r[2] for r in rows)
    rows = [(r[0], r[1] - opened, r[3], r[4]) for r in rows]
    med = [statistics.median(column) for column in zip(*rows)]
    walls = [r[0] / r[2] for r in rows]
    cpus = [r[1] / r[3] for r in rows]
    print(f"gleaner 300 pages, {title}: wall ours {med[0]:.0f} ms, {other} {med[2]:.0f} ms, "
          f"ratio {statistics.median(walls):.2f} ({min(walls):.2f}-{max(walls):.2f}); processor ours {med[1]:.0f} ms, "
          f"{other} {med[3]:.0f} ms, ratio {statistics.median(cpus):.2f} ({min(cpus):.2f}-{max(cpus):.2f}) "
          f"(goal <= {goal})")
report("getEntireText", "pdftotext", 1.3,
       measure(lambda: ours("text.dct", 300 * 40 * 30),
               lambda: theirs(["pdftotext", "-enc", "UTF-8", "-eol", "unix", work + "/big.pdf", work + "/big.txt"])))
report("getLinks JSON", "pypdf", 0.5,
       measure(lambda: ours("links.dct", 300 * 20 * 100),
               lambda: theirs(["/usr/bin/python3", work + "/links.py", work + "/big.pdf"])))
PY
