#!/usr/bin/env bash
# Whole processes side by side, in one run: the command-line runner against its peers.
#   1. a trivial script (renderhost -scriv empty.dct) against `/usr/bin/python3 -c pass`
#      (<= 1.2 is the goal; the two run in turns, as pairs), with `/usr/bin/convert -version`
#      reported beside it;
#   2. the thumbnail example on a 6000 x 4000 PPM against `vips resize in.ppm out.ppm 0.25`,
#      with `convert in.ppm -resize 25% out.ppm` beside it (needs the Media object and
#      the scale command in the build).
# Prints the median wall time of each and the ratios (ours / peer; <= 1.0 is the goal
# unless said otherwise). Peers are called by absolute path: the first `python3` or
# `convert` on a PATH may be a wrapper or a version manager's shim.
#   bash bench/runner_peers.sh [BUILD-FOLDER (default build/release)] [RUNS (default 11)]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
runs=${2:-11}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build it first (bash scripts/run.sh builds build/release)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data

# Median wall time in milliseconds of running the command `runs` times (output dropped).
median_ms() {
  /usr/bin/python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time
runs = int(sys.argv[1]); cmd = sys.argv[2:]
times = []
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    times.append((time.perf_counter() - t) * 1000)
times.sort()
print(f"{times[len(times) // 2]:.1f}")
PY
}
# Median wall times in milliseconds of two commands run in turns, `runs` pairs: the host's
# state drifts over seconds, and runs side by side see the same drift.
paired_ms() {
  /usr/bin/python3 - "$runs" "$@" <<'PY'
import statistics, subprocess, sys, time
runs = int(sys.argv[1]); split = sys.argv.index("--")
first, second = sys.argv[2:split], sys.argv[split + 1:]
def once(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t) * 1000
a, b = [], []
for _ in range(runs):
    a.append(once(first))
    b.append(once(second))
print(f"{statistics.median(a):.1f} {statistics.median(b):.1f}")
PY
}
ratio() { /usr/bin/python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }

: >"$work/empty.dct"
cd "$work"
read -r ours python_ms < <(paired_ms "$renderhost" -scriv -wd "$work" "$work/empty.dct" -- /usr/bin/python3 -c pass)
convert_ms=$(median_ms /usr/bin/convert -version)
echo "trivial script:   renderhost ${ours} ms   python3 -c pass ${python_ms} ms   convert -version ${convert_ms} ms"
echo "ratio renderhost / python3: $(ratio "$ours" "$python_ms")   (renderhost / convert -version: $(ratio "$ours" "$convert_ms"))"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

bash "$root/examples/make-inputs.sh" "$work" 6000x4000 >/dev/null
if ! "$renderhost" -scriv -wd "$work" "$root/examples/thumbnail.dct" >"$work/thumb.txt" 2>&1; then
  echo "thumbnail: the example does not run in this build yet (Media object / scale missing):"
  sed 's/^/  /' "$work/thumb.txt" | head -5
  exit 0
fi
ours=$(median_ms "$renderhost" -scriv -wd "$work" "$root/examples/thumbnail.dct")
vips_ms=$(median_ms /usr/bin/vips resize "$work/input.ppm" "$work/vips.ppm" 0.25)
convert_ms=$(median_ms /usr/bin/convert "$work/input.ppm" -resize 25% "$work/convert.ppm")
echo "thumbnail 6000x4000: renderhost ${ours} ms   vips resize ${vips_ms} ms   convert -resize ${convert_ms} ms"
echo "ratio renderhost / vips: $(ratio "$ours" "$vips_ms")   (renderhost / convert: $(ratio "$ours" "$convert_ms"))"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
