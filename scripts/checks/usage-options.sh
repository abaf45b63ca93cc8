#!/usr/bin/env bash
# The options each program's usage prints are the README's: every option of a usage is
# named in the README, and every switch the README gives one of these programs is in its
# usage. Usage: usage-options.sh RENDERHOST RHCLIENT [source-root]
set -euo pipefail

renderhost=$1
rhclient=$2
root=$(cd "${3:-$(dirname "$0")/../..}" && pwd)
readme="$root/README.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# The help of each program, run with a data root of its own so nothing is written elsewhere.
help() { XDG_DATA_HOME="$work/data" TMPDIR="$work" "$@" --help; }
help "$renderhost" >"$work/renderhost"
help "$rhclient" >"$work/rhclient"
help "$renderhost" -scriv >"$work/scriv"

# Options of a usage: words that start with one '-' and a letter, or "--help".
options() { grep -oE '(^|[][ |,(])-(-help|[A-Za-z][A-Za-z]*)' "$1" | sed -E 's/^[][ |,(]//' | sort -u; }

for program in renderhost rhclient scriv; do
  while read -r option; do
    if ! grep -qE -- "(^|[^A-Za-z0-9-])${option}([^A-Za-z0-9-]|$)" "$readme"; then
      echo "usage-options: $program's usage has $option, which the README never names" >&2
      failed=1
    fi
  done < <(options "$work/$program")
done

# The README's own "renderhost -X", "renderhost -scriv -X" and "rhclient ... -X" mentions.
check_readme() {
  local program=$1 pattern=$2
  while read -r option; do
    if ! options "$work/$program" | grep -qx -- "$option"; then
      echo "usage-options: the README gives $program $option, which its usage does not list" >&2
      failed=1
    fi
  done < <(grep -oE -- "$pattern" "$readme" | grep -oE -- '-[A-Za-z]+$' | sort -u)
}
check_readme renderhost 'renderhost -[A-Za-z]+'
check_readme scriv 'renderhost -scriv -[A-Za-z]+'
check_readme rhclient 'rhclient( \[?-[A-Za-z]+)+'
exit $failed
