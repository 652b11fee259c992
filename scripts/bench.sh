#!/usr/bin/env bash
# Runs every benchmark of build-bench/bench. --smoke: one short pass each (CI keeps them working).
set -euo pipefail
cd "$(dirname "$0")/.."
extra=()
[ "${1:-}" = "--smoke" ] && extra=(--benchmark_min_time=0.01)
shopt -s nullglob
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "${extra[@]}"
done
