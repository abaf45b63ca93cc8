#!/usr/bin/env bash
# Every row of the peer table in one run (bench/peers.py): whole processes in turns, round
# after round, each row's median ratio ours / peer (below 1 is faster) with its range and the
# peak memory of both sides, and the load average at the start and the end (the machine may
# be shared: say it with the figures).
#   runner start (empty script)           python3 -c pass
#   sRGB -> CMYK 24 MP JPEG, Q85          jpgicc -c 2 -q 85, vips icc_transform
#   EPS page / 20-page PDF at 150 dpi     gs with the arguments the read gives it
#   PDF of 20 JPEG pages                  img2pdf
#   100 small files / 200 MB, http mount  curl (nginx on loopback)
#   text of a 300-page PDF                pdftotext
#   PNG 24 MP load + save, 8/16-bit photo vips copy / colourspace srgb, saved as ours (level 6, all filters)
#   trivial request round trip            a Python echo through one relay (client, relay, worker)
# Needs a Release build (the devices of a Release build go to the installation's Devices):
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build/release -j 2
#   bash bench/peers.sh [BUILD-FOLDER (default build/release)] [RUNS (default 5)] [ROW]
# ROW times only the rows whose title holds that text ("200 MB").
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
runs=${2:-5}
export VELUMI_PEERS_ROWS=${3:-}
install=$(dirname "$build")
for program in renderhost rhclient; do
  [ -x "$build/bin/$program" ] || { echo "no $build/bin/$program: build it first (see the head of this script)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: bash scripts/setup.sh installs time" >&2; exit 1; }
for tool in jpgicc vips gs img2pdf curl pdftotext convert /usr/sbin/nginx; do
  command -v $tool >/dev/null || { echo "$tool is missing: bash scripts/setup.sh installs it" >&2; exit 1; }
done
devices=$build/Devices
[ -d "$devices" ] || devices=$install/Devices

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-peers-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data TMPDIR=$work/tmp
mkdir -p "$work/tmp" "$work/props"
for file in "$install"/Properties/*.properties; do
  sed -e "s#=\.\./#=$install/#" "$file" >"$work/props/$(basename "$file")"
done
printf '\nExternalDevicePath=%s\nLogLevel=error\nMediaPath=%s/media\n' "$devices" "$work" >>"$work/props/local.properties"

echo "machine: $(uptime)"
PYTHONPATH=$root/bench PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$root/bench/peers.py" "$work" "$build" "$runs" \
  -propdir "$work/props"
echo "machine: $(uptime)"
