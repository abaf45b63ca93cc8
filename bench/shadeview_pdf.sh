#!/usr/bin/env bash
# A 20-page PDF (cairo: text, shapes and a gradient on each page) loaded at 150 dpi through
# renderhost and the Ghostscript reader, against Ghostscript alone writing the same TIFF
# (`gs -dSAFER -sDEVICE=tiff24nc -r150`). The commands run in turn, run after run, and each
# ratio is taken within a run (the machine may be shared): printed are the median ratio and
# its range over the runs, with the read's defaults (anti-aliasing, CIE colour) and with the
# rendering that command asks for, each against the target of at most 1.3, and Ghostscript
# alone with the read's defaults, which bounds what the read with them can reach. Not run by
# CI. An instrumented build (its own Devices folder) runs with a copy of the shipped
# configuration that points there.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/rel -j 3 --target renderhost velumi_properties device_Rasterloom device_Shadeview
#   bash bench/shadeview_pdf.sh [build/rel] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/rel}")
runs=${2:-5}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build the release renderhost first (see the head of this script)" >&2; exit 1; }
command -v gs >/dev/null || { echo "Ghostscript is missing: bash scripts/setup.sh installs it" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
options=()
if [ -d "$build/Devices" ]; then
  props=$work/Properties
  mkdir -p "$props"
  for file in "$(dirname "$build")"/Properties/*.properties; do
    sed -e "s#=\.\./#=$(dirname "$build")/#" "$file" >"$props/$(basename "$file")"
  done
  printf '\nExternalDevicePath=%s\n' "$build/Devices" >>"$props/local.properties"
  options=(-propdir "$props")
fi

/usr/bin/python3 - "$work" "$renderhost" "$runs" "${options[@]}" <<'PY'
import os, statistics, subprocess, sys, time

import cairo

work, renderhost, runs, options = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
PAGES = 20

document = cairo.PDFSurface(os.path.join(work, "doc.pdf"), 612, 792)
context = cairo.Context(document)
for page in range(PAGES):
    gradient = cairo.LinearGradient(0, 0, 612, 792)
    gradient.add_color_stop_rgb(0, 1, 1, 1)
    gradient.add_color_stop_rgb(1, 0.6, 0.7, 0.9)
    context.set_source(gradient)
    context.paint()
    context.set_source_rgb(0.1, 0.1, 0.1)
    context.select_font_face("DejaVu Sans")
    context.set_font_size(11)
    for line in range(50):
        context.move_to(50, 60 + line * 14)
        context.show_text("Page %d, line %d: the quick brown fox jumps over the lazy dog" % (page + 1, line + 1))
    context.set_source_rgb(0.8, 0.2, 0.1)
    context.arc(450, 650, 80, 0, 6.283)
    context.fill()
    context.show_page()
document.finish()

scripts = {
    # The read's defaults: anti-aliased text and graphics, CIE colour.
    "ours": "m.load({name: 'doc.pdf', Dpi: 150});",
    # The rendering the Ghostscript command below asks for.
    "ours-plain": "m.load({name: 'doc.pdf', Dpi: 150, AntiAlias: false, UseCIEColor: false});",
}
tools = {}
for name, line in scripts.items():
    with open(os.path.join(work, name + ".dct"), "w") as f:
        f.write("var m = new Media();\n" + line + "\n")
    tools[name] = [renderhost, "-scriv"] + options + ["-wd", work, os.path.join(work, name + ".dct")]
tools.update({
    "gs": ["gs", "-dSAFER", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=tiff24nc", "-r150", "-o",
           os.path.join(work, "gs.tif"), os.path.join(work, "doc.pdf")],
    # Ghostscript alone with the options the read gives it by default.
    "gs-defaults": ["gs", "-dSAFER", "-q", "-dBATCH", "-dNOPAUSE", "-dUseCIEColor", "-sDEVICE=tiff24nc",
                    "-dTextAlphaBits=4", "-dGraphicsAlphaBits=4", "-r150", "-o", os.path.join(work, "gs.tif"),
                    os.path.join(work, "doc.pdf")],
})


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, cwd=work)
    return time.perf_counter() - start


for cmd in tools.values():  # warm the page cache and check every command works
    timed(cmd)
times = {name: [] for name in tools}
for _ in range(runs):
    for name, cmd in tools.items():
        times[name].append(timed(cmd))
median = {name: statistics.median(values) for name, values in times.items()}
print("PDF load at 150 dpi (%d pages, %d runs): %s" % (
    PAGES, runs, " ".join("%s %.2f s" % (n, median[n]) for n in tools)))


def ratio(name):
    paired = [a / b for a, b in zip(times[name], times["gs"])]
    middle = statistics.median(paired)
    return "%.2f (%.2f-%.2f), target <= 1.3 %s" % (middle, min(paired), max(paired),
                                                    "met" if middle <= 1.3 else "NOT met")


print("  ours / gs with the same rendering options: " + ratio("ours-plain"))
print("  ours / gs with the read's defaults:        " + ratio("ours"))
print("  Ghostscript alone with the read's defaults / gs: " + ratio("gs-defaults").split(",")[0] +
      "; load average %.2f" % os.getloadavg()[0])
PY
