#!/usr/bin/env bash
# Runs the Debian packages as the device runs them and checks them end to end:
# a Debian 12 root file system with systemd, booted as PID 1 of a container
# (systemd-nspawn), the packages installed with apt as the README says, a
# simulated device laid out around them (configuration, GPIO values, stand-ins
# for the mixer tool and the wireless-microphone script that log what they are
# asked, the simulated microphone, a replayed HCI capture for button_daemon), then
# one check after the other, each with a time limit. At the end the BusyBox init
# scripts run under BusyBox init in a second container. Prints a table: check,
# PASS or FAIL, seconds. Exit status 0 when every check passed.
#
#   scripts/device-test.sh [--arch arm64] [--rebuild] [--keep-logs]
#
# --arch arm64: the board's packages (build-packages.sh --arch arm64) in an arm64
# root file system; every program of the container runs through qemu-user
# (binfmt_misc). --rebuild: build the packages even when build-deb*/ has them.
# --keep-logs: also keep what each container wrote (its journal, the stand-ins'
# logs, the installed files: the overlay's upper layer) in the logs folder.
#
# The upgrade starts from the previous release (commit previous_release below,
# version 0.1.0): its packages are built once from that commit (git archive, its
# own build-packages.sh) and cached beside the root file system.
#
# Needs root. It changes the host only by installing the tools it needs
# (mmdebstrap, systemd-container; for arm64 qemu-user-static and arch-test, and
# what cross-building the packages takes, arm64 among dpkg's architectures
# included) and, for arm64, by mounting binfmt_misc when it is not; the root file
# system is cached in $DEVICE_TEST_CACHE (default /var/cache/speaker-device-test),
# keyed by its package list, and each run works on an overlay of it that is thrown
# away. The container has a network of its own (no TCP port of the host is used)
# and no service manager of the host is involved (--register=no --keep-unit).
# Logs: $DEVICE_TEST_LOGS (default build-device-test[-arm64]/), kept.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
here=$repo/tests/device

. scripts/lib/common.sh

usage() { echo "usage: $0 [--arch arm64] [--rebuild] [--keep-logs]"; }
rebuild=0
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --arch | --arch=*) arch_option "$@" || { usage >&2; exit 2; }; shift "$arch_words" ;;
    --rebuild) rebuild=1; shift ;;
    --keep-logs) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
