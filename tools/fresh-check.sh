#!/usr/bin/env bash
# Proves the README's two commands on a fresh Debian 12, as a new user would run them.
#
# Debootstraps a minimal bookworm (variant minbase) into a scratch folder with only sudo, git
# and ca-certificates added, makes a normal user with sudo, clones the repository into the
# user's home and runs, as that user in a chroot with /proc, /sys, /dev, /dev/pts (and a fresh
# /dev/shm) mounted:
#   1. the first set-up: tools/setup.sh && tools/build.sh, then build/src/app/zentho with a
#      game file under Xvfb (it must still be running after 15 s);
#   2. tools/setup.sh && tools/test.sh without the real record files (skips, no failure);
#   3. the same with the real record files copied in beside the clone.
# Runs 2 and 3 have no network at all (a network namespace with only a loopback device), which
# shows that a second run needs none; both must leave nothing in the user's home or in /tmp.
# Only this machine's apt sources, CA certificates, name server and npm configuration for the
# registry are copied in: they belong to the machine, not to the project.
#
# Usage, as root: tools/fresh-check.sh [scratch folder]   (default /var/tmp/zentho-fresh)
# Environment: BRANCH (default: the checkout's current branch), JOBS (default 8), FIXTURES
# (default ../shared/fixtures/real of the checkout), KEEP=1 keeps the scratch folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
scratch=${1:-/var/tmp/zentho-fresh}
branch=${BRANCH:-$(git -C "$repo" rev-parse --abbrev-ref HEAD)}
jobs=${JOBS:-8}
fixtures=${FIXTURES:-$repo/../shared/fixtures/real}
user=zentho
root="$scratch/root"
logs="$scratch/logs"

[ "$(id -u)" -eq 0 ] || { echo "error: run as root (debootstrap, chroot, mounts)" >&2; exit 1; }
[ -d "$fixtures" ] || { echo "error: no real record files at $fixtures (set FIXTURES)" >&2; exit 1; }
if ! command -v debootstrap >/dev/null 2>&1; then
  env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true; done
  mounted=()
}
cleanup() {
  unmount_all
  if [ "${KEEP:-0}" != 1 ] && [ -d "$root" ]; then
    if grep -q " $root" /proc/mounts; then
      echo "fresh-check: mounts left below $root; not removing it" >&2
    else
      rm -rf --one-file-system "$root"
    fi
  fi
}
trap cleanup EXIT
mount_into() {  # mount_into <target below root> <mount arguments...>
  local target="$root$1"
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}

if grep -q " $root" /proc/mounts; then echo "error: something is mounted below $root" >&2; exit 1; fi
rm -rf --one-file-system "$root"
mkdir -p "$root" "$logs"
summary="$logs/summary.txt"
: >"$summary"
note() { echo "fresh-check: $*" | tee -a "$summary"; }
start_all=$SECONDS

# The base system.
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}
t=$SECONDS
debootstrap --variant=minbase --include=sudo,git,ca-certificates bookworm "$root" "$mirror" \
  >"$logs/debootstrap.log" 2>&1 || { tail -20 "$logs/debootstrap.log"; exit 1; }
note "debootstrap (minbase + sudo, git, ca-certificates): $((SECONDS - t)) s"

# This machine's apt sources, name server, CA certificates and npm registry configuration.
rm -f "$root/etc/apt/sources.list"
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$root/etc/apt/"
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && cp "$f" "$root/etc/apt/sources.list.d/"
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
if compgen -G "/usr/local/share/ca-certificates/*" >/dev/null; then
  cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null 2>&1
fi
for f in /etc/npmrc /usr/etc/npmrc; do
  if [ -f "$f" ]; then mkdir -p "$root$(dirname "$f")"; cp "$f" "$root$f"; fi
done

# A normal user with sudo (without a password: nobody is there to type it).
chroot "$root" useradd -m -s /bin/bash "$user"
echo "$user ALL=(ALL) NOPASSWD:ALL" >"$root/etc/sudoers.d/$user"
chmod 0440 "$root/etc/sudoers.d/$user"
home="/home/$user"

