# Sourced by the scripts (bash): the project's own Node.js and npm, first on PATH.
# tools/setup.sh installs them from the npm registry into .tools/ of the checkout (never over
# the system's Node.js). Every node and npm call of the build and the tests goes through this
# file or tools/npm.sh, which uses it.
ZENTHO_NODE_VERSION=24.24.0
ZENTHO_NPM_VERSION=11.21.3
ZENTHO_NODE_HOME="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.tools/node-$ZENTHO_NODE_VERSION"
export PATH="$ZENTHO_NODE_HOME/bin:$PATH"
# npm keeps its logs and its package cache in the checkout and asks the registry nothing while
# running scripts; Node.js keeps no compile cache (it would go to the system's temporary folder).
export npm_config_logs_dir="$(dirname "$ZENTHO_NODE_HOME")/npm-logs"
export npm_config_cache="$(dirname "$ZENTHO_NODE_HOME")/npm-cache"
export NODE_DISABLE_COMPILE_CACHE=1
export npm_config_update_notifier=false

# Fails with a clear text unless the pinned Node.js and npm are the ones installed.
zentho_check_node() {
  local node npm
  node=$("$ZENTHO_NODE_HOME/bin/node" --version 2>/dev/null) || node=""
  npm=$("$ZENTHO_NODE_HOME/bin/npm" --version 2>/dev/null) || npm=""
  if [ "$node" != "v$ZENTHO_NODE_VERSION" ] || [ "$npm" != "$ZENTHO_NPM_VERSION" ]; then
    echo "error: the front end needs Node.js $ZENTHO_NODE_VERSION with npm $ZENTHO_NPM_VERSION in" \
         "$ZENTHO_NODE_HOME (found node ${node:-none}, npm ${npm:-none}); run tools/setup.sh" >&2
    return 1
  fi
}
