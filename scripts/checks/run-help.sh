#!/usr/bin/env bash
# `scripts/run.sh --help` prints the comment at the top of the script and nothing else, and
# names every VELUMI_ setting the script reads from its environment.
# Usage: run-help.sh [source-root]
set -euo pipefail

root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
script="$root/scripts/run.sh"
help=$(bash "$script" --help)
failed=0

while IFS= read -r line; do
  if ! grep -qxF -- "# $line" "$script" && ! { [ -z "$line" ] && grep -qx '#' "$script"; }; then
    echo "run-help: the help prints \"$line\", which is no comment line of run.sh" >&2
    failed=1
  fi
done <<<"$help"

while read -r setting; do
  if ! grep -qw -- "$setting" <<<"$help"; then
    echo "run-help: run.sh reads $setting, which its help never names" >&2
    failed=1
  fi
done < <(grep -oE '\$\{VELUMI_[A-Z_]+' "$script" | sed 's/^\${//' | sort -u)

exit $failed
