#!/usr/bin/env bash
# Builds and runs every test: the front end's (Vitest), then unit, integration and, under a
# virtual display, gui tests (CTest). Arguments go to CMake (see tools/build.sh); $JOBS limits
# the parallel jobs of the build and of CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
"$root/tools/build.sh" "$@"
"$root/tools/ui-test.sh"
cd "$build"
if command -v xvfb-run >/dev/null 2>&1; then
  xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure -j"$jobs" --timeout 600
else
  ctest --output-on-failure -j"$jobs" --timeout 600 -LE gui
fi
