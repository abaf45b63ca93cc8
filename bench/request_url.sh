#!/usr/bin/env bash
# A request URL against the same work as a script: renderhost -u of the thumbnail request
# for a 6000 x 4000 picture, and renderhost -scriv of a script doing the same (load,
# scale, save as BMP), each the median of RUNS whole-process runs (start-up included in
# both). Then the answer from an existing shared result against the first run, both in
# one process (bench/RequestCache.cpp), so start-up counts in neither.
#   bash bench/request_url.sh [BUILD-FOLDER (default build/release)] [RUNS (default 5)]
# Prints the times and the two ratios (targets: -u / -scriv <= 1.1, cached / first <= 0.2).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
runs=${2:-5}
renderhost=$build/bin/renderhost
cache=$build/bench/request_cache
for program in "$renderhost" "$cache"; do
  [ -x "$program" ] || { echo "no $program: build renderhost and request_cache first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
bash "$root/examples/make-inputs.sh" "$XDG_DATA_HOME/velumi/Media" 6000x4000 >/dev/null

# The request's work as a plain script, run by the command-line runner in the folder of
# the picture (the runner reads and writes in its working folder).
cat >"$work/thumb-scriv.dct" <<'SCRIPT'
var picture = new Media();
picture.load(name: "input.ppm");
if (picture.getWidth() >= picture.getHeight())
    picture.scale(Xs: 120, Constrain: true, Alg: "Best");
else
    picture.scale(Ys: 120, Constrain: true, Alg: "Best");
picture.save(name: "thumb-scriv.bmp", type: "bmp");
SCRIPT

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

scriv_times=() url_times=()
for i in $(seq "$runs"); do
  start=$(now)
  (cd "$XDG_DATA_HOME/velumi/Media" && "$renderhost" -scriv "$work/thumb-scriv.dct" >/dev/null)
  scriv_times+=($(($(now) - start)))
  # A URL of its own each time, so every run executes the script.
  start=$(now)
  "$renderhost" -u "/rhost/examples/thumb.dct?src=input.ppm&w=120&run=$i" >/dev/null
  url_times+=($(($(now) - start)))
done
scriv=$(printf '%s\n' "${scriv_times[@]}" | median)
url=$(printf '%s\n' "${url_times[@]}" | median)
awk -v s="$scriv" -v u="$url" 'BEGIN {
  printf "renderhost -scriv   %8.1f ms\nrenderhost -u       %8.1f ms\nratio -u / -scriv   %8.3f (target <= 1.1)\n",
    s / 1e6, u / 1e6, u / s }'

line=$("$cache" "/rhost/examples/thumb.dct?src=input.ppm&w=120&run=inprocess")
echo "in one process: $line"
echo "$line" | awk '{ printf "ratio cached / first %6.3f (target <= 0.2)\n", $6 }'
