#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12: the Debian packages of
# tools/apt-packages.txt, the project's pinned Node.js and npm (into .tools/ of the checkout,
# from the npm registry) and the front end's npm packages (ui/node_modules, from the lock
# file). Safe to run again: with everything in place it installs nothing and needs no network.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/node-env.sh"

# sudo starts commands with a clean environment, so the variable goes on its command line.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
# Every apt-get waits up to 10 minutes for another apt (a desktop that just booted often runs
# one) instead of failing at once.
apt_get() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}
apt_updated=0
apt_install() {
  if [ "$apt_updated" = 0 ]; then
    apt_get update -qq
    apt_updated=1
  fi
  apt_get install -y -qq --no-install-recommends \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "$@"
}
installed_packages() {
  dpkg-query -W -f='${Status} ${Package}\n' | awk '$3 == "installed" { print $4 }' | sort
}
not_installed() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# 1. Debian packages.
mapfile -t pkgs < <(grep -vE '^\s*(#|$)' "$here/apt-packages.txt")
mapfile -t missing < <(not_installed "${pkgs[@]}")
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  apt_install "${missing[@]}"
fi

# 2. Node.js. Debian 12's nodejs (18) is too old for the front end's tools (Vite 8 and
# Vitest 4 need Node 20.19 or 22.12 and later, some of their packages 24.15), so a pinned LTS
# build comes from the npm registry: the packages node-linux-<arch> and npm, checked against
# the SHA-512 sums below. Any npm already on the machine fetches them; when there is none,
# Debian's nodejs and npm are installed for that and removed again afterwards (exactly the
# packages that this step added, also when it fails). The machine's own npm configuration
# (registry, certificates) is kept for the new npm as well.
check_sum() {
  local got
  got=$(sha512sum "$1" | cut -d' ' -f1)
  if [ "$got" != "$2" ]; then
    echo "error: $(basename "$1") from the npm registry has SHA-512 $got, expected $2" >&2
    return 1
  fi
}
install_node() {
  local arch node_sum npm_sum=e427fe8c4f9772d6e11ffce338ea970be8adcbb79e73f4e4938425dfcb5feb0fb586da76c183c7984e1cd51d44b370d8db6ec0735e3e48bae5609c2406271b4e
  case "$(uname -m)" in
    x86_64) arch=x64 node_sum=c5837803b5c0718c66a8806db5293b7ea73e6c9cec668203eef3a446dd10d793f6d528dcf4d7683905a4f78618b3c2d035a09484decfd0acf4aae0bb43afbf4c ;;
    aarch64) arch=arm64 node_sum=a71420e8d4b23526c391cfe4a7533e0225562f9a629a5f86c00eea565868fdcc1d27fec41dbc561a5c8ce2b9da0edb1237aa294484506f79add2dce8b250e8b5 ;;
    *) echo "error: no Node.js build of the npm registry for $(uname -m)" >&2; return 1 ;;
  esac
  rm -rf "$ZENTHO_NODE_HOME"
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup: installing Debian's nodejs and npm to fetch Node.js $ZENTHO_NODE_VERSION"
    fetch_before=$(installed_packages)
    trap remove_fetch_packages EXIT
    apt_install nodejs npm
  fi
  echo "setup: installing Node.js $ZENTHO_NODE_VERSION and npm $ZENTHO_NPM_VERSION into .tools/"
  mkdir -p "$root/.tools"
  local work
  work=$(mktemp -d "$root/.tools/partial-XXXXXX")
  (cd "$work" && npm pack --loglevel=error "node-linux-$arch@$ZENTHO_NODE_VERSION" "npm@$ZENTHO_NPM_VERSION" >/dev/null)
  check_sum "$work/node-linux-$arch-$ZENTHO_NODE_VERSION.tgz" "$node_sum"
  check_sum "$work/npm-$ZENTHO_NPM_VERSION.tgz" "$npm_sum"
  local home="$work/node"
  mkdir -p "$home/lib/node_modules/npm" "$home/etc"
  tar -xzf "$work/node-linux-$arch-$ZENTHO_NODE_VERSION.tgz" -C "$home" --no-same-owner \
    --strip-components=1 package/bin/node package/LICENSE
  tar -xzf "$work/npm-$ZENTHO_NPM_VERSION.tgz" -C "$home/lib/node_modules/npm" --no-same-owner \
    --strip-components=1
  ln -s ../lib/node_modules/npm/bin/npm-cli.js "$home/bin/npm"
  ln -s ../lib/node_modules/npm/bin/npx-cli.js "$home/bin/npx"
  # The machine's global npm configuration (Debian's npm reads /etc/npmrc, which is the
  # machine's file, not the package's, so it stays when that npm is removed again).
  local global
  global=$(npm config get globalconfig 2>/dev/null || true)
  if [ -n "${global:-}" ] && [ -f "$global" ]; then ln -s "$global" "$home/etc/npmrc"; fi
  mv "$home" "$ZENTHO_NODE_HOME"
  rm -rf "$work"
  remove_fetch_packages
  trap - EXIT
}
fetch_before=""
remove_fetch_packages() {
  [ -n "$fetch_before" ] || return 0
  local added
  mapfile -t added < <(comm -13 <(echo "$fetch_before") <(installed_packages))
  fetch_before=""
  [ "${#added[@]}" -gt 0 ] || return 0
  echo "setup: removing the ${#added[@]} Debian packages installed only to fetch Node.js"
  apt_get purge -y -qq "${added[@]}"
}
if ! zentho_check_node 2>/dev/null; then install_node; fi
zentho_check_node

# 3. The front end's packages, from the committed lock file; again only when the lock file
# (or the Node.js) changed since the last install.
lock="$root/ui/package-lock.json"
stamp="$root/ui/node_modules/.zentho-setup-stamp"
want="node $ZENTHO_NODE_VERSION, lock $(sha256sum <"$lock" | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
  echo "setup: installing the front end's npm packages (npm ci in ui/)"
  (cd "$root/ui" && npm ci --no-audit --no-fund)
  echo "$want" >"$stamp"
fi
echo "setup: done"
