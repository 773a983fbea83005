#!/usr/bin/env bash
# Runs the front end's tests in ui/: Vitest, then the page tests in Debian's Chromium against
# the built pages (ui/page-tests, node's test runner). The output ends with their summaries.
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
if [ ! -x /usr/bin/chromium ]; then
  echo "chromium is missing: run tools/setup.sh (apt package chromium) first" >&2
  exit 1
fi
# Chromium keeps its profile and crash database below HOME and the XDG folders: the page tests
# give it a private set, removed afterwards, so a run leaves nothing in the user's home.
private=$(mktemp -d "${TMPDIR:-/tmp}/zentho-page-tests-XXXXXX")
trap 'rm -rf "$private"' EXIT
mkdir -p -m 700 "$private/config" "$private/cache" "$private/data" "$private/run" "$private/tmp"
# One file at a time: each builds the pages, and two Vite builds of one project refuse each other.
XDG_CONFIG_HOME="$private/config" XDG_CACHE_HOME="$private/cache" XDG_DATA_HOME="$private/data" \
XDG_RUNTIME_DIR="$private/run" TMPDIR="$private/tmp" \
BUILD_DIR=${BUILD_DIR:-$root/build} NO_COLOR=1 node --test --test-concurrency=1 --test-reporter=spec 'page-tests/*.test.mjs'
