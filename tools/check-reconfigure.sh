#!/usr/bin/env bash
# Configures a scratch build folder twice and fails when the second configure changes any build
# command: such a change makes the next build recompile those steps for nothing (as the first
# tools/test.sh after tools/build.sh, which configures again, would). Arguments go to CMake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zentho-reconfigure-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cmake -S "$root" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >"$scratch/first.log" 2>&1 ||
  { cat "$scratch/first.log"; exit 1; }
ninja -C "$scratch/build" -t commands >"$scratch/first.txt"
cp "$scratch/build/compile_commands.json" "$scratch/first.json"
cmake "$scratch/build" >"$scratch/second.log" 2>&1 || { cat "$scratch/second.log"; exit 1; }
ninja -C "$scratch/build" -t commands >"$scratch/second.txt"
status=0
diff -u "$scratch/first.txt" "$scratch/second.txt" | head -40 || status=1
diff -u "$scratch/first.json" "$scratch/build/compile_commands.json" | head -40 || status=1
if [ "$status" -ne 0 ]; then
  echo "configuring the build folder again changed build commands (see above)" >&2
  exit 1
fi
echo "configuring again keeps all $(wc -l <"$scratch/first.txt") build commands"
