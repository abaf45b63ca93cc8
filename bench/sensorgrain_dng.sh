#!/usr/bin/env bash
# A 24-megapixel Bayer DNG (6000 x 4000, 16-bit, written by tifffile) loaded through renderhost
# and the camera raw device with `FixContrast` off, against dcraw alone writing the same PPM
# to /dev/null (`dcraw -c +M -w`). Each figure is the median of whole-process times over the
# runs, taken in turn. Printed: our time over dcraw's (target at most 1.1: the device adds the
# pipe and the row copy), with the load average. Not run by CI. An instrumented build (its own
# Devices folder) runs with a copy of the shipped configuration that points there.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release -j 3 --target renderhost velumi_properties device_Rasterloom device_Sensorgrain
#   bash bench/sensorgrain_dng.sh [build/release] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
runs=${2:-5}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build the release renderhost first (see the head of this script)" >&2; exit 1; }
command -v dcraw >/dev/null || { echo "dcraw is missing: bash scripts/setup.sh installs it" >&2; exit 1; }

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
/usr/bin/python3 "$root/pipeDevices/Sensorgrain/tests/make_dng.py" "$work" 6000 4000

/usr/bin/python3 - "$work" "$renderhost" "$runs" "${options[@]}" <<'PY'
import os, statistics, subprocess, sys, time

work, renderhost, runs, options = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
dng = os.path.join(work, "bayer.dng")
with open(os.path.join(work, "ours.dct"), "w") as f:
    f.write("var m = new Media();\nm.load({name: 'bayer.dng', FixContrast: false});\n"
            "if (m.getWidth() != 6000 || m.getHeight() != 4000) throw 'wrong size';\n")
tools = {
    "ours": [renderhost, "-scriv"] + options + ["-wd", work, os.path.join(work, "ours.dct")],
    "dcraw": ["dcraw", "-c", "+M", "-w", dng],
}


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
print("24-megapixel DNG read: %s" % " ".join("%s %.2f s" % (n, median[n]) for n in tools))
print("  ours / dcraw = %.2f (target <= 1.1); load average %.2f" % (median["ours"] / median["dcraw"],
                                                                      os.getloadavg()[0]))
PY
