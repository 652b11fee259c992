#!/usr/bin/env bash
# Builds the application in Release and starts it (headless; the page's side of the bridge is
# the Unix socket named by --bridge, ZELVIO_BRIDGE, or $XDG_RUNTIME_DIR/zelvio-bridge.sock).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVIO_TESTS=OFF
cmake --build build-release -j "$(nproc)"
runtime="${XDG_RUNTIME_DIR:-/tmp/zelvio-$(id -u)}"
mkdir -p "$runtime" && chmod 700 "$runtime"
bridge="${ZELVIO_BRIDGE:-$runtime/zelvio-bridge.sock}"
echo "Zelvio: bridge socket $bridge"
exec build-release/zelvio/zelvio --bridge "$bridge" "$@"
