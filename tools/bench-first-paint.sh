#!/bin/sh
# Start to first paint and memory of the program against a bare WebKitGTK window, started
# alternately under a virtual X display; prints the medians and their ratios.
# Usage: tools/bench-first-paint.sh [build dir] [--rounds N]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
cmake --build "$build" --target shell_bench
exec xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/shell/shell_bench" "$@"
