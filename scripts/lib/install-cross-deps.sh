#!/usr/bin/env bash
# Installs what the aarch64 cross builds need. Idempotent: apt-get runs only when
# something is missing.
#   scripts/lib/install-cross-deps.sh              the cross compiler, qemu-user
#       and mmdebstrap, which unpacks the arm64 libraries into sysroots of their
#       own (scripts/lib/make-sysroot.sh): dpkg's architectures stay as they are
#   scripts/lib/install-cross-deps.sh --multiarch  also adds arm64 to dpkg's
#       architectures and installs the arm64 -dev packages beside the host's (they
#       are Multi-Arch: same); for dpkg-buildpackage -a arm64
#       (scripts/build-packages.sh --arch arm64), which needs them there
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/common.sh

multiarch=no
case "${1:-}" in
  '') ;;
  --multiarch) multiarch=yes ;;
  *) echo "usage: $0 [--multiarch]" >&2; exit 2 ;;
esac

# The host's own packages first: redis-server, cmake, pkg-config and the amd64
# libraries stay needed (tests reach the host's redis-server over its socket).
./scripts/install-deps.sh
./scripts/lib/apt-install-missing.sh g++-aarch64-linux-gnu qemu-user mmdebstrap
[ "$multiarch" = yes ] || exit 0

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "adding the arm64 architecture to dpkg"
  as_root dpkg --add-architecture arm64
fi

./scripts/lib/apt-install-missing.sh \
  libstdc++6:arm64 libgtest-dev:arm64 libgmock-dev:arm64 \
  libhiredis-dev:arm64 libasound2-dev:arm64 libcjson-dev:arm64 \
  libiniparser-dev:arm64 libbluetooth-dev:arm64 \
  libsndfile1-dev:arm64 libsoxr-dev:arm64 libsamplerate0-dev:arm64

# A Multi-Arch: same package must never push out its host twin; fail loudly if it did.
for p in libhiredis-dev libasound2-dev libcjson-dev libiniparser-dev libbluetooth-dev \
         libsndfile1-dev libsoxr-dev libsamplerate0-dev \
         libgtest-dev libgmock-dev libstdc++6; do
  if ! dpkg-query -W -f='${Status}' "$p:$host_arch" 2>/dev/null | grep -q "install ok installed"; then
    echo "error: $p:$host_arch is no longer installed" >&2
    exit 1
  fi
done
