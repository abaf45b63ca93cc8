#!/usr/bin/env bash
# Pipe methods with huge text arguments, whole process: renderhost -scriv runs a script
# that calls one Media method with a text of 1, 4 and 16 million characters, and prints
# the processor time and peak memory per million characters (a flat column is linear cost).
# The script's own cost (building the text) is in the "none" row of each size.
#   scale   m.scale(xs: s)        argument text, parse, validation, the error report
#   quotes  m.scale(xs: s)        the same with s made of quotes and backslashes
#   load    m.load(name: s)       also the path handling of the name
#   bash bench/pipe_args.sh [BUILD-FOLDER (default build/release)] [SIZES (default "1 4 16")]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
sizes=${2:-1 4 16}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: build it first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data

# The statement that uses s, per case.
call() {
  case $1 in
  none) echo 's.length;' ;;
  scale | quotes) echo 'm.scale(xs: s);' ;;
  load) echo 'm.load(name: s);' ;;
  esac
}

# The text of n million characters, per case.
text() {
  case $1 in
  quotes) echo "\"a\\\"\\\\'\".repeat($2 * 1024 * 1024 / 4)" ;;
  *) echo "\"a\".repeat($2 * 1024 * 1024)" ;;
  esac
}

printf '%-7s %5s %9s %9s %10s %10s\n' case Mchar cpu-s s/Mchar peak-MB MB/Mchar
for size in $sizes; do
  for name in none scale quotes load; do
    script=$work/$name-$size.dct
    printf 'var s = %s;\nvar m = new Media();\n%s\n' "$(text "$name" "$size")" "$(call "$name")" >"$script"
    # The method fails on purpose (no such file, no number); only the cost is read. The
    # best of three runs, in processor seconds (user and system), as the machine is shared.
    best=
    for _ in 1 2 3; do
      /usr/bin/time -f '%U %S %M' -o "$work/time" "$renderhost" -scriv "$script" "$work/log.txt" >/dev/null 2>&1 || true
      best+="$(tail -n 1 "$work/time");"
    done
    python3 -c 'import sys
n = float(sys.argv[2])
runs = [[float(x) for x in r.split()] for r in sys.argv[3].split(";") if r]
s = min(u + y for u, y, _ in runs)
k = min(m for _, _, m in runs) / 1024
print("%-7s %5d %9.2f %9.3f %10.0f %10.1f" % (sys.argv[1], n, s, s / n, k, k / n))' "$name" "$size" "$best"
  done
done
