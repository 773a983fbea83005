#!/usr/bin/env bash
# npm of the project's pinned Node.js (see tools/node-env.sh), e.g. `tools/npm.sh install x`
# in ui/. The build runs the front end's build through it.
set -euo pipefail
. "$(dirname "$0")/node-env.sh"
zentho_check_node
exec npm "$@"
