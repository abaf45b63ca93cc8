#!/usr/bin/env bash
# A ten-page text document (.odt, made by LibreOffice from the tests' flat source) loaded at
# 150 dpi through renderhost and the office device, against LibreOffice and poppler alone:
# `soffice --convert-to pdf` (with a profile kept between runs) then `pdftoppm -r 150 -tiff`.
# A process's first conversion also makes its LibreOffice profile, so it is timed apart:
# each run's script loads the document twice and prints both times; the figure compared is
# the second load's. Printed: the medians over the runs and our time over the tools' (target
# at most 1.2), with the load average. Not run by CI. An instrumented build (its own Devices
# folder) runs with a copy of the shipped configuration that points there.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/rel -j 3 --target renderhost velumi_properties device_Rasterloom device_Docbridge oo2pdf
#   bash bench/docbridge_odt.sh [build/rel] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/rel}")
runs=${2:-3}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build the release renderhost first (see the head of this script)" >&2; exit 1; }
for tool in soffice pdftoppm gs; do
  command -v $tool >/dev/null || { echo "$tool is missing: bash scripts/setup.sh installs it" >&2; exit 1; }
done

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

/usr/bin/python3 - "$work" "$renderhost" "$runs" "$root" "${options[@]}" <<'PY'
import os, statistics, subprocess, sys, time

work, renderhost, runs, root, options = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:]
sys.path.insert(0, os.path.join(root, "pipeDevices/Docbridge/tests"))
import make_documents

with open(os.path.join(work, "ten.fodt"), "w") as out:
    out.write(make_documents.text_document(10))
profile = "-env:UserInstallation=file://" + os.path.join(work, "lo-profile")
soffice = ["soffice", profile, "--headless", "--norestore", "--nolockcheck"]
subprocess.run(soffice + ["--convert-to", "odt", "--outdir", work, os.path.join(work, "ten.fodt")], check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

with open(os.path.join(work, "ours.dct"), "w") as f:
    f.write("var m = new Media();\n"
            "var t0 = new Date(); m.load({name: 'ten.odt'}); var t1 = new Date();\n"
            "m = new Media(); m.load({name: 'ten.odt'}); var t2 = new Date();\n"
            "print('times ' + (t1 - t0) + ' ' + (t2 - t1) + '\\n');\n")


def ours():
    out = subprocess.run([renderhost, "-scriv"] + options + ["-wd", work, os.path.join(work, "ours.dct")],
                         check=True, capture_output=True, text=True).stdout
    first, second = out[out.index("times ") + 6:].split()[:2]
    return int(first) / 1000, int(second) / 1000


def tools():
    start = time.monotonic()
    subprocess.run(soffice + ["--convert-to", "pdf", "--outdir", os.path.join(work, "pdf"),
                              os.path.join(work, "ten.odt")], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["pdftoppm", "-r", "150", "-tiff", os.path.join(work, "pdf", "ten.pdf"),
                    os.path.join(work, "page")], check=True)
    return time.monotonic() - start


firsts, seconds, theirs = [], [], []
for _ in range(runs):
    first, second = ours()
    firsts.append(first)
    seconds.append(second)
    theirs.append(tools())
o, t = statistics.median(seconds), statistics.median(theirs)
print(f"first load in a process: {statistics.median(firsts):.2f} s (makes the profile)")
print(f"ours {o:.2f} s, soffice + pdftoppm {t:.2f} s, ratio {o / t:.2f} (target <= 1.2), "
      f"load average {os.getloadavg()[0]:.1f}")
PY
