#!/usr/bin/env bash
# Makes the upgrade of the device test: the same packages with a higher version
# (VERSION+upgrade1), repacked from the built ones, so that no second build is
# needed. Only the version in the control data changes.
#   tests/device/repack.sh DEBDIR VERSION ARCH OUTDIR
set -euo pipefail
debdir=$1 version=$2 arch=$3 out=$4
new=$version+upgrade1
rm -rf "$out"
mkdir -p "$out/tree"
for p in speaker-daemons libaec-bf-process-standin volume-tune; do
  rm -rf "$out/tree"
  dpkg-deb -R "$debdir/${p}_${version}_$arch.deb" "$out/tree"
  sed -i "s/^Version: .*/Version: $new/" "$out/tree/DEBIAN/control"
  dpkg-deb --root-owner-group -Zxz -b "$out/tree" "$out/${p}_${new}_$arch.deb"
done
rm -rf "$out/tree"
echo "$new"
