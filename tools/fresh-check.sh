#!/usr/bin/env bash
# Proves the README's two commands on a fresh Debian 12, as a new user would run them.
#
# Debootstraps a minimal bookworm (variant minbase) into a scratch folder with only sudo, git
# and ca-certificates added, makes a normal user with sudo, clones the repository into the
# user's home and runs, as that user in a chroot with /proc, /sys, /dev, /dev/pts (and a fresh
# /dev/shm) mounted:
#   1. the first set-up: tools/setup.sh && tools/build.sh, then build/src/app/zentho with a
#      real PGN under Xvfb (it must still be running after 15 s), and the GUI test that starts
#      the program with that file: its tab and start position must show, and the X screen's
#      frame buffer must show the board (the picture is kept as logs/start-screen.png);
#   2. tools/setup.sh && tools/test.sh without the real record files (skips, no failure);
#   3. the same with the real record files copied in beside the clone.
# Runs 2 and 3 have no network at all (a network namespace with only a loopback device), which
# shows that a second run needs none; both must leave nothing in the user's home or in /tmp, at
# any depth, and neither may the first set-up; the program's start may leave only the folders
# the README names.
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
# What a run leaves in the user's home (outside the clone and the record files) and in /tmp,
# the whole tree (the X server's socket folders aside).
traces() {
  (cd "$root" && find ".$home" -path ".$home/zentho" -prune -o -path ".$home/shared" -prune -o -print
   find ./tmp -mindepth 1 \( -path ./tmp/.X11-unix -o -path ./tmp/.ICE-unix \) -prune -o -print) | sort
}
# left_behind <step> <traces before> <traces after> [allowed path pattern]: fails, listing them,
# when the step left files other than those the pattern (an extended regular expression over
# the paths as traces lists them) allows.
left_behind() {
  local step=$1 left
  left=$(comm -13 <(echo "$2") <(echo "$3"))
  [ -n "${4:-}" ] && left=$(grep -Ev "$4" <<<"$left" || true)
  if [ -n "$left" ]; then
    note "$step: left files behind:"
    echo "$left" | tee -a "$summary"
    exit 1
  fi
  note "$step: nothing left in $home or /tmp${4:+ beyond the folders of the program}"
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
before=$(traces)
if ! as_user net first-setup 'tools/setup.sh && tools/build.sh'; then
  tail -40 "$logs/first-setup.log"; note "first set-up: FAILED after $((SECONDS - t)) s"; exit 1
fi
note "first set-up (tools/setup.sh && tools/build.sh, network): $((SECONDS - t)) s"
left_behind "first set-up" "$before" "$(traces)"

# The program with a real PGN: it must stay up, open the file in its tab at the file's start
# position, and the screen must show the board (through the GUI test of exactly that).
before=$(traces)
cp -L "$fixtures/pgn/wk-test.pgn" "$root$home/game.pgn"
chroot "$root" chown "$user:$user" "$home/game.pgn"
if ! as_user nonet start-program 'xvfb-run -a -s "-screen 0 1366x768x24" bash -c "
    build/src/app/zentho ~/game.pgn & pid=\$!; sleep 15
    if kill -0 \$pid; then kill \$pid; wait \$pid || true; echo zentho was running; else wait \$pid; echo zentho ended early: \$?; exit 1; fi"'; then
  tail -20 "$logs/start-program.log"; note "start: FAILED"; exit 1
fi
note "start: $(tail -1 "$logs/start-program.log")"
if ! as_user nonet start-proof 'cmake --build build --target board_shell_gui_tests >/dev/null &&
    ZENTHO_START_FILE=~/game.pgn ZENTHO_START_SHOT=~/start-screen.png xvfb-run -a -s "-screen 0 1366x768x24" \
    build/tests/ui/board_shell_gui_tests --gtest_filter=BoardShellGui.TheStartFileOpensAndTheScreenShowsItsBoard'; then
  tail -30 "$logs/start-proof.log"; note "start: the program did not show the file it was given (log $logs/start-proof.log)"
  [ -f "$root$home/start-screen.png" ] && cp "$root$home/start-screen.png" "$logs/" && note "start: the screen as it was: $logs/start-screen.png"
  exit 1
fi
cp "$root$home/start-screen.png" "$logs/start-screen.png"
note "start: game.pgn open in its tab at its start position, the board on the screen (picture: $logs/start-screen.png)"
rm -f "$root$home/game.pgn" "$root$home/start-screen.png"
# The README's folders of the program: settings, its data (web view, caches), the log's
# fallback, the file association under ~/.local/share and in ~/.config/mimeapps.list, the
# instance lock's fallback; and what GTK, fontconfig and D-Bus leave for any GTK program
# started without a desktop session (accessibility bus, dconf, the user's font cache, the
# autolaunched session bus).
h="\.$home"
own="^$h/(\.config|\.cache|\.local|\.local/share|\.local/state)\$|^$h/\.config/mimeapps\.list\$"
own+="|^$h/(\.config/com\.zentho\.app|\.local/share/com\.zentho\.app|\.local/state/zentho|\.local/share/(applications|mime|icons))(/|\$)"
own+="|^$h/(\.cache/com\.zentho\.app|\.cache/at-spi|\.cache/dconf|\.cache/fontconfig|\.dbus)(/|\$)"
left_behind "start" "$before" "$(traces)" "$own"

# 2. and 3. README's second command, without and with the real record files.
test_run tests-without-real-files
mkdir -p "$root$home/shared/fixtures"
cp -rL "$fixtures" "$root$home/shared/fixtures/real"
chroot "$root" chown -R "$user:$user" "$home/shared"
test_run tests-with-real-files

note "total: $((SECONDS - start_all)) s (JOBS=$jobs, $(nproc) cores, $(uname -m))"
