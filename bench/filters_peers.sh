#!/usr/bin/env bash
# The filters on a 6000 x 4000 RGB picture against vips and ImageMagick. Each side's cost
# is its whole process minus that program's own load and save of the same file (renderhost
# running a script that only loads and saves; vips copy; convert without an operation).
# Runs go in pairs (ours and the peer's, each program's load and save, in an order that
# turns from run to run); a side's cost is the median over the runs of its time less the
# load and save of the same run. Printed per operation: our cost over vips's (target at
# most 1.0) and our cost over ImageMagick's whole process (target at most 0.3). Not run by CI.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target renderhost
#   bash bench/filters_peers.sh [build/release] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
runs=${2:-9}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build the release renderhost first (see the head of this script)" >&2; exit 1; }
command -v vips >/dev/null || { echo "vips is missing: bash scripts/setup.sh installs libvips-tools" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data

/usr/bin/python3 - "$work" "$renderhost" "$runs" <<'PY'
import os, statistics, subprocess, sys, time

work, renderhost, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
W, H = 6000, 4000
convert = "/usr/bin/convert"
inp = os.path.join(work, "in.ppm")
out = os.path.join(work, "out.ppm")

# A picture with smooth regions and detail, so the filters do real work everywhere.
import random
rows = []
random.seed(7)
line = bytes(random.randrange(256) for _ in range(W * 3 + 4096))
with open(inp, "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (W, H))
    for y in range(H):
        start = (y * 37) % 4096
        f.write(line[start:start + W * 3])

def script(name, call):
    path = os.path.join(work, name + ".dct")
    with open(path, "w") as f:
        # Binary, as the peers write it: the text form would make our own load and save
        # (subtracted below) several times the filter's cost, and its noise with it.
        f.write("var m = new Media();\nm.load({name: 'in.ppm'});\n%s\nm.save({name: 'out.ppm', Binary: true});\n" % call)
    return [renderhost, "-scriv", "-wd", work, path]

with open(os.path.join(work, "k.mat"), "w") as f:
    f.write("3 3 9 0\n1 1 1\n1 1 1\n1 1 1\n")
with open(os.path.join(work, "sharpen.mat"), "w") as f:
    f.write("3 3 4 0\n0 -1 0\n-1 8 -1\n0 -1 0\n")

def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, cwd=work)
    return (time.perf_counter() - start) * 1000

ours_io = script("io", "")
vips_io = ["vips", "copy", inp, out]
im_io = [convert, inp, out]

cases = [
    ("blurGaussianBlur Radius 10", "m.blurGaussianBlur({Radius: 10});",
     ["vips", "gaussblur", inp, out, "10", "--min-ampl", "0.01"], [convert, inp, "-blur", "0x10", out]),
    ("sharpenUnsharpMask Radius 1", "m.sharpenUnsharpMask({Radius: 1});",
     ["vips", "sharpen", inp, out, "--sigma", "1"], [convert, inp, "-unsharp", "0x1", out]),
    ("sharpenSharpen", "m.sharpenSharpen();",
     ["vips", "conv", inp, out, os.path.join(work, "sharpen.mat"), "--precision", "integer"],
     [convert, inp, "-morphology", "Convolve", "3x3: 0,-0.25,0 -0.25,2,-0.25 0,-0.25,0", out]),
    ("otherMaximum Radius 1", "m.otherMaximum({Radius: 1});",
     ["vips", "rank", inp, out, "3", "3", "8"], [convert, inp, "-statistic", "Maximum", "3x3", out]),
    ("convolve Blur", "m.convolve({Filter: 'Blur'});",
     ["vips", "conv", inp, out, os.path.join(work, "k.mat"), "--precision", "integer"],
     [convert, inp, "-morphology", "Convolve", "3x3: 0.1111111111,0.1111111111,0.1111111111 "
      "0.1111111111,0.1111111111,0.1111111111 0.1111111111,0.1111111111,0.1111111111", out]),
]

print("%-28s %9s %9s %9s %10s %8s %8s" % ("operation", "ours ms", "vips ms", "IM ms", "ours/vips", "target",
                                        "ours/IM"))
for label, call, vips_cmd, im_cmd in cases:
    ours_cmd = script(label.split()[0], call)
    samples = {k: [] for k in ("ours", "ours_io", "vips", "vips_io", "im", "im_io")}
    commands = {"ours": ours_cmd, "ours_io": ours_io, "vips": vips_cmd, "vips_io": vips_io}
    # The order turns from run to run, so no command always follows the same one: on this
    # kind of host a process that follows one which freed much memory pays for fresh pages.
    # ImageMagick (which frees the most, and is only compared as a whole process) runs
    # after all the pairs.
    order = ["ours", "vips", "ours_io", "vips_io"]
    for name in order:  # untimed: the previous case's ImageMagick runs freed much memory
        timed(commands[name])
    for run in range(runs):
        for name in order[run % 4:] + order[:run % 4]:
            samples[name].append(timed(commands[name]))
    for _ in range(runs):
        samples["im"].append(timed(im_cmd))
        samples["im_io"].append(timed(im_io))
    med = {k: statistics.median(v) for k, v in samples.items()}
    # Each run's cost against the load and save timed beside it, then the median of those:
    # the host's memory handling drifts between runs more than a filter costs.
    ours = statistics.median(a - b for a, b in zip(samples["ours"], samples["ours_io"]))
    vips = statistics.median(a - b for a, b in zip(samples["vips"], samples["vips_io"]))
    print("%-28s %9.0f %9.0f %9.0f %10.2f %8s %8.3f" % (label, ours, vips, med["im"], ours / max(vips, 1e-9),
                                                      "<=1.0", ours / med["im"]))
print("load and save alone: ours %.0f ms, vips %.0f ms, ImageMagick %.0f ms (ImageMagick target: ours/IM <= 0.3)"
      % (statistics.median(samples["ours_io"]), statistics.median(samples["vips_io"]),
         statistics.median(samples["im_io"])))
PY
