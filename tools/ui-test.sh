#!/usr/bin/env bash
# Runs the front end's tests in ui/: Vitest, then the page tests in Debian's Chromium against
# the built pages (ui/page-tests, node's test runner). The output ends with their summaries.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/ui"
if [ ! -d node_modules ]; then
  echo "ui/node_modules is missing: run tools/setup.sh (npm ci in ui/) first" >&2
  exit 1
fi
NO_COLOR=1 FORCE_COLOR=0 npm test --silent
if [ ! -x /usr/bin/chromium ]; then
  echo "chromium is missing: run tools/setup.sh (apt package chromium) first" >&2
  exit 1
fi
# One file at a time: each builds the pages with vite, which refuses a second build at once.
BUILD_DIR=${BUILD_DIR:-$root/build} NO_COLOR=1 node --test --test-concurrency=1 --test-reporter=spec page-tests/
