#!/usr/bin/env bash
# Runs a Ductus script with renderhost on the shipped default configuration, from a fresh
# clone: installs what is missing, builds a release build (build/release, through ccache)
# when it is missing or stale, makes the example input pictures and runs the script with
# its working folder set to a results folder, which it names at the end. Each step says
# what it does; steps with nothing to do are skipped, so a second run starts at once.
#
#   bash scripts/run.sh examples/thumbnail.dct [results-folder]
#
# VELUMI_JOBS sets the build's parallel jobs (default: the number of processors).
# VELUMI_CHECK_PACKAGES=1 checks the packages even when they were checked before.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ $# -lt 1 ]; then
  echo "usage: bash scripts/run.sh SCRIPT.dct [RESULTS-FOLDER]" >&2
  echo "(starting the server without a script comes with the server)" >&2
  exit 1
fi
script=$(realpath "$1")
if [ ! -f "$script" ]; then
  echo "run: no script $1" >&2
  exit 1
fi
name=$(basename "$script" .dct)
results=$(realpath -m "${2:-$root/results/$name}")
build=$root/build/release
say() { echo "run: $*"; }

# Packages: checked once, then again only when the setup script changes.
stamp=$root/build/.packages-checked
if [ "${VELUMI_CHECK_PACKAGES:-0}" != 1 ] && [ -f "$stamp" ] && [ "$stamp" -nt "$root/scripts/setup.sh" ]; then
  say "packages: checked before, skipped (VELUMI_CHECK_PACKAGES=1 checks again)"
else
  say "checking packages (scripts/setup.sh)"
  bash "$root/scripts/setup.sh"
  mkdir -p "$root/build"
  touch "$stamp"
fi

export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
if [ ! -f "$build/build.ninja" ]; then
  say "configuring $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELUMI_BUILD_TESTS=OFF -DVELUMI_BUILD_BENCH=OFF >/dev/null
fi

# Ninja's "[done/total]" lines of compiling and linking become one progress line
# (rewritten in place on a terminal, every tenth of the way otherwise); the full log stays
# in build.log. Ninja's own checks (globs, the shipped configuration) are not progress.
show_progress() {
  local line done total shown=-1 tty=0 built=0
  [ -t 1 ] && tty=1
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$build/build.log"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (Building|Linking) ]] || continue
    done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]} built=$((built + 1))
    if [ "$tty" = 1 ]; then
      printf '\rrun: building %d/%d' "$done" "$total"
    elif [ $((done * 10 / total)) -ne "$shown" ]; then
      shown=$((done * 10 / total))
      say "building $done/$total"
    fi
  done
  if [ "$built" -eq 0 ]; then
    say "build: up to date"
  else
    [ "$tty" = 1 ] && printf '\n'
    say "build: done ($built steps)"
  fi
  return 0
}

say "build: checking $build (a first build takes minutes; log in $build/build.log)"
: >"$build/build.log"
set +e
cmake --build "$build" --target renderhost velumi_properties device_Rasterloom device_Wbmp device_Sgi device_Gif -j "${VELUMI_JOBS:-$(nproc)}" 2>&1 | show_progress
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  tail -n 40 "$build/build.log" >&2
  say "the build failed (exit code $status); the whole log is $build/build.log" >&2
  exit "$status"
fi

say "making the input pictures in $results"
mkdir -p "$results"
bash "$root/examples/make-inputs.sh" "$results"

say "running $build/bin/renderhost -scriv -wd $results $script"
cd "$results"
set +e
"$build/bin/renderhost" -scriv -wd "$results" "$script" | tee "$results/output.txt"
status=${PIPESTATUS[0]} # the runner's exit code, not tee's
set -e
say "results in $results (exit code $status)"
exit "$status"
