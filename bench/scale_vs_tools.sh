#!/usr/bin/env bash
# Scaling 6000 × 4000 RGB to 1500 × 1000: our methods in process (Scale_bench) against
# vips and ImageMagick as whole processes. vips' resize cost is `vips resize` less
# `vips copy` of the same file (its reading and writing); ImageMagick is taken whole.
# Prints each method's time and its ratios to both.
#   bash bench/scale_vs_tools.sh [BUILD_DIR]   (default build/bench, a plain release build)
set -euo pipefail

build=${1:-build/bench}
bench="$build/bench/Scale_bench"
[ -x "$bench" ] || { echo "no $bench: cmake --build $build --target Scale_bench" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 6000x4000 gradient:red-blue -attenuate 0.3 +noise Gaussian -depth 8 "$work/in.ppm"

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

resize=$(median_ms vips resize "$work/in.ppm" "$work/out.ppm" 0.25)
copy=$(median_ms vips copy "$work/in.ppm" "$work/out.ppm")
magick=$(median_ms convert "$work/in.ppm" -resize 25% "$work/out.ppm")
vips_cost=$((resize - copy))
[ "$vips_cost" -gt 0 ] || vips_cost=1

echo "vips resize ${resize} ms, vips copy ${copy} ms: resize cost ${vips_cost} ms; convert -resize ${magick} ms"
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, -v vips="$vips_cost" -v magick="$magick" '
    $1 ~ /_median"?$/ {
      name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
      ms = $3
      printf "%-22s %8.1f ms   / vips resize cost %5.2f   / convert whole %5.2f\n", name, ms, ms / vips, ms / magick
    }'
