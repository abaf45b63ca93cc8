#!/usr/bin/env bash
# Fails when a C or C++ file of the tree is not formatted as its nearest .clang-format says.
# Fix with: bash scripts/checks/format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/../.."
mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' 2>/dev/null || true)
[ ${#files[@]} -gt 0 ] || { echo "format: no files"; exit 0; }
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
clang-format --dry-run -Werror "${files[@]}"
echo "format: ${#files[@]} files formatted"
