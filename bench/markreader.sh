#!/usr/bin/env bash
# The Markreader script class over a 50 MB XML file, with counting start-element and
# character-data handlers, against the same handlers in Python's xml.parsers.expat (the same
# Expat). Prints the median wall and processor time of each and the ratios (ours / Python;
# <= 2.0 is the goal).
#   bash bench/markreader.sh [BUILD-FOLDER (default build/release)] [RUNS (default 5)]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
runs=${2:-5}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build renderhost and device_Markreader_xdv first" >&2; exit 1; }
# An uninstrumented build installs its devices beside the build folders.
devices=$(realpath "$build/../Devices")
[ -f "$devices/Markreader.xdv" ] || { echo "no $devices/Markreader.xdv: build device_Markreader_xdv" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
mkdir -p "$work/props"
echo "ExternalDevicePath=$devices" >"$work/props/local.properties"

# Records with attributes, text, a comment and some entities, repeated to 50 MB.
/usr/bin/python3 - "$work/big.xml" <<'PY'
import sys
record = ('<record id="%d" kind="sample" state="open">\n'
          '  <title>Record number %d &amp; friends</title>\n'
          '  <!-- a comment -->\n'
          '  <body lang="en">Some text that runs on for a while, with &lt;escapes&gt; and more words.</body>\n'
          '  <tags><tag>alpha</tag><tag>beta</tag><tag>gamma</tag></tags>\n'
          '</record>\n')
with open(sys.argv[1], "w") as f:
    f.write("<?xml version=\"1.0\"?>\n<records>\n")
    size, i = 0, 0
    while size < 50 * 1024 * 1024:
        text = record % (i, i)
        f.write(text)
        size += len(text)
        i += 1
    f.write("</records>\n")
PY

cat >"$work/count.dct" <<'DCT'
#link "Markreader"
var p = new Markreader(), elements = 0, pieces = 0;
p.startElementHandler = function (name, attributes) { ++elements; };
p.characterDataHandler = function (text) { ++pieces; };
if (!p.parseFile('big.xml')) throw new Error('parse failed');
print(elements + ' ' + pieces + '\n');
DCT
cat >"$work/count.py" <<'PY'
import sys
import xml.parsers.expat
p = xml.parsers.expat.ParserCreate()
p.ordered_attributes = True
counts = [0, 0]
def start(name, attributes): counts[0] += 1
def text(data): counts[1] += 1
p.StartElementHandler = start
p.CharacterDataHandler = text
with open(sys.argv[1], "rb") as f:
    p.ParseFile(f)
print(counts[0], counts[1])
PY

cd "$work"
ours_out=$("$renderhost" -scriv -propdir "$work/props" -wd "$work" "$work/count.dct")
python_out=$(/usr/bin/python3 "$work/count.py" "$work/big.xml")
# Text pieces split where each reader's blocks end (8 KB here, 2 KB in pyexpat's ParseFile), so
# only the element counts must agree.
[ "${ours_out%% *}" = "${python_out%% *}" ] || { echo "counts differ: ours '$ours_out', Python '$python_out'" >&2; exit 1; }

/usr/bin/python3 - "$runs" "$renderhost" "$work" <<'PY'
import resource, statistics, subprocess, sys, time
runs, renderhost, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ours = [renderhost, "-scriv", "-propdir", work + "/props", "-wd", work, work + "/count.dct"]
python = ["/usr/bin/python3", work + "/count.py", work + "/big.xml"]
# Wall time and processor time (user and system) of one run; on a busy host the second says
# more, since waiting for a core counts in the first.
def once(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True, cwd=work)
    wall = (time.perf_counter() - t) * 1000
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000
    return wall, cpu
a, b = [], []
for _ in range(runs):
    a.append(once(ours))
    b.append(once(python))
wa, wb = statistics.median(x[0] for x in a), statistics.median(x[0] for x in b)
ca, cb = statistics.median(x[1] for x in a), statistics.median(x[1] for x in b)
print(f"markreader 50 MB, counting handlers: wall ours {wa:.0f} ms, python {wb:.0f} ms, ratio {wa / wb:.2f}; "
      f"processor ours {ca:.0f} ms, python {cb:.0f} ms, ratio {ca / cb:.2f} (goal <= 2.0)")
PY
