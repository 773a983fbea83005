#!/usr/bin/env bash
# Runs the front end's tests (Vitest) in ui/; the output ends with Vitest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/ui"
if [ ! -d node_modules ]; then
  echo "ui/node_modules is missing: run tools/setup.sh (npm ci in ui/) first" >&2
  exit 1
fi
NO_COLOR=1 FORCE_COLOR=0 npm test --silent
