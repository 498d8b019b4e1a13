#!/usr/bin/env bash
# Builds the daemons as the firmware team does (docs/building.md) and checks what
# lands in the image: an arm64 sysroot holding only the daemons' -dev packages
# (scripts/lib/make-sysroot.sh, cached), "the vendor's library" (the stand-in compiled
# on its own, outside the build), the template toolchain file with Debian's cross
# compiler, DAEMONS_ONLY and USE_VENDOR_AEC, and two stages: one installed with
# --prefix, one with DESTDIR. Fails unless
#   - both stages hold the same files, and nothing was written outside them;
#   - every ELF file is AArch64, has no RPATH or RUNPATH, and holds no path of this
#     machine (checkout, build folder, sysroot);
#   - each program needs exactly the libraries docs/building.md lists, each of
#     them found in the sysroot or beside the vendor's library;
#   - the staged daemons answer --version and --check under qemu-aarch64 -L SYSROOT
#     (with LD_LIBRARY_PATH naming the sysroot's folders, so that no library of
#     this machine stands in for one of the board's);
#   - the newest glibc and libstdc++ symbol versions they need are the ones
#     docs/building.md gives.
# Then the daemons are built once more against a flat sysroot (Buildroot or Yocto
# style: libraries in usr/lib, no multiarch folders) made of the same packages,
# without optimisation (only where things are found is checked there), and run.
# Prints the times, the staged files with their sizes and each program's libraries.
#   BUILD_DIR   build folder (default: build-firmware)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

./scripts/lib/apt-install-missing.sh cmake make pkg-config g++-aarch64-linux-gnu qemu-user mmdebstrap

start=$SECONDS
sysroot=$(./scripts/lib/make-sysroot.sh daemons)
sysroot_seconds=$((SECONDS - start))

build_dir=${BUILD_DIR:-build-firmware}
rm -rf "$build_dir"
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
work=$build_dir/check
mkdir -p "$work/vendor"
fail() { echo "firmware-test: $*" >&2; exit 1; }

# The vendor delivers a library and nothing else; here the stand-in plays it.
aarch64-linux-gnu-g++ --sysroot="$sysroot" -std=c++20 -O2 -fPIC -shared \
  -Wl,-soname,libaec_bf_process.so -o "$work/vendor/libaec_bf_process.so" aec_standin/aec_bf_process.cpp

build_start=$SECONDS
cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/cross-toolchain.cmake" \
  -DCROSS_PREFIX=aarch64-linux-gnu- -DCROSS_SYSROOT="$sysroot" -DCROSS_LIBRARY_ARCHITECTURE=aarch64-linux-gnu \
  -DDAEMONS_ONLY=ON -DUSE_VENDOR_AEC=ON -DVENDOR_AEC_LIBRARY="$work/vendor/libaec_bf_process.so" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/ >"$work/configure.log"
cmake --build "$build_dir" -j "$(nproc)" >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; fail "the build failed"; }
build_seconds=$((SECONDS - build_start))
[ ! -e "$build_dir/aec_standin" ] || fail "the stand-in was built although the vendor's library is used"

