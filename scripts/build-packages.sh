#!/usr/bin/env bash
# Builds the Debian package for each architecture with CPack, in the device layout
# (/usr/sbin, /usr/lib/systemd/system, /etc/init.d), and checks that each installs
# and purges cleanly in a throwaway root (scripts/check-packages.sh):
#   build-pkg/speaker-daemons_<version>_amd64.deb      the host's
#   build-aarch64/speaker-daemons_<version>_arm64.deb  the board's
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-cross-deps.sh

cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
# Same settings as ./scripts/cross-test.sh, so after it this only packages.
cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null

packages=()
for dir in build-pkg build-aarch64; do
  cmake --build "$dir" -j "$(nproc)" --target volume_daemon button_daemon
  rm -f "$dir"/speaker-daemons_*.deb
  (cd "$dir" && cpack -G DEB >/dev/null)
  packages+=("$dir"/speaker-daemons_*.deb)
done

./scripts/check-packages.sh "${packages[@]}"
