#!/usr/bin/env bash
# What a runner script's office read costs: a whole runner process that reads the words of
# a small .odt through Gleaner, on this build against another (the build before the clean
# office profile, for instance), each on a data root of its own. The runs alternate in
# pairs, in turns first, after one run each that is not counted (it makes this build's
# clean profile, as the first read after an installation or an update of LibreOffice
# does). Printed: each pair's times and ratio (this build over the other), then the median
# and range of the ratios and the load average. Not run by CI.
#
#   bash bench/office_profile.sh NEW-BUILD OLD-BUILD [PAIRS (default 8)]
# A build is a folder holding bin/renderhost and, beside it or in ../Devices, Gleaner.pdv.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,11p' "$0" >&2; exit 1; }
pairs=${3:-8}
command -v soffice >/dev/null || { echo "soffice is missing: bash scripts/setup.sh installs it" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Each build's runner and its own properties folder naming its devices.
setup() {
  local name=$1 build
  build=$(realpath "$2")
  local devices
  for devices in "$build/Devices" "$build/../Devices"; do
    [ -f "$devices/Gleaner.pdv" ] && break
  done
  [ -x "$build/bin/renderhost" ] && [ -f "$devices/Gleaner.pdv" ] ||
    { echo "no bin/renderhost or Gleaner.pdv in $build: build renderhost and device_Gleaner" >&2; exit 1; }
  mkdir -p "$work/$name/props" "$work/$name/data" "$work/$name/tmp"
  printf 'ExternalDevicePath=%s\n' "$(realpath "$devices")" >"$work/$name/props/local.properties"
  echo "$build/bin/renderhost" >"$work/$name/runner"
}
setup new "$1"
setup old "$2"

# A small text document: a few words, made by LibreOffice itself (outside the timings). The
# runner's working folder is a scripts folder, which no program may write: the data roots
# and temporary folders lie beside it.
mkdir "$work/run"
printf '{\\rtf1\\ansi a few words to read back}' >"$work/words.rtf"
soffice "-env:UserInstallation=file://$work/lo-setup" --headless --norestore --nolockcheck --convert-to odt \
  --outdir "$work/run" "$work/words.rtf" >/dev/null 2>&1
[ -f "$work/run/words.odt" ] || { echo "LibreOffice did not make the document" >&2; exit 1; }
echo "print('words=[' + new Gleaner('words.odt').getEntireText().replace(/\\s+/g, ' ') + ']\\n');" >"$work/run/read.dct"

# One runner process; prints its wall time in milliseconds.
run() {
  local name=$1 start end out
  start=$(date +%s%N)
  out=$(cd "$work/run" && XDG_DATA_HOME=$work/$name/data TMPDIR=$work/$name/tmp ASAN_OPTIONS=detect_leaks=0 \
    "$(cat "$work/$name/runner")" -scriv -propdir "$work/$name/props" "$work/run/read.dct" 2>&1)
  end=$(date +%s%N)
  case $out in *"words=[a few words to read back"*) ;; *) echo "$name build read: $out" >&2; exit 1 ;; esac
  echo $(((end - start) / 1000000))
}

run new >/dev/null
run old >/dev/null
ratios=()
for ((i = 1; i <= pairs; i++)); do
  if ((i % 2)); then new=$(run new); old=$(run old); else old=$(run old); new=$(run new); fi
  ratio=$(awk -v a="$new" -v b="$old" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  printf 'pair %2d: new %6d ms  old %6d ms  ratio %s\n' "$i" "$new" "$old" "$ratio"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END {
  m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
  printf "ratio new/old: median %.3f, range %.3f-%.3f (goal: at most 1.10)\n", m, r[1], r[NR] }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
