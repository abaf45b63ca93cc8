#!/usr/bin/env bash
# makeText of 1,000 lines of DejaVu Sans at 24 px, anti-aliased, timed inside one run of
# renderhost with the script timer, against Pillow's ImageDraw.multiline_text of the same
# lines timed inside Python. Each figure is the median over the runs. Printed: our time over
# Pillow's (target at most 1.0). Not run by CI.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/rel -j 3 --target renderhost velumi_properties device_Glyphcast
#   bash bench/text_peers.sh [build/rel] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/rel}")
runs=${2:-5}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build the release renderhost first (see the head of this script)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
options=()
if [ -d "$build/Devices" ]; then
  # An instrumented build keeps its own devices.
  mkdir -p "$work/props"
  cp "$(dirname "$build")"/Properties/*.properties "$work/props"/
  printf '\nExternalDevicePath=%s\n' "$build/Devices" >>"$work/props/local.properties"
  options=(-propdir "$work/props")
fi

/usr/bin/python3 - "$work" "$renderhost" "$runs" "${options[@]}" <<'PY'
import os, statistics, subprocess, sys, time

from PIL import Image, ImageDraw, ImageFont

work, renderhost, runs, options = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
lines = ["Line %04d: the quick brown fox jumps over the lazy dog" % i for i in range(1000)]
script = os.path.join(work, "text.dct")
with open(script, "w") as f:
    f.write("var lines = [];\nfor (var i = 0; i < 1000; ++i) {\n"
            "  var n = '' + i; while (n.length < 4) n = '0' + n;\n"
            "  lines.push('Line ' + n + ': the quick brown fox jumps over the lazy dog');\n}\n"
            "var text = lines.join('\\n');\nvar m = new Media();\n"
            "m.makeText({Text: text, Font: 'DejaVu Sans', Size: 24, Smooth: true, Justify: 'Left'});\n"
            "System.startTimer();\n"
            "m.makeText({Text: text, Font: 'DejaVu Sans', Size: 24, Smooth: true, Justify: 'Left'});\n"
            "print('ms ' + System.getTimerElapsed() + ' ' + m.getWidth() + 'x' + m.getHeight() + '\\n');\n")


def ours():
    out = subprocess.run([renderhost, "-scriv", *options, "-wd", work, script], capture_output=True, text=True,
                         check=True, cwd=work, timeout=600).stdout
    for line in out.splitlines():
        if line.startswith("ms "):
            return float(line.split()[1]) / 1000
    raise SystemExit("no timing in the output: " + out)


def pillow():
    font = ImageFont.truetype(FONT, 24)
    text = "\n".join(lines)
    box = ImageDraw.Draw(Image.new("L", (1, 1))).multiline_textbbox((0, 0), text, font=font)
    start = time.perf_counter()
    image = Image.new("L", (box[2], box[3]), 0)
    ImageDraw.Draw(image).multiline_text((0, 0), text, fill=255, font=font)
    return time.perf_counter() - start


times = {"ours": [], "pillow": []}
for _ in range(runs):
    times["ours"].append(ours())
    times["pillow"].append(pillow())
median = {name: statistics.median(values) for name, values in times.items()}
print("makeText of 1000 lines, DejaVu Sans 24 px, Smooth: ours %.3f s, Pillow multiline_text %.3f s" %
      (median["ours"], median["pillow"]))
print("  ours / Pillow = %.2f (target <= 1.0), load %.1f" % (median["ours"] / median["pillow"], os.getloadavg()[0]))
PY
