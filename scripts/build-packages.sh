#!/usr/bin/env bash
# Builds the Debian packages of this checkout (debian/) with dpkg-buildpackage and
# checks every one with lintian (no error, no warning that is not overridden):
#   scripts/build-packages.sh                the host's packages, in build-deb/
#   scripts/build-packages.sh --arch arm64   the board's, in build-deb-arm64/
# The packages are built from a copy of the checkout's files (tracked and new, not
# ignored) under the output folder, so nothing is written beside or into the
# sources. On the host this changes nothing but installing missing build
# packages. --arch arm64 sets up cross-building first (it says so): arm64 is added
# to dpkg's architectures and the cross compiler and the arm64 -dev packages are
# installed (scripts/lib/install-cross-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib/common.sh

usage() { echo "usage: $0 [--arch ARCH]   (ARCH: $host_arch, the default, or arm64)"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --arch | --arch=*) arch_option "$@" || { usage >&2; exit 2; }; shift "$arch_words" ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
check_arch

start=$SECONDS
build_args=(-b -us -uc "-j$(nproc)")
out=$debdir
if [ "$arch" != "$host_arch" ]; then
  echo "setting up cross-building for arm64: dpkg gets the arm64 architecture, apt the cross compiler and arm64 libraries"
  ./scripts/lib/install-cross-deps.sh --multiarch
  ./scripts/lib/apt-install-missing.sh crossbuild-essential-arm64 pkg-config:arm64
  build_args+=(-a arm64 -Pcross,nocheck)
fi
./scripts/lib/apt-install-missing.sh dpkg-dev fakeroot lintian
# Whatever debian/control asks for and is missing (the same check dpkg-buildpackage makes).
if ! dpkg-checkbuilddeps -a "$arch" -Pcross,nocheck debian/control 2>/dev/null; then
  echo "installing the missing build dependencies of debian/control"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq -a "$arch" -Pcross,nocheck ./ >/dev/null
fi

# This build's version (cmake/version.cmake): the release in VERSION, and after its
# commit "+N.gHASH". The build copy carries it in .version (it has no git of its
# own) and in a debian/changelog entry of its own when it is not the release.
version=$(cmake -DSOURCE_DIR=. -P cmake/version.cmake)
src=$out/src/speaker-daemons-$version
rm -rf "$out"
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Files deleted but not yet committed are still listed: skip them quietly.
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$src"
  built_at=$(git log -1 --format=%cD)
  commit=$(git rev-parse --short=12 HEAD)
else
  tar --exclude='./build*' --exclude='./demo-output' -cf - . | tar -xf - -C "$src"
  built_at="" commit=""
fi
echo "$version" >"$src/.version"
release=$(head -n 1 VERSION)
if [ "$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$src/debian/changelog")" != "$version" ]; then
  [ -n "$built_at" ] && [ "$version" = "${version%.dirty}" ] || built_at=$(date -R)
  maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
  {
    echo "speaker-daemons ($version) bookworm; urgency=medium"
    echo
    echo "  * Built from ${commit:+commit }${commit:-a tree without git}, after release $release."
    echo
    echo " -- $maintainer  $built_at"
    echo
    cat debian/changelog
  } >"$src/debian/changelog"
fi

echo "building the $arch packages of speaker-daemons $version (log: $out/build.log)"
if ! (cd "$src" && dpkg-buildpackage "${build_args[@]}") >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  echo "$0: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
fi
mv "$out"/src/*.deb "$out"/src/*.changes "$out"/src/*.buildinfo "$out"/

echo "lintian:"
lintian --fail-on error,warning "$out"/*.changes 2>&1 | sed '/running with root privileges/d; s/^/  /'
echo "  no errors, no warnings"

echo "packages ($((SECONDS - start)) s):"
for deb in "$out"/*.deb; do echo "  $deb"; done
if [ "$arch" = "$host_arch" ]; then
  echo "install them with: sudo apt-get install ./$out/speaker-daemons_${version}_$arch.deb ./$out/libaec-bf-process-standin_${version}_$arch.deb ./$out/volume-tune_${version}_$arch.deb"
fi