# A clone of the committed branch.
git clone -q --no-local --branch "$branch" --single-branch "$repo" "$root$home/zentho"
note "clone: $(git -C "$root$home/zentho" log --oneline -1)"
chroot "$root" chown -R "$user:$user" "$home"

mount_into /proc -t proc proc
mount_into /sys -t sysfs sys
mount_into /dev --bind /dev
mount_into /dev/pts --bind /dev/pts
mount_into /dev/shm -t tmpfs -o mode=1777,size=2g tmpfs

# as_user <network: net|nonet> <log name> <command>: runs a command in the clone as the user.
as_user() {
  local net=$1 log=$2 cmd=$3
  local run=(chroot --userspec="$user:$user" "$root" /usr/bin/env -i HOME="$home" USER="$user"
             LOGNAME="$user" SHELL=/bin/bash LANG=C.UTF-8 JOBS="$jobs"
             PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games
             bash -c "cd ~/zentho && $cmd")
  if [ "$net" = nonet ]; then
    unshare --net bash -c 'ip link set lo up && exec "$@"' run "${run[@]}" >"$logs/$log.log" 2>&1
  else
    "${run[@]}" >"$logs/$log.log" 2>&1
  fi
}
# What a run leaves in the user's home (outside the clone and the record files) and in /tmp.
traces() {
  (cd "$root" && find ".$home" -path ".$home/zentho" -prune -o -path ".$home/shared" -prune -o -print
   find ./tmp -mindepth 1 -maxdepth 1 -not -name '.X11-unix' -not -name '.ICE-unix' -print) | sort
}
test_run() {  # test_run <name>
  local before after t=$SECONDS
  before=$(traces)
  if ! as_user nonet "$1" 'tools/setup.sh && tools/test.sh'; then
    tail -40 "$logs/$1.log"
    note "$1: FAILED after $((SECONDS - t)) s (log $logs/$1.log)"
    exit 1
  fi
  after=$(traces)
  local summary_line
  summary_line=$(grep -E "tests passed|Tests +[0-9]+ passed" "$logs/$1.log" | tr '\n' ' ')
  note "$1: passed in $((SECONDS - t)) s, no network; $summary_line"
  note "$1: $(grep -cE 'Test +#[0-9]+: .*\*\*\*Skipped' "$logs/$1.log" || true) tests skipped"
  grep -E '^note: ' "$logs/$1.log" | tee -a "$summary" || true
  if [ "$before" != "$after" ]; then
    note "$1: the run left files behind:"
    diff <(echo "$before") <(echo "$after") | tee -a "$summary" || true
    exit 1
  fi
  note "$1: nothing left in $home or /tmp"
}

# 1. The first set-up, as README's first command, with the program started briefly.
t=$SECONDS
if ! as_user net first-setup 'tools/setup.sh && tools/build.sh'; then
  tail -40 "$logs/first-setup.log"; note "first set-up: FAILED after $((SECONDS - t)) s"; exit 1
fi
note "first set-up (tools/setup.sh && tools/build.sh, network): $((SECONDS - t)) s"
printf '[Game "Chinese Chess"]\n1. 炮二平五 马８进７\n' >"$root$home/game.pgn"
chroot "$root" chown "$user:$user" "$home/game.pgn"
if ! as_user nonet start-program 'xvfb-run -a -s "-screen 0 1280x800x24" bash -c "
    build/src/app/zentho ~/game.pgn & pid=\$!; sleep 15
    if kill -0 \$pid; then kill \$pid; wait \$pid || true; echo zentho was running; else wait \$pid; echo zentho ended early: \$?; exit 1; fi"'; then
  tail -20 "$logs/start-program.log"; note "start: FAILED"; exit 1
fi
note "start: $(tail -1 "$logs/start-program.log")"
rm -f "$root$home/game.pgn"

# 2. and 3. README's second command, without and with the real record files.
test_run tests-without-real-files
mkdir -p "$root$home/shared/fixtures"
cp -rL "$fixtures" "$root$home/shared/fixtures/real"
chroot "$root" chown -R "$user:$user" "$home/shared"
test_run tests-with-real-files

note "total: $((SECONDS - start_all)) s (JOBS=$jobs, $(nproc) cores, $(uname -m))"
