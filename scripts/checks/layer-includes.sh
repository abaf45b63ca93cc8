#!/usr/bin/env bash
# Fails when a file includes a header of a layer above its own.
# Order: sdk < foundation < media < imageops < platform stand-ins < script < server.
# sdk/ and pixmill/Exports.h may be included by everyone; a platform stand-in sits just
# below the layer that uses it (jse is used by script) and sees only sdk/ and itself.
# Usage: layer-includes.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

# The rank of the layer a path (of a file, or named in an include) belongs to; empty for
# paths outside the layers (the standard library, bench/, fuzz/ ...).
rank() {
  case $1 in
    sdk/*|pixmill/Exports.h) echo 0 ;;
    pixmill/foundation/*) echo 10 ;;
    pixmill/media/*) echo 20 ;;
    pixmill/imageops/*) echo 30 ;;
    platform/*) echo 35 ;;
    pixmill/script/*) echo 40 ;;
    pixmill/server/*) echo 50 ;;
    *) echo "" ;;
  esac
}

# A platform stand-in is a library of its own: it sees sdk/ and its own folder only.
allowed() {
  local file=$1 header=$2
  local from to
  from=$(rank "$file")
  to=$(rank "$header")
  [ -z "$to" ] && return 0
  if [[ $file == platform/* ]]; then
    local own=${file#platform/}
    own=platform/${own%%/*}/
    [[ $header == sdk/* || $header == "$own"* ]]
    return
  fi
  if [[ $header == platform/* ]]; then
    [ "$from" -gt "$to" ]
    return
  fi
  [ "$to" -le "$from" ]
}

status=0
while IFS= read -r file; do
  from=$(rank "$file")
  [ -z "$from" ] && continue
  while IFS=: read -r line text; do
    header=$(sed -E 's@^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">].*@\1@' <<<"$text")
    if ! allowed "$file" "$header"; then
      echo "$file:$line: includes $header, which is in a higher layer" >&2
      status=1
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<](sdk|pixmill|platform)/' "$file" || true)
done < <(find sdk pixmill platform -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' \) | sort)

if [ "$status" -eq 0 ]; then
  echo "layer includes: every include points down or sideways"
fi
exit "$status"
