#!/usr/bin/env bash
# Runs the README's two commands, `bash scripts/demo.sh` and
# `bash scripts/test.sh`, on a fresh minimal Debian 12 system: a minbase
# root made by mmdebstrap, with only ca-certificates added, the committed
# tree (git archive HEAD) copied in, everything run there as root in a
# chroot.  Exits non-zero when the root cannot be made or a command fails.
# Needs root (mmdebstrap's root mode, mounts, chroot) and a git checkout.
#   scripts/fresh-system.sh             the README's two commands (CI)
#   scripts/fresh-system.sh CMD...      these shell commands instead, in
#                                       turn in the tree, e.g.
#                                       'bash scripts/fuzz.sh 60'
# Environment:
#   QUORVANE_FRESH_CACHE  directory of downloaded .deb files kept between
#                         runs (default ~/.cache/quorvane/fresh-system-debs);
#                         apt checks each against the signed indexes before
#                         it is installed, so the system stays a fresh one
#   QUORVANE_FRESH_KEEP=1 leave the root in place (its path is printed)
# The root's apt sources are the host's Debian ones, so it reaches the same
# mirror; the first run downloads about 400 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

if [ "${1:-}" = --inside ]; then
  # In a private mount namespace (see below): nothing mounted here is seen
  # outside, and all of it goes when the namespace's last process ends.
  root=$2 cache=$3
  shift 3
  # mmdebstrap's options, "--", the mirrors, "--", the commands.
  options=() mirrors=()
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  while [ "$1" != -- ]; do mirrors+=("$1"); shift; done
  shift
  mounted=()
  unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; --i)); do
      umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
    done
  }
  trap unmount_all EXIT
  mount_in() {  # mount arguments..., target last
    mount "$@"
    mounted+=("${!#}")
  }
  elapsed() { echo "fresh-system: $1 in $((SECONDS - $2)) s"; }

  t0=$SECONDS
  # Downloaded packages come from the cache and go back to it (mmdebstrap
  # empties the root's cache at the end).
  mmdebstrap --variant=minbase --include=ca-certificates --skip=essential/unlink \
    --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\"" \
    --setup-hook="sync-in $cache /var/cache/apt/archives" \
    --customize-hook="sync-out /var/cache/apt/archives $cache" \
    ${options[@]+"${options[@]}"} bookworm "$root/system" ${mirrors[@]+"${mirrors[@]}"}
  elapsed "minimal system made" "$t0"

  sys=$root/system
  mkdir -p "$sys/root/quorvane"
  git archive HEAD | tar -x -C "$sys/root/quorvane"
  cp -L /etc/resolv.conf "$sys/etc/resolv.conf"
  mount_in -t proc proc "$sys/proc"
  mount_in -t sysfs sysfs "$sys/sys"
  mount_in --bind /dev "$sys/dev"
  mount_in --bind /dev/pts "$sys/dev/pts"
  mount_in -t tmpfs -o mode=1777 tmpfs "$sys/dev/shm"
  mount_in --bind "$cache" "$sys/var/cache/apt/archives"

  run_inside() {  # command
    chroot "$sys" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      bash -c "cd /root/quorvane && $1" 9>&-
  }
  for command in "$@"; do
    t0=$SECONDS
    if run_inside "$command"; then
      elapsed "$command passed" "$t0"
    else
      status=$?
      elapsed "$command FAILED (exit $status)" "$t0"
      exit "$status"
    fi
  done

  # The cache keeps what the system has installed, nothing older (after a
  # failure it keeps everything: the failure may have come before the
  # installation).
  chroot "$sys" dpkg-query -W -f='${Package}_${Version}_${Architecture}.deb\n' |
    sed 's/:/%3a/g' | sort >"$root/installed"
  find "$cache" -maxdepth 1 -name '*.deb' -printf '%f\n' | sort |
    comm -23 - "$root/installed" | while read -r f; do rm -f "$cache/$f"; done
  exit 0
fi

[ "$(id -u)" -eq 0 ] || { echo "fresh-system.sh: needs root (mmdebstrap, mount, chroot)" >&2; exit 1; }
git rev-parse --verify --quiet HEAD >/dev/null ||
  { echo "fresh-system.sh: $PWD is not a git checkout with a commit" >&2; exit 1; }
if ! command -v mmdebstrap >/dev/null; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends mmdebstrap
fi

# The host's Debian sources (deb822 or one-line files naming a Debian
# archive); without any, mmdebstrap's default mirror and its updates and
# security suites.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  grep -Eq '^[[:space:]]*(URIs:|deb[[:space:]]).*debian' "$f" && sources+=("$f")
done
# The host's proxy for apt, if it has one, serves the root's apt as well.
aptopts=()
while read -r line; do
  aptopts+=("--aptopt=$line")
done < <(apt-config dump | grep -Ei '^Acquire::[a-z]+::Proxy' || true)

commands=("$@")
[ ${#commands[@]} -gt 0 ] || commands=("bash scripts/demo.sh" "bash scripts/test.sh")

cache=${QUORVANE_FRESH_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/quorvane/fresh-system-debs}
mkdir -p "$cache"
cache=$(realpath "$cache")
# One run at a time per cache: apt's lock and the pruning are the cache's.
exec 9>"$cache/.lock"
if ! flock -n 9; then
  echo "fresh-system: waiting for the other run that uses $cache"
  flock 9
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-fresh.XXXXXX")
if [ "${QUORVANE_FRESH_KEEP:-0}" = 1 ]; then
  echo "fresh-system: the root is kept in $root/system"
else
  # Only after the namespace, and with it every mount into the root, is
  # gone; never while anything is still mounted there.
  remove_root() {
    if findmnt -rn -o TARGET | grep -q "^$root/"; then
      echo "fresh-system: $root still has mounts; left in place" >&2
    else
      rm -rf --one-file-system "$root"
    fi
  }
  trap remove_root EXIT
fi
echo "fresh-system: sources ${sources[*]:-none, the default mirror}; package cache $cache"
unshare --mount --propagation private bash "$0" --inside "$root" "$cache" \
  ${aptopts[@]+"${aptopts[@]}"} -- ${sources[@]+"${sources[@]}"} -- "${commands[@]}"