# Both ways of staging, each with every component the image may take. Each
# --prefix install lists what it wrote in its manifest: all of it must be in the
# stage (a DESTDIR install puts DESTDIR before every path, even an absolute one).
components=(daemons systemd busybox-init manpages)
stage_prefix=$work/stage-prefix
stage_destdir=$work/stage-destdir
touch "$work/before-install"
sleep 1
for c in "${components[@]}"; do
  cmake --install "$build_dir" --strip --prefix "$stage_prefix" --component "$c" >/dev/null
  # CMake ends the manifest without a newline: the last path counts too.
  while IFS= read -r path || [ -n "$path" ]; do
    [[ "$path" == "$stage_prefix"/* ]] || fail "cmake --install --prefix --component $c wrote $path, outside the stage"
  done <"$build_dir/install_manifest_$c.txt"
  DESTDIR=$stage_destdir cmake --install "$build_dir" --strip --component "$c" >/dev/null
done
# What nothing else may have installed: the tool, the stand-in.
for c in volume-tune aec-standin; do
  cmake --install "$build_dir" --prefix "$work/stage-$c" --component "$c" >/dev/null
  [ -z "$(find "$work/stage-$c" -type f 2>/dev/null)" ] || fail "component $c installs files in a daemons-only build"
done

# And no staged path was touched on this machine's own root.
while IFS= read -r rel; do
  if [ -e "/$rel" ] && [ "/$rel" -nt "$work/before-install" ]; then
    fail "/$rel was written by the install"
  fi
done < <(cd "$stage_prefix" && find . -type f -printf '%P\n')
diff -r "$stage_prefix" "$stage_destdir" >/dev/null || fail "--prefix and DESTDIR stages differ: diff -r $stage_prefix $stage_destdir"

# The libraries a program needs must all be in the sysroot (or the vendor's folder):
# qemu-user's -L falls back to this machine's own files, which could hide a missing one.
find_in_sysroot() { # SYSROOT LIBRARY
  local d
  for d in lib/aarch64-linux-gnu usr/lib/aarch64-linux-gnu lib usr/lib; do
    [ -e "$1/$d/$2" ] && return 0
  done
  [ -e "$work/vendor/$2" ]
}

for stage in "$stage_prefix" "$stage_destdir"; do
  [ -x "$stage/usr/sbin/volume_daemon" ] && [ -x "$stage/usr/sbin/button_daemon" ] || fail "$stage: no daemons in usr/sbin"
  [ -f "$stage/etc/init.d/S90volume_daemon" ] && [ -f "$stage/lib/systemd/system/volume_daemon.service" ] ||
    fail "$stage: init scripts or units missing"
  grep -q '^DAEMON=/usr/sbin/\$NAME$' "$stage/etc/init.d/S90volume_daemon" || fail "the init script does not start /usr/sbin/volume_daemon"
  elves=()
  while IFS= read -r f; do
    if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then elves+=("$f"); fi
  done < <(find "$stage" -type f)
  [ ${#elves[@]} -eq 2 ] || fail "$stage: ${#elves[@]} ELF files, expected the two daemons: ${elves[*]}"
  for f in "${elves[@]}"; do
    readelf -h "$f" | grep -q 'Machine:[[:space:]]*AArch64' || fail "$f is not an AArch64 program"
    ! readelf -d "$f" | grep -qE '\((RPATH|RUNPATH)\)' || fail "$f has a run path: $(readelf -d "$f" | grep PATH)"
    for leak in "$source_dir" "$build_dir" "$sysroot" "$work"; do
      ! grep -qaF "$leak" "$f" || fail "$f holds the path $leak"
    done
    while IFS= read -r lib; do
      find_in_sysroot "$sysroot" "$lib" || fail "$f needs $lib, which is not in the sysroot"
    done < <(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  done
  tests/shipping/check_needed_libraries.sh docs/building.md "${elves[@]}" >"$work/needed.txt" ||
    fail "the staged programs need other libraries than docs/building.md lists"
done

# Run them as the board would, on a device root of valid files.
device=$work/device
mkdir -p "$device/oem/etc" "$device/etc" "$device/sys/class/gpio/gpio143" "$device/sys/class/gpio/gpio139"
printf '[volume]\nenc_enable = realtime\nenc_value = 5\nmax_volume_out = 26\nmin_volume_out = 15\n' >"$device/oem/etc/volctrl.conf"
printf '[sip_advance]\nechocancel = yes\n[system]\nmodel = SP-T5\n' >"$device/etc/speaker.conf"
printf '[bluetooth]\nenable=yes\nbind_list=["C4:7C:8D:6A:3E:02"]\n' >"$device/oem/etc/schedule.conf"
echo 0 >"$device/sys/class/gpio/gpio143/value"
echo 1 >"$device/sys/class/gpio/gpio139/value"
# The newest symbol versions the daemons need of glibc and of libstdc++ (Debian's
# cross g++ links its own C and C++ runtime, not the sysroot's): the board's must
# be at least these, and docs/building.md says which they are.
versions=$(aarch64-linux-gnu-objdump -T "$stage_prefix/usr/sbin/volume_daemon" "$stage_prefix/usr/sbin/button_daemon")
glibc=$(grep -o 'GLIBC_[0-9.]*' <<<"$versions" | sort -uV | tail -n 1)
glibcxx=$(grep -o 'GLIBCXX_[0-9.]*' <<<"$versions" | sort -uV | tail -n 1)
grep -qF "symbol versions up to \`$glibc\` and \`$glibcxx\`" docs/building.md ||
  fail "the daemons need symbol versions up to $glibc and $glibcxx; docs/building.md says otherwise"

# The loader looks in LD_LIBRARY_PATH before any ld.so.cache; without it, it would
# read this machine's cache (the sysroot has none) and could load arm64 libraries
# installed here instead of the sysroot's.
emulate=(qemu-aarch64 -L "$sysroot"
  -E "LD_LIBRARY_PATH=$work/vendor:/lib/aarch64-linux-gnu:/usr/lib/aarch64-linux-gnu:/lib:/usr/lib")
for daemon in volume_daemon button_daemon; do
  version=$("${emulate[@]}" "$stage_prefix/usr/sbin/$daemon" --version) || fail "$daemon --version failed"
  [[ "$version" == "$daemon 0."* || "$version" == "$daemon "[1-9]* ]] || fail "$daemon --version said: $version"
  if ! DEVICE_ROOT=$device "${emulate[@]}" "$stage_prefix/usr/sbin/$daemon" --check >"$work/$daemon-check.txt" 2>&1; then
    cat "$work/$daemon-check.txt" >&2
    fail "$daemon --check found something wrong with valid files"
  fi
  grep -q '^configuration ok' "$work/$daemon-check.txt" || fail "$daemon --check: $(tail -n 1 "$work/$daemon-check.txt")"
  echo "$version; --check: $(tail -n 1 "$work/$daemon-check.txt")"
done

# The same packages as a flat sysroot: the multiarch folders' contents moved into
# lib, usr/lib and usr/include, and the paths in pkg-config files, linker scripts
# and links that named those folders mended.
flat_start=$SECONDS
flat=$work/flat-sysroot
cp -al "$sysroot" "$flat" 2>/dev/null || cp -a "$sysroot" "$flat"
for d in lib usr/lib usr/include; do
  if [ -d "$flat/$d/aarch64-linux-gnu" ]; then
    cp -alf "$flat/$d/aarch64-linux-gnu/." "$flat/$d/"
    rm -rf "$flat/$d/aarch64-linux-gnu"
  fi
done
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  ln -sfn "${target//aarch64-linux-gnu\//}" "$link"
done < <(find "$flat" -type l -lname '*aarch64-linux-gnu/*' -print0)
# sed -i writes new files, so the cached sysroot's (linked) files stay as they are.
find "$flat/usr/lib/pkgconfig" -name '*.pc' -exec sed -i 's|/aarch64-linux-gnu||g' {} +
find "$flat/usr/lib" -maxdepth 1 -type f -name '*.so' -size -2k -exec grep -l 'GROUP' {} + |
  xargs -r sed -i 's|/aarch64-linux-gnu/|/|g'
! grep -rqs aarch64-linux-gnu "$flat/usr/lib/pkgconfig" "$flat/usr/lib/libc.so" || fail "the flat sysroot still names its multiarch folders"
flat_build=$work/build-flat
cmake -S . -B "$flat_build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/cross-toolchain.cmake" \
  -DCROSS_PREFIX=aarch64-linux-gnu- -DCROSS_SYSROOT="$flat" \
  -DDAEMONS_ONLY=ON -DUSE_VENDOR_AEC=ON -DVENDOR_AEC_LIBRARY="$work/vendor/libaec_bf_process.so" \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/ >"$work/configure-flat.log" 2>&1 ||
  { tail -n 30 "$work/configure-flat.log"; fail "configuring against the flat sysroot failed"; }
cmake --build "$flat_build" -j "$(nproc)" >"$work/build-flat.log" 2>&1 ||
  { tail -n 30 "$work/build-flat.log"; fail "the build against the flat sysroot failed"; }
for daemon in volume_daemon/volume_daemon button_daemon/button_daemon; do
  while IFS= read -r lib; do
    find_in_sysroot "$flat" "$lib" || fail "$daemon (flat sysroot) needs $lib, which is not in the flat sysroot"
  done < <(readelf -d "$flat_build/$daemon" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  version=$(qemu-aarch64 -L "$flat" -E "LD_LIBRARY_PATH=$work/vendor:/lib:/usr/lib" "$flat_build/$daemon" --version) ||
    fail "$daemon (flat sysroot) --version failed"
  echo "flat sysroot: $version"
done
tests/shipping/check_needed_libraries.sh docs/building.md "$flat_build/volume_daemon/volume_daemon" \
  "$flat_build/button_daemon/button_daemon" >/dev/null ||
  fail "built against the flat sysroot, the programs need other libraries than docs/building.md lists"
flat_seconds=$((SECONDS - flat_start))

echo "sysroot: $sysroot, $(du -sh "$sysroot" | cut -f1) ($sysroot_seconds s, 0 when cached)"
echo "cross build (configure and build, daemons only): $build_seconds s"
echo "flat sysroot (made, configured, built, run): $flat_seconds s"
echo "newest symbol versions needed: $glibc, $glibcxx"
echo "staged files (--prefix and DESTDIR stages are the same):"
(cd "$stage_prefix" && find . -type f -printf '  %10s  %P\n' | sort -k2)
echo "libraries each program needs:"
sed 's/^/  /' "$work/needed.txt"
echo "firmware-test: all checks passed ($((SECONDS - start)) s)"
