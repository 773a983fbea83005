#!/usr/bin/env bash
# Configures and builds the program and its tools into build/ (or $BUILD_DIR) with $JOBS parallel
# jobs (default: every core); tools/test.sh builds the tests and benchmarks too. Extra arguments
# go to CMake, e.g. -DZENTHO_REAL_FIXTURES_DIR=/path/to/files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@"
cmake --build "$build" -j"${JOBS:-$(nproc)}"
