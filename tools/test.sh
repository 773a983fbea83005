#!/usr/bin/env bash
# Builds the program, every test and benchmark, and runs every test: the front end's (Vitest),
# then unit, integration and, under a virtual display, gui tests (CTest). Arguments go to CMake
# (see tools/build.sh); $JOBS limits the parallel jobs of the build and of CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
"$root/tools/build.sh" "$@"
# tools/build.sh builds the program and its tools; the tests and benchmarks are built here.
cmake --build "$build" -j"$jobs" --target test_programs
"$root/tools/ui-test.sh"
cd "$build"
if command -v xvfb-run >/dev/null 2>&1; then
  xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure -j"$jobs" --timeout 600
else
  ctest --output-on-failure -j"$jobs" --timeout 600 -LE gui
fi
real=$(sed -n 's/^ZENTHO_REAL_FIXTURES_PATH:INTERNAL=//p' CMakeCache.txt)
if [ -n "$real" ] && [ ! -d "$real" ]; then
  echo "note: the real record files are not at $real, so the tests that read them were skipped;" \
       "set the CMake cache variable ZENTHO_REAL_FIXTURES_DIR (tools/test.sh -DZENTHO_REAL_FIXTURES_DIR=...) to run them"
fi
