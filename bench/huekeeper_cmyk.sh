#!/usr/bin/env bash
# A 6000 x 4000 sRGB JPEG loaded, colour-corrected to the CMYK profile (perceptual, no black
# point compensation) and saved as a JPEG of quality 85 through renderhost and the colour
# device, against LittleCMS's jpgicc (`jpgicc -c 2 -q 85`, target at most 1.25) and ImageMagick
# (`convert in.jpg -profile sRGB.icc -profile cmyk.icc -quality 85 out.jpg`, target at most 1.0)
# and vips (`vips icc_transform in.jpg out.jpg[Q=85] cmyk.icc --input-profile sRGB.icc`, target
# at most 0.8, peak memory at most 1.5 times vips's) with the same profiles. Our save is also timed in two variants: `DontOptimize: true`
# (standard Huffman tables, as jpgicc writes) and `ColorSpace: 'Ycck'`. Timed on each side:
# the whole process from start to exit (ours: `renderhost -scriv` loading, correcting and
# saving; theirs: the tool reading, transforming and writing), the commands in turn within
# each run. Printed: per command its median time, peak resident memory and output size in
# bytes; the median within a run of our time over each peer's (against jpgicc also for the
# variants); and the load average. Not run by CI.
# An instrumented build (its own Devices folder) runs with a copy of the shipped configuration
# that points there.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/rel -j 3 --target renderhost velumi_properties device_Rasterloom device_Huekeeper
#   bash bench/huekeeper_cmyk.sh [build/rel] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/rel}")
runs=${2:-5}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build the release renderhost first (see the head of this script)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: bash scripts/setup.sh installs time" >&2; exit 1; }
for tool in jpgicc convert vips; do
  command -v $tool >/dev/null || { echo "$tool is missing: bash scripts/setup.sh installs it" >&2; exit 1; }
done
rgb=/usr/share/color/icc/sRGB.icc
cmyk=/usr/share/color/icc/ghostscript/default_cmyk.icc
[ -f "$rgb" ] && [ -f "$cmyk" ] || { echo "the profiles are missing: bash scripts/setup.sh installs them" >&2; exit 1; }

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

# A photograph-like picture: smooth gradients under fine noise.
convert -size 6000x4000 gradient:'#2060c0-#f0c040' \( -size 6000x4000 xc:gray50 +noise Gaussian \) \
  -compose blend -define compose:args=25 -composite -quality 85 "$work/in.jpg"

# The profiles by their names in the color: mount (/usr/share/color/icc). The save's default
# optimises the Huffman tables, which keeps every coefficient of the picture until the end;
# jpgicc writes standard tables row by row, as DontOptimize does.
for name in ours ours-plain ours-ycck; do
  extra=
  [ $name = ours-plain ] && extra=", DontOptimize: true"
  [ $name = ours-ycck ] && extra=", ColorSpace: 'Ycck'"
  cat >"$work/$name.dct" <<DCT
var m = new Media();
m.load({name: 'in.jpg'});
m.colorCorrect({SourceProfile: 'sRGB.icc', DestProfile: 'ghostscript/default_cmyk.icc'});
m.save({name: '$name.jpg', type: 'jpeg', Quality: 85$extra});
DCT
done

PYTHONPATH=$root/bench PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - "$work" "$renderhost" "$runs" "$rgb" "$cmyk" "${options[@]}" <<'PY'
import os, statistics, sys

import whole_process

work, renderhost, runs, rgb, cmyk, options = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6:]
source = os.path.join(work, "in.jpg")
tools = {
    "ours": [renderhost, "-scriv"] + options + ["-wd", work, os.path.join(work, "ours.dct")],
    "ours-plain": [renderhost, "-scriv"] + options + ["-wd", work, os.path.join(work, "ours-plain.dct")],
    "ours-ycck": [renderhost, "-scriv"] + options + ["-wd", work, os.path.join(work, "ours-ycck.dct")],
    "jpgicc": ["jpgicc", "-c", "2", "-q", "85", "-i", rgb, "-o", cmyk, source, os.path.join(work, "jpgicc.jpg")],
    "imagemagick": ["convert", source, "-profile", rgb, "-profile", cmyk, "-quality", "85",
                    os.path.join(work, "im.jpg")],
    "vips": ["vips", "icc_transform", source, os.path.join(work, "vips.jpg") + "[Q=85]", cmyk, "--input-profile", rgb,
             "--intent", "perceptual"],
}

outputs = {"ours": "ours.jpg", "ours-plain": "ours-plain.jpg", "ours-ycck": "ours-ycck.jpg", "jpgicc": "jpgicc.jpg",
           "imagemagick": "im.jpg", "vips": "vips.jpg"}
times, peak = whole_process.rounds(tools, runs, work)
median = {name: statistics.median(values) for name, values in times.items()}
print("6000x4000 JPEG to CMYK at quality 85: %s" % " ".join(
    "%s %.2f s %d MiB %d bytes" % (n, median[n], peak[n], os.path.getsize(os.path.join(work, outputs[n]))) for n in tools))


def ratio(ours, theirs):
    return whole_process.paired_ratio(times, ours, theirs)


print("  ours / jpgicc = %.2f, with jpgicc's standard Huffman tables (DontOptimize) %.2f, as YCCK %.2f (target <= 1.25); "
      "ours / ImageMagick = %.2f (target <= 1.0); ours / vips = %.2f (target <= 0.8), peak %.2f of vips's (target "
      "<= 1.5); load average %.2f" % (
          ratio("ours", "jpgicc"), ratio("ours-plain", "jpgicc"), ratio("ours-ycck", "jpgicc"),
          ratio("ours", "imagemagick"), ratio("ours", "vips"), peak["ours"] / peak["vips"], os.getloadavg()[0]))
PY
