#!/usr/bin/env bash
# Colour reduction to 256 colours on a 6000 × 4000 picture (a red-to-blue gradient with
# Gaussian noise, made by ImageMagick below): reduce with Dither 10 against ImageMagick's
# `convert -colors 256` (which dithers by default), both as whole processes reading a PPM
# and writing a BMP; and reduce with Dither 0 against Pillow's quantize(256), both timed
# inside their process around the reduction alone. Prints the times and the two ratios
# (targets: at most 0.3 and at most 1.0). Medians of three runs. Not run by CI.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target renderhost
#   bash bench/reduce_vs_tools.sh [build/release]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build the release renderhost first (see the head of this script)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data

/usr/bin/convert -size 6000x4000 gradient:red-blue -attenuate 0.3 +noise Gaussian -depth 8 "$work/in.ppm"

# The reduction alone, inside the process; the whole process around it by the caller.
script() {
  cat >"$work/reduce$1.dct" <<DCT
var m = new Media();
m.load({name: "in.ppm"});
var start = Date.now();
m.reduce({Colors: 256, Dither: $1});
print("inside " + (Date.now() - start) + "\n");
m.save({name: "out$1.bmp"});
DCT
}
script 10
script 0

median() { sort -n | sed -n 2p; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

whole10=() inside10=() inside0=() magick=()
for _ in 1 2 3; do
  start=$(now_ms)
  out=$("$renderhost" -scriv -wd "$work" "$work/reduce10.dct")
  whole10+=($(($(now_ms) - start)))
  inside10+=("$(echo "$out" | sed -n 's/^inside //p')")
  out=$("$renderhost" -scriv -wd "$work" "$work/reduce0.dct")
  inside0+=("$(echo "$out" | sed -n 's/^inside //p')")
  start=$(now_ms)
  /usr/bin/convert "$work/in.ppm" -colors 256 "BMP3:$work/magick.bmp"
  magick+=($(($(now_ms) - start)))
done
w10=$(printf '%s\n' "${whole10[@]}" | median)
i10=$(printf '%s\n' "${inside10[@]}" | median)
i0=$(printf '%s\n' "${inside0[@]}" | median)
im=$(printf '%s\n' "${magick[@]}" | median)

pillow=$(/usr/bin/python3 - "$work/in.ppm" <<'PY'
import sys, time
from PIL import Image
im = Image.open(sys.argv[1]).convert("RGB")
im.load()
times = []
for _ in range(3):
    start = time.perf_counter()
    im.quantize(256)
    times.append((time.perf_counter() - start) * 1000)
print(int(sorted(times)[1]))
PY
)

echo "reduce Dither 10: whole process ${w10} ms (reduction ${i10} ms); convert -colors 256 whole process ${im} ms"
echo "reduce Dither 0: reduction ${i0} ms; Pillow quantize(256): ${pillow} ms"
awk -v w="$w10" -v i="$i10" -v m="$im" -v o="$i0" -v p="$pillow" 'BEGIN {
  printf "ratio reduce Dither 10 / convert -colors 256 (whole processes): %.3f (target <= 0.3; reduction alone %.3f)\n", w / m, i / m
  printf "ratio reduce Dither 0 / Pillow quantize(256) (in process):   %.3f (target <= 1.0)\n", o / p
}'
