#!/usr/bin/env bash
# Runs the front end's tests (Vitest) in ui/ with the project's Node.js; the output ends with
# Vitest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/node-env.sh"
zentho_check_node
cd "$root/ui"
if [ ! -d node_modules ]; then
  echo "ui/node_modules is missing: run tools/setup.sh (npm ci in ui/) first" >&2
  exit 1
fi
NO_COLOR=1 FORCE_COLOR=0 npm test --silent
