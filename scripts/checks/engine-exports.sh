#!/usr/bin/env bash
# Fails unless the engine library's defined dynamic functions are exactly those that the
# export header marks, and at most 400 of them. Prints the count.
# Usage: engine-exports.sh <libpixmill.so> <pixmill/Exports.h>
set -euo pipefail
library=$1
header=$2
limit=400

marked=$(sed -n -E 's/^PIXMILL_EXPORT .*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\(.*/\1/p' "$header" | sort -u)
# Symbols the linker defines in every shared object are not ours.
exported=$(nm -D --defined-only "$library" | awk '{ print $NF }' | sed 's/@.*//' |
           grep -v -x -E '_init|_fini|_edata|_end|__bss_start' | sort -u || true)

status=0
extra=$(comm -13 <(printf '%s\n' "$marked" | sed '/^$/d') <(printf '%s\n' "$exported" | sed '/^$/d'))
missing=$(comm -23 <(printf '%s\n' "$marked" | sed '/^$/d') <(printf '%s\n' "$exported" | sed '/^$/d'))
if [ -n "$extra" ]; then
  echo "exported but not marked in $header:" >&2
  printf '  %s\n' $extra >&2
  status=1
fi
if [ -n "$missing" ]; then
  echo "marked in $header but not exported:" >&2
  printf '  %s\n' $missing >&2
  status=1
fi
count=$(printf '%s\n' "$exported" | sed '/^$/d' | wc -l)
echo "engine exports: $count function(s)"
if [ "$count" -gt "$limit" ]; then
  echo "more than $limit exports" >&2
  status=1
fi
exit "$status"
