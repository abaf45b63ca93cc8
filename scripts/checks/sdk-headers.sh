#!/usr/bin/env bash
# Every plug-in interface header must stand alone as C11 and as C++20: plug-ins in
# either language include them one by one. Usage: sdk-headers.sh [source-root]
set -euo pipefail

root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
cc=${CC:-gcc}
cxx=${CXX:-g++}
warnings=(-Wall -Wextra -Werror)
failed=0
checked=0

# The engine's export header and its records are read by C hosts as well.
for header in "$root"/sdk/*.h "$root"/pixmill/Exports.h "$root"/pixmill/EmbeddingRecords.h; do
  name=${header#"$root"/}
  # Included from a one-line unit, as a plug-in would, so "#pragma once" is not the main file.
  unit="#include \"$name\""
  if ! echo "$unit" | "$cc" -x c -std=c11 -fsyntax-only "${warnings[@]}" -I"$root" -; then
    echo "sdk-headers: $name does not compile as C" >&2
    failed=1
  fi
  if ! echo "$unit" | "$cxx" -x c++ -std=c++20 -fsyntax-only "${warnings[@]}" -I"$root" -; then
    echo "sdk-headers: $name does not compile as C++" >&2
    failed=1
  fi
  checked=$((checked + 1))
done

if [ "$checked" -eq 0 ]; then
  echo "sdk-headers: no headers under $root/sdk" >&2
  exit 1
fi
[ "$failed" -eq 0 ] && echo "sdk-headers: $checked headers compile as C and as C++"
exit "$failed"
