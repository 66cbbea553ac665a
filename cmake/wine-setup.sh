#!/usr/bin/env bash
# Makes what cmake/wine-run needs to run 32-bit Windows programs: a Debian 12 i386 root with
# Debian's wine in BUILD_DIR/wine-root (debootstrap), and a Windows prefix in
# BUILD_DIR/wine-prefix. The host keeps its own architectures; nothing is mounted outside a
# private mount namespace. Made once: a stamp records this script's hash and wine's version.
#   cmake/wine-setup.sh [BUILD_DIR]      (default: build-windows)
# Needs root (mount namespaces, chroot) and debootstrap.
set -euo pipefail

src_root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$src_root/build-windows}")
root=$build_dir/wine-root
wineprefix=$build_dir/wine-prefix
stamp=$build_dir/wine-root.stamp
# Written before the root is made: only a root with it beside is ever removed.
made_here=$build_dir/wine-root.made-by-wine-setup
log=$build_dir/wine-setup.log
mirror=http://deb.debian.org/debian
script_hash=$(sha256sum "$0" | cut -c1-16)

phase() { echo "wine-setup: $*"; }
run() {
  if ! "$@" >>"$log" 2>&1; then
    echo "wine-setup: failed: $*" >&2
    echo "wine-setup: the log is $log; its last lines:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}
# in_root COMMAND...: runs the command inside the root with /proc and /dev, in a mount namespace
# of its own, so the mounts end with it.
in_root() {
  unshare --mount --propagation private -- sh -c '
    root=$1; shift
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && exec chroot "$root" "$@"
  ' sh "$root" "$@"
}

ready() { [ -f "$stamp" ] && [ "$(cut -d' ' -f1 "$stamp")" = "$script_hash" ]; }

ready && exit 0
mkdir -p "$build_dir"
exec 9>"$build_dir/wine-setup.lock"
flock 9
ready && exit 0
: >"$log"
start=$SECONDS
if [ -e "$root" ] || [ -e "$wineprefix" ]; then
  if [ ! -e "$made_here" ]; then
    echo "wine-setup: $root or $wineprefix is there but was not made by wine-setup" \
         "(no $made_here): nothing was removed" >&2
    exit 1
  fi
  phase "removing the old root $root"
  rm -rf --one-file-system "$root" "$wineprefix" "$stamp"
fi
: >"$made_here"
phase "bootstrapping a Debian 12 i386 root in $root (log: $log)"
# debootstrap mounts /proc and /sys in the new root: inside a namespace of its own they cannot
# outlive it.
# A mirror's hiccup costs a retry, not the run: a failed bootstrap's partial root is removed first.
for attempt in 1 2 3; do
  unshare --mount --propagation private -- \
    debootstrap --arch=i386 --variant=minbase bookworm "$root" "$mirror" >>"$log" 2>&1 && break
  if [ "$attempt" = 3 ]; then
    echo "wine-setup: failed: debootstrap, three times" >&2
    echo "wine-setup: the log is $log; its last lines:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
  phase "debootstrap failed (attempt $attempt); trying again in 15 s"
  rm -rf --one-file-system "$root"
  sleep 15
done
cat >"$root/etc/apt/sources.list" <<LIST
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
LIST
cp /etc/resolv.conf "$root/etc/resolv.conf"
phase "installing wine and wine32 in the root"
run in_root apt-get -o Acquire::Retries=5 update -q
run in_root env DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=5 install -y -q \
  --no-install-recommends wine wine32
run in_root apt-get clean
phase "making the Windows prefix $wineprefix"
mkdir -p "$wineprefix"
# No Mono or Gecko installers: console test programs need neither.
# Wine's server outlives the call: it must not hold the lock.
run "$src_root/cmake/wine-run" "$build_dir" --setup wineboot --init 9>&-
# The server writes the prefix's registry when it shuts down.
run "$src_root/cmake/wine-run" "$build_dir" --setup wineserver --kill 9>&-
run test -f "$wineprefix/system.reg"
version=$(in_root dpkg-query -W -f='${Version}' wine32)
echo "$script_hash $version" >"$stamp"
phase "ready: wine $version ($((SECONDS - start)) s, $(du -sh --one-file-system "$root" | cut -f1))"
