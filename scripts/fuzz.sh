#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for the given number
# of seconds (30 by default) from its seed corpus in fuzz/corpus/<name>/, several side by side
# (half the cores, 8 at most). New inputs go to a scratch copy; a crash leaves its input in
# build-fuzz/findings/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-30}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DZELVIO_TESTS=OFF -DZELVIO_FUZZ=ON >/dev/null
cmake --build build-fuzz --target zelvio_fuzzers -j "$(nproc)"
mkdir -p build-fuzz/findings
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The targets' own files and the growing corpora live here, and go at the end: in memory where
# the system offers it, as the readers of files write one for every input.
scratch=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
# Each seed folder names a target: fuzz/corpus/NAME is run by fuzz_NAME.
targets=()
for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
slots=$(( $(nproc) / 2 ))
(( slots < 1 )) && slots=1
(( slots > 8 )) && slots=8

run_one() {
  local t=$1 work="$scratch/corpus-$1"
  mkdir "$work"
  cp fuzz/corpus/"$t"/* "$work"/
  build-fuzz/fuzz/fuzz_"$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -artifact_prefix=build-fuzz/findings/"$t"- "$work" \
    >build-fuzz/fuzz_"$t".log 2>&1
}

declare -A pid_of
for t in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= slots )); do wait -n || true; done
  run_one "$t" &
  pid_of[$t]=$!
done
status=0
for t in "${targets[@]}"; do
  if wait "${pid_of[$t]}"; then
    echo "fuzz_$t: $(grep -E '^Done [0-9]+ runs' build-fuzz/fuzz_"$t".log | tail -1)"
  else
    status=1
    echo "fuzz_$t FAILED:"
    tail -40 build-fuzz/fuzz_"$t".log
  fi
done
exit $status