require_root "containers, mounts"
check_arch
suffix=${debdir#build-deb}
logs=${DEVICE_TEST_LOGS:-$repo/build-device-test$suffix}
cache=${DEVICE_TEST_CACHE:-/var/cache/speaker-device-test}
start_all=$SECONDS
note() { echo "== $* (at $((SECONDS - start_all)) s)"; }

# ---- tools -----------------------------------------------------------------
need=(mmdebstrap systemd-container)
# mmdebstrap asks arch-test whether the emulator runs the foreign architecture.
[ "$arch" = "$host_arch" ] || need+=(qemu-user-static arch-test)
./scripts/lib/apt-install-missing.sh "${need[@]}"
if [ "$arch" != "$host_arch" ]; then
  # Debian's qemu-user-static registers itself once binfmt_misc is mounted.
  if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 ||
      /usr/lib/systemd/systemd-binfmt /usr/lib/binfmt.d/qemu-aarch64.conf 2>/dev/null || true
  fi
  [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] ||
    { echo "$0: qemu-aarch64 is not registered with binfmt_misc" >&2; exit 1; }
fi

# ---- packages --------------------------------------------------------------
# This checkout's version, as build-packages.sh names its packages.
version=$(cmake -DSOURCE_DIR=. -P cmake/version.cmake)
packages=(speaker-daemons libaec-bf-process-standin volume-tune)
have_debs() {
  for p in "${packages[@]}"; do [ -f "$debdir/${p}_${version}_$arch.deb" ] || return 1; done
}
if [ "$rebuild" -eq 1 ] || ! have_debs; then
  note "building the packages"
  if [ "$arch" = "$host_arch" ]; then ./scripts/build-packages.sh; else ./scripts/build-packages.sh --arch "$arch"; fi
else
  note "reusing the packages in $debdir/ (--rebuild builds them again)"
fi

# The simulated microphone for the container's architecture: from the build that
# the tests made, else built here.
if [ "$arch" = "$host_arch" ]; then simbuild=${DEVICE_TEST_SIM_BUILD:-build}; else simbuild=${DEVICE_TEST_SIM_BUILD:-build-aarch64}; fi
plugin=$simbuild/sim/libasound_module_pcm_micsim.so
if [ ! -f "$plugin" ]; then
  note "building the simulated microphone in $simbuild/"
  cmake_args=()
  [ "$arch" = "$host_arch" ] || cmake_args=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
  cmake -S . -B "$simbuild" "${cmake_args[@]}" >/dev/null
  cmake --build "$simbuild" --target micsim -j2 >/dev/null
fi

rm -rf "$logs"
mkdir -p "$logs" "$cache"

# Runs of this test side by side share the cache: one fills it at a time.
exec 9>"$cache/.lock"
flock 9

# ---- the previous release ----------------------------------------------------
# Its packages, built once from its commit and cached: the upgrade starts there.
previous_release=6ad1882651c9e1c18135f53485fdc9ed234f2c58
previous=$cache/release-${previous_release:0:12}-$arch
if ! ls "$previous"/speaker-daemons_*_"$arch".deb >/dev/null 2>&1; then
  note "building the previous release's packages (${previous_release:0:12}) in $previous"
  git cat-file -e "$previous_release^{commit}" 2>/dev/null ||
    { echo "$0: the previous release's commit $previous_release is not in this clone (fetch the whole history)" >&2; exit 1; }
  rm -rf "$previous.new"
  mkdir -p "$previous.new/src"
  # Outside any checkout, so that its build takes no other commit's version.
  git archive "$previous_release" | tar -x -C "$previous.new/src"
  previous_args=()
  [ "$arch" = "$host_arch" ] || previous_args=(--arch "$arch")
  if ! (cd "$previous.new/src" && ./scripts/build-packages.sh "${previous_args[@]}") >"$logs/previous-build.log" 2>&1; then
    tail -n 20 "$logs/previous-build.log" >&2
    echo "$0: the previous release's packages did not build; see $logs/previous-build.log" >&2
    exit 1
  fi
  mv "$previous.new"/src/build-deb*/*.deb "$previous.new/"
  rm -rf "$previous.new/src" "$previous"
  mv "$previous.new" "$previous"
else
  note "reusing the previous release's packages in $previous"
fi

# ---- the root file system ----------------------------------------------------
# Installed: what the checks use, BusyBox for the init scripts, and what the
# packages need (Depends and Recommends, the first of each choice, our own left
# out) but Redis, which is only downloaded into apt's cache: the container has no
# network, and apt installs Redis with the packages as on any Debian machine.
base=(systemd systemd-sysv dbus procps busybox-static)
mapfile -t wanted < <(
  for p in "${packages[@]}"; do dpkg-deb -f "$debdir/${p}_${version}_$arch.deb" Depends Recommends; done |
    sed 's/^[A-Za-z-]*: //' | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' |
    grep -v -x -e '' -e libaec-bf-process -e speaker-daemons -e volume-tune -e libaec-bf-process-standin | sort -u)
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] && sources+=("$f")
done
# The download is what installing the packages themselves asks for.
seed=()
for p in "${packages[@]}"; do seed+=("$repo/$debdir/${p}_${version}_$arch.deb"); done
key=$( { echo "bookworm $arch 4"; printf '%s\n' "${base[@]}" "${wanted[@]}"; cat "${sources[@]}"; } | sha256sum | cut -c1-16)
rootfs=$cache/rootfs-$arch-$key
if [ ! -d "$rootfs" ]; then
  note "making the root file system ($arch) in $rootfs"
  mkdir -p "$cache"
  rm -rf "$rootfs.new"
  if ! mmdebstrap --variant=apt --architectures="$arch" --skip=cleanup/apt/lists --skip=cleanup/apt/cache \
      --include="$(IFS=,; echo "${base[*]}")" \
      --customize-hook="mkdir -p \"\$1/var/tmp/seed\" && cp $(printf '%q ' "${seed[@]}")\"\$1/var/tmp/seed/\"" \
      --customize-hook='chroot "$1" sh -c "cd /var/tmp/seed && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o APT::Install-Recommends=true ./*.deb >/dev/null && dpkg --purge speaker-daemons volume-tune libaec-bf-process-standin redis-server redis-tools"' \
      --customize-hook='rm -rf "$1/var/tmp/seed"' \
      --customize-hook='echo speaker-device >"$1/etc/hostname"' \
      bookworm "$rootfs.new" "${sources[@]}" >"$logs/mmdebstrap.log" 2>&1; then
    tail -n 20 "$logs/mmdebstrap.log" >&2
    rm -rf "$rootfs.new"
    echo "$0: mmdebstrap failed; see $logs/mmdebstrap.log" >&2
    exit 1
  fi
  # Caches of earlier package lists for this architecture are of no more use.
  for old in "$cache"/rootfs-"$arch"-*; do
    [ "$old" = "$rootfs.new" ] || [ "$old" = "$rootfs" ] || rm -rf "$old"
  done
  mv "$rootfs.new" "$rootfs"
else
  note "reusing the root file system $rootfs"
fi
flock -u 9

emulated=0
[ "$arch" = "$host_arch" ] || emulated=1
export DT_ARCH=$arch DT_DEBDIR=$repo/$debdir DT_VERSION=$version DT_LOGS=$logs DT_ROOTFS=$rootfs \
  DT_PLUGIN=$repo/$plugin DT_REPO=$repo DT_PREVIOUS=$previous DT_KEEP=$keep DT_EMULATED=$emulated
status=0
"$here/run-checks.sh" || status=$?
note "done in $((SECONDS - start_all)) s; logs in $logs"
exit "$status"
