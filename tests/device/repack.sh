#!/usr/bin/env bash
# Makes the upgrade of the device test: the same packages with a higher version
# (VERSION+upgrade1), repacked from the built ones (the -dbgsym packages too), so
# that no second build is needed. Only the versions in the control data change.
#   tests/device/repack.sh DEBDIR VERSION ARCH OUTDIR
set -euo pipefail
debdir=$1 version=$2 arch=$3 out=$4
new=$version+upgrade1
rm -rf "$out"
mkdir -p "$out/tree"
for deb in "$debdir"/*_"${version}_$arch".deb; do
  p=$(basename "$deb" "_${version}_$arch.deb")
  rm -rf "$out/tree"
  dpkg-deb -R "$deb" "$out/tree"
  sed -i "s/^Version: .*/Version: $new/; s/(= $version)/(= $new)/g" "$out/tree/DEBIAN/control"
  dpkg-deb --root-owner-group -Zxz -b "$out/tree" "$out/${p}_${new}_$arch.deb" >/dev/null
done
rm -rf "$out/tree"
echo "$new"
