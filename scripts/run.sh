#!/usr/bin/env bash
# Builds the application in Release and starts it. Headless, the page's side of the bridge is
# the Unix socket named by --bridge or ZELVIO_BRIDGE, else $XDG_RUNTIME_DIR/zelvio-bridge.sock
# (without XDG_RUNTIME_DIR, ${TMPDIR:-/tmp}/zelvio-<uid>/zelvio-bridge.sock); the program prints
# the one it listens on. CMAKE_BUILD_PARALLEL_LEVEL sets the build jobs (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVIO_TESTS=OFF
cmake --build build-release -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
exec build-release/zelvio/zelvio "$@"
