#!/usr/bin/env bash
# The band threads under other work: 8 command-line runner processes at once, each making
# 20 thumbnails of a 6000 x 4000 picture, with the default local.ImageThreads (0: the
# usable CPUs) against local.ImageThreads 1. Prints the median batch wall time of each
# (the two settings take turns) and their ratio (default / one; <= 1.05 is the goal),
# then one process's thread creations for its 20 thumbnails (counted by strace, less
# those of an empty script) beside the size of the band-thread pool; the script engine's
# own collection helpers (at most two a process, started when collections need them)
# are counted apart.
#   bash bench/band_threads.sh [BUILD-FOLDER (default build/rel)] [RUNS (default 5)] [PROCESSES (default 8)]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/rel}")
runs=${2:-5}
processes=${3:-8}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: cmake --build $build --target renderhost" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
bash "$root/examples/make-inputs.sh" "$work" 6000x4000 >/dev/null

# A properties folder per setting: the build's own, its relative folders made absolute.
install=$(realpath "$build/..")
for threads in 0 1; do
  mkdir -p "$work/props-$threads"
  cp "$install/Properties/global.properties" "$work/props-$threads/"
  sed "s#=\.\./#=$install/#" "$install/Properties/local.properties" >"$work/props-$threads/local.properties"
  printf 'ImageThreads=%s\nLogLevel=error\n' "$threads" >>"$work/props-$threads/local.properties"
done
for p in $(seq "$processes"); do
  mkdir -p "$work/out-$p"
  ln "$work/input.ppm" "$work/out-$p/input.ppm"
  cat >"$work/out-$p/thumbs.dct" <<DCT
for (var i = 0; i < 20; i++) {
    var picture = new Media();
    picture.load({name: "input.ppm"});
    picture.scale({Xs: 320, Ys: 240, Constrain: true, Alg: "Best"});
    picture.save({name: "thumb" + i + ".jpg", Quality: 85});
}
DCT
done
: >"$work/empty.dct"

/usr/bin/python3 - "$renderhost" "$work" "$runs" "$processes" <<'PY'
import subprocess, sys, time
renderhost, work, runs, processes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

def batch(threads):
    start = time.perf_counter()
    children = [subprocess.Popen([renderhost, "-scriv", "-propdir", f"{work}/props-{threads}", "-wd", f"{work}/out-{p}",
                                  f"{work}/out-{p}/thumbs.dct"], stdout=subprocess.DEVNULL)
                for p in range(1, processes + 1)]
    if any(child.wait() != 0 for child in children):
        raise SystemExit("a runner failed")
    return (time.perf_counter() - start) * 1000

times = {0: [], 1: []}
batch(0)  # warms the file cache
for run in range(runs):
    for threads in ((0, 1) if run % 2 == 0 else (1, 0)):
        times[threads].append(batch(threads))
median = {t: sorted(v)[len(v) // 2] for t, v in times.items()}
print(f"{processes} processes x 20 thumbnails: ImageThreads default {median[0]:.0f} ms, ImageThreads 1 {median[1]:.0f} ms")
print(f"ratio default / one: {median[0] / median[1]:.2f}")

def creations(script):
    """Threads the run starts: all of them, and those the script engine names "JS Helper"
    (its collections' helpers, started as the collections need them, once a process)."""
    trace = f"{work}/trace.txt"
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=clone,clone3,write", "-o", trace, renderhost, "-scriv",
                    "-propdir", f"{work}/props-0", "-wd", f"{work}/out-1", script], stdout=subprocess.DEVNULL,
                   check=True)
    lines = open(trace).read().splitlines()
    # A call that another thread's line interrupts is written twice (unfinished, resumed).
    started = sum(1 for line in lines if ("clone(" in line or "clone3(" in line) and "resumed" not in line)
    engine = sum(1 for line in lines if line.split(None, 1)[-1].startswith('write(') and '"JS Helper"' in line)
    return started, engine

(all_thumbs, engine_thumbs), (all_empty, engine_empty) = creations(f"{work}/out-1/thumbs.dct"), creations(f"{work}/empty.dct")
made = (all_thumbs - engine_thumbs) - (all_empty - engine_empty)
pool = len(__import__("os").sched_getaffinity(0)) - 1
print(f"thread creations for 20 thumbnails: {made} (band-thread pool: {pool} helpers beside the calling thread)")
print(f"  and the script engine's collection helpers: {engine_thumbs} (an empty script: {engine_empty})")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
