#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each, side by side, for
# the given number of seconds (30 by default) from its seed corpus in fuzz/corpus/. New inputs
# go to a scratch copy; a crash leaves its input in build-fuzz/findings/ and fails the run.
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
# The targets' own files and the growing corpora live here, and go at the end.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
targets=(request_line settings exif raw_blob capture_token)
pids=()
for t in "${targets[@]}"; do
  work="$scratch/corpus-$t"
  mkdir "$work"
  cp fuzz/corpus/"$t"/* "$work"/
  build-fuzz/fuzz/fuzz_"$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -artifact_prefix=build-fuzz/findings/"$t"- "$work" \
    >build-fuzz/fuzz_"$t".log 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: $(grep -E '^Done [0-9]+ runs' build-fuzz/fuzz_"$t".log | tail -1)"
  else
    status=1
    echo "fuzz_$t FAILED:"
    tail -40 build-fuzz/fuzz_"$t".log
  fi
done
exit $status
