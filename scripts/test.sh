#!/usr/bin/env bash
# Builds the test configuration (with AddressSanitizer and UndefinedBehaviorSanitizer), runs
# every test through CTest, holds what the program sent during the end-to-end tests against the
# command reference, fuzzes the readers of outside bytes briefly, then builds the
# benchmarks in Release and runs each once briefly. CMAKE_BUILD_PARALLEL_LEVEL sets the number of
# build and test jobs (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so that another clone of the same sources reuses the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVIO_SANITIZE=ON -DZELVIO_TESTS=ON
cmake --build build-test -j "$jobs"
# A smaller quarantine of freed memory than the 256 MB default: the tests run dozens of the
# program at once, and the run must fit in the machine's memory.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:quarantine_size_mb=32}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
(cd build-test && ctest --output-on-failure -j "$jobs" --timeout 600)
# What the program sent during the end-to-end tests, against the command reference.
python3 scripts/check_traffic.py build-test/traffic
# The readers of outside bytes under libFuzzer, 20 s each.
bash scripts/fuzz.sh 20
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVIO_TESTS=OFF -DZELVIO_BENCH=ON
cmake --build build-bench -j "$jobs"
bash scripts/bench.sh --smoke
