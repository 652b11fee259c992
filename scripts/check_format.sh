#!/usr/bin/env bash
# Fails when a C++ file of the tree is off the house format (.clang-format at the root). Generated
# files (first line "// Generated ...") are their generator's to shape, and are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
cf=$(command -v clang-format || command -v clang-format-14) || { echo "clang-format not found" >&2; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
else
  mapfile -d '' files < <(find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0)
fi
mapfile -d '' files < <(for f in "${files[@]}"; do
  head -n 1 "$f" | grep -q '^// Generated' || printf '%s\0' "$f"
done)
off=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 40 "$cf" --dry-run -Werror 2>&1 \
  | grep -oE '^[^:]+:[0-9]+:[0-9]+: error' | cut -d: -f1 | sort -u || true)
if [ -n "$off" ]; then
  echo "Off the house format (run clang-format -i on them):"
  echo "$off"
  exit 1
fi
echo "${#files[@]} C++ files on the house format"
