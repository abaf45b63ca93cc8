#!/usr/bin/env bash
# Scaling 6000 × 4000 RGB to 1500 × 1000: our methods in process (Scale_bench, which reads
# and writes no file) against the peers' resampling cost. A peer's cost is its whole
# process less a baseline that reads the same file and writes the same 1500 × 1000
# output by point sampling (`vips subsample`, `convert -sample`), so reading the input
# and writing the output weigh alike on both sides; Pillow's resize(BILINEAR) is timed
# in its own process, around the call alone. Prints each method's time and its ratios,
# and OS on one thread against Pillow (<= 1.0 is the goal).
#   bash bench/scale_vs_tools.sh [BUILD_DIR]   (default build/rel, a plain release build)
set -euo pipefail

build=${1:-build/rel}
bench="$build/bench/Scale_bench"
[ -x "$bench" ] || { echo "no $bench: cmake --build $build --target Scale_bench" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/convert -size 6000x4000 gradient:red-blue -attenuate 0.3 +noise Gaussian -depth 8 "$work/in.ppm"

# The median wall time of five runs of a command, in milliseconds.
median_ms() {
  local times=()
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}

# A peer's cost: the resize less the baseline, at least 1 ms.
cost() { local c=$(($1 - $2)); [ "$c" -gt 0 ] && echo "$c" || echo 1; }

resize=$(median_ms /usr/bin/vips resize "$work/in.ppm" "$work/out.ppm" 0.25)
sample=$(median_ms /usr/bin/vips subsample "$work/in.ppm" "$work/out.ppm" 4 4)
magick=$(median_ms /usr/bin/convert "$work/in.ppm" -resize 25% "$work/out.ppm")
magick_sample=$(median_ms /usr/bin/convert "$work/in.ppm" -sample 25% "$work/out.ppm")
vips_cost=$(cost "$resize" "$sample")
magick_cost=$(cost "$magick" "$magick_sample")
pillow=$(/usr/bin/python3 - "$work/in.ppm" <<'PY'
import sys, time
from PIL import Image
picture = Image.open(sys.argv[1])
picture.load()
times = []
for _ in range(5):
    start = time.perf_counter()
    picture.resize((1500, 1000), Image.BILINEAR)
    times.append((time.perf_counter() - start) * 1000)
print(f"{sorted(times)[2]:.1f}")
PY
)

echo "vips resize ${resize} ms less vips subsample ${sample} ms: cost ${vips_cost} ms"
echo "convert -resize ${magick} ms less convert -sample ${magick_sample} ms: cost ${magick_cost} ms"
echo "Pillow resize(BILINEAR) in process: ${pillow} ms"
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, -v vips="$vips_cost" -v magick="$magick_cost" -v pillow="$pillow" '
    $1 ~ /_median"?$/ {
      name = $1; gsub(/"/, "", name); sub(/_median$/, "", name); sub(/\/real_time$/, "", name)
      ms = $3
      printf "%-22s %8.1f ms   / vips cost %5.2f   / convert cost %5.2f   / Pillow %5.2f\n", name, ms, ms / vips, ms / magick, ms / pillow
      if (name == "OsOnOneThread")
        printf "ratio OS on one thread / Pillow resize(BILINEAR): %.2f\n", ms / pillow
    }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
