#!/usr/bin/env bash
# The README's main command, from a fresh clone: installs what is missing, builds a
# release build (build/release, through ccache) when it is missing or stale, then
#
#   bash scripts/run.sh [--keep]
#       starts the request server on the shipped default configuration (127.0.0.1, port
#       9877 or the next free one, as many workers as the shipped priority list gives
#       this machine), sends it the example request URLs with rhclient, shows the
#       results and stops it (--keep leaves it running until Ctrl-C);
#   bash scripts/run.sh examples/thumbnail.dct [results-folder]
#       runs a Ductus script with the command-line runner, its working folder a results
#       folder it names at the end.
#
# Each step says what it does; steps with nothing to do are skipped, so a second run
# starts at once.
# VELUMI_BUILD names another build folder to use; one that is not configured yet is
# configured as build/release is, with VELUMI_CMAKE_ARGS added (the test command builds a
# sanitized one of its own this way). VELUMI_JOBS sets the build's parallel jobs (default:
# the number of processors). VELUMI_CHECK_PACKAGES=1 checks the packages even when they
# were checked before, =0 never.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=server
keep=0
case "${1:-}" in
"") ;;
--keep) keep=1 ;;
-h | --help)
  # The comment at the top of this file, up to its first command.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"
  exit 0
  ;;
-*)
  echo "usage: bash scripts/run.sh [--keep] | SCRIPT.dct [RESULTS-FOLDER]" >&2
  exit 2
  ;;
*) mode=script ;;
esac
if [ "$mode" = script ]; then
  script=$(realpath "$1")
  if [ ! -f "$script" ]; then
    echo "run: no script $1" >&2
    exit 1
  fi
  name=$(basename "$script" .dct)
  results=$(realpath -m "${2:-$root/results/$name}")
else
  results=$root/results/server
fi
build=$(realpath -m "${VELUMI_BUILD:-$root/build/release}")
say() { echo "run: $*"; }

# Packages: checked once, then again only when the setup script changes.
stamp=$root/build/.packages-checked
if [ "${VELUMI_CHECK_PACKAGES:-}" = 0 ]; then
  say "packages: not checked (VELUMI_CHECK_PACKAGES=0)"
elif [ "${VELUMI_CHECK_PACKAGES:-}" != 1 ] && [ -f "$stamp" ] && [ "$stamp" -nt "$root/scripts/setup.sh" ]; then
  say "packages: checked before, skipped (VELUMI_CHECK_PACKAGES=1 checks again)"
else
  say "checking packages (scripts/setup.sh run: what building and running need)"
  bash "$root/scripts/setup.sh" run
  mkdir -p "$root/build"
  touch "$stamp"
fi

export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
if [ ! -f "$build/build.ninja" ]; then
  read -r -a extra <<<"${VELUMI_CMAKE_ARGS:-}"
  say "configuring $build${extra[*]:+ (${extra[*]})}"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELUMI_BUILD_TESTS=OFF -DVELUMI_BUILD_BENCH=OFF "${extra[@]}" >/dev/null
fi

# Ninja's "[done/total]" lines become one progress line (rewritten in place on a terminal,
# every tenth of the way otherwise) that ends on the last count ninja gave; the full log
# stays in build.log. Ninja's own checks (globs, a new configuration) are not progress.
show_progress() {
  local line step steps what done=0 total=0 shown=-1 tty=0 built=0
  [ -t 1 ] && tty=1
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$build/build.log"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*) ]] || continue
    # Taken before the next test: a failed =~ empties BASH_REMATCH, which set -u then refuses.
    step=${BASH_REMATCH[1]} steps=${BASH_REMATCH[2]} what=${BASH_REMATCH[3]}
    [[ $what =~ ^Re-(checking\ globbed|running\ CMake) ]] && continue
    done=$step total=$steps built=$((built + 1))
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
    say "build: done ($done/$total steps)"
  fi
  return 0
}

say "build: checking $build (a first build takes minutes; log in $build/build.log)"
: >"$build/build.log"
set +e
# The whole product: every program, device and script extension of the installation tree
# (a build configured here has no tests or benchmarks, so its default target is just that).
cmake --build "$build" -j "${VELUMI_JOBS:-$(nproc)}" 2>&1 | show_progress
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  tail -n 40 "$build/build.log" >&2
  say "the build failed (exit code $status); the whole log is $build/build.log" >&2
  exit "$status"
fi

if [ "$mode" = server ]; then
  exec bash "$root/scripts/serve-examples.sh" "$build" "$results" "$keep"
fi

say "making the input pictures in $results"
mkdir -p "$results"
bash "$root/examples/make-inputs.sh" "$results"

# An instrumented build keeps its own devices (a sanitizer runtime must come first): the
# shipped configuration beside the shipped one, with that folder.
options=()
if [ -d "$build/Devices" ]; then
  props=$(dirname "$build")/Properties-run-$$
  trap 'rm -rf "$props"' EXIT
  mkdir -p "$props"
  cp "$(dirname "$build")"/Properties/*.properties "$props"/
  printf '\nExternalDevicePath=%s\n' "$build/Devices" >>"$props/local.properties"
  options=(-propdir "$props")
fi

say "running $build/bin/renderhost -scriv ${options[*]} -wd $results $script"
cd "$results"
set +e
"$build/bin/renderhost" -scriv "${options[@]}" -wd "$results" "$script" | tee "$results/output.txt"
status=${PIPESTATUS[0]} # the runner's exit code, not tee's
set -e
say "results in $results (exit code $status)"
exit "$status"
