#!/usr/bin/env bash
# Makes (once) an arm64 sysroot of Debian 12 packages and prints its folder: the
# packages are unpacked with mmdebstrap (variant "extract": no package scripts run,
# nothing is emulated), so the build machine's dpkg architectures and installed
# packages stay as they are. The sysroot is kept in a cache folder named by its
# package list; a second call with the same list only prints the folder.
#   scripts/lib/make-sysroot.sh daemons   what the two daemons link (a board's sysroot)
#   scripts/lib/make-sysroot.sh tests     that, and what the tests, volume_tune and the
#                                     simulated microphone link
# SYSROOT_CACHE  the cache folder (default: /var/cache/speaker-sysroot)
# SYSROOT_MIRROR the Debian mirror (default: mmdebstrap's, deb.debian.org)
# Needs mmdebstrap (installed when missing); as root it needs nothing else, other
# users give a cache folder of their own and need mmdebstrap's unshare mode.
set -euo pipefail
cd "$(dirname "$0")/../.."

set_name=${1:-daemons}
# The C++ runtime is not a -dev package, but every board image carries it and the
# emulator needs it to run the programs.
packages=(libhiredis-dev libasound2-dev libcjson-dev libiniparser-dev libbluetooth-dev libstdc++6)
case "$set_name" in
  daemons) ;;
  tests) packages+=(libgtest-dev libgmock-dev libsndfile1-dev libsoxr-dev libsamplerate0-dev) ;;
  *) echo "usage: $0 [daemons|tests]" >&2; exit 2 ;;
esac
suite=bookworm
arch=arm64

cache=${SYSROOT_CACHE:-/var/cache/speaker-sysroot}
key=$(printf '%s\n' "$suite" "$arch" "${packages[@]}" | sort | sha256sum | cut -c1-12)
sysroot=$cache/$arch-$set_name-$key
if [ -f "$sysroot/.complete" ]; then
  echo "$sysroot"
  exit 0
fi

./scripts/lib/apt-install-missing.sh mmdebstrap >&2
mkdir -p "$cache"
start=$SECONDS
# Made beside its final place and moved there when whole, so an interrupted run
# leaves no half sysroot behind the cache's name.
work=$(mktemp -d "$cache/.making-XXXXXX")
trap 'rm -rf "$work"' EXIT
include=$(IFS=,; echo "${packages[*]}")
mirror=()
[ -n "${SYSROOT_MIRROR:-}" ] && mirror=("$SYSROOT_MIRROR")
mmdebstrap --quiet --variant=extract --arch="$arch" --include="$include" \
  "$suite" "$work/root" "${mirror[@]}" >&2
# The package manager's own state and documentation are no part of a sysroot.
rm -rf "$work/root/var/lib/apt" "$work/root/var/cache/apt" "$work/root/usr/share/doc" \
  "$work/root/usr/share/man" "$work/root/usr/share/locale"
printf '%s\n' "${packages[@]}" >"$work/root/.packages"
touch "$work/root/.complete"
# Another run may have finished the same sysroot meanwhile (and may be using it):
# then that one stays and this one is dropped.
if ! mv -T "$work/root" "$sysroot" 2>/dev/null && [ ! -f "$sysroot/.complete" ]; then
  rm -rf "$sysroot"
  mv -T "$work/root" "$sysroot"
fi
echo "made the $set_name sysroot in $((SECONDS - start)) s: $(du -sh "$sysroot" | cut -f1) in $sysroot" >&2
echo "$sysroot"
