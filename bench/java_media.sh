#!/usr/bin/env bash
# Media.getMediaData(int[]) of a 6000 x 4000 RGB image against BufferedImage.getRGB of the
# same pixels in the same JVM (the image read by ImageIO), medians of several rounds; the
# pixels must be equal. The JVM runs with the signal-chaining library preloaded, as the
# engine needs (see docs/design.md, "Java IDE").
# Usage: bench/java_media.sh [build folder] [rounds]  (a Release build of pixmill,
# device_Rasterloom and velumi_system_scripts)
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
rounds=${2:-9}
root=$(cd "$(dirname "$0")/.." && pwd)
java_home=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
# A release build installs its devices beside the build folders, an instrumented one in it.
devices=$(dirname "$build")/Devices
[ -d "$build/Devices" ] && devices=$build/Devices
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/props" "$work/data/velumi/Media" "$work/tmp" "$work/classes"
printf 'SysPath=%s\nExternalDevicePath=%s\n' "$root/build/Sys" "$devices" > "$work/props/local.properties"
convert -seed 7 -size 6000x4000 plasma:fractal -depth 8 "PNG24:$work/data/velumi/Media/big.png"
"$java_home/bin/javac" -cp "$build/tests/java-classes" -d "$work/classes" "$root/bench/JavaMedia.java"
XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp" LD_PRELOAD="$java_home/lib/libjsig.so" \
  "$java_home/bin/java" -Xmx2g -Djava.awt.headless=true -cp "$work/classes:$build/tests/java-classes" \
  JavaMedia "$build/bin/libpixmill.so" "$work/props" "$work/data/velumi/Media/big.png" big.png "$rounds" \
  2> "$work/java.err" || { tail -40 "$work/java.err"; exit 1; }
