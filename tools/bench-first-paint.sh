#!/bin/sh
# Start of the program to the first paint of its main page, under a virtual X display.
# Usage: tools/bench-first-paint.sh [build dir] [extra benchmark flags...]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
cmake --build "$build" --target shell_bench
exec xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/shell/shell_bench" "$@"
