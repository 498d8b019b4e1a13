#!/usr/bin/env bash
# Prints the stripped sizes of both arm64 daemons of a cross build, and of the
# stand-in for the vendor's preprocessing library, against the goal of 150 KiB each. Run ./scripts/cross-test.sh (or build build-aarch64) first.
#   bench/size-report.sh [BUILD_DIR]     (default: build-aarch64)
# "loaded" is text + data + bss as `size` counts them; the file is larger because
# the aarch64 linker aligns the writable segment to 64 KiB pages in the file.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build-aarch64}
goal_kib=150
strip_tool=aarch64-linux-gnu-strip
size_tool=aarch64-linux-gnu-size

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "stripped arm64 binaries in $build_dir (goal: under $goal_kib KiB each)"
printf '%-22s %10s %10s %12s  %s\n' binary bytes KiB "loaded" verdict
for bin in "$build_dir/volume_daemon/volume_daemon" "$build_dir/button_daemon/button_daemon" \
           "$build_dir/aec_standin/libaec_bf_process.so"; do
  daemon=$(basename "$bin")
  if [ ! -f "$bin" ]; then
    echo "size-report: no $daemon in $build_dir" >&2
    exit 1
  fi
  case "$(file -b "$bin")" in
    *"ARM aarch64"*) ;;
    *) echo "size-report: $bin is not an aarch64 program" >&2; exit 1 ;;
  esac
  "$strip_tool" -o "$work/$daemon" "$bin"
  bytes=$(stat -c %s "$work/$daemon")
  loaded=$("$size_tool" "$work/$daemon" | awk 'NR == 2 { print $4 }')
  verdict=ok
  if [ "$bytes" -ge $((goal_kib * 1024)) ]; then verdict="OVER THE GOAL"; fi
  printf '%-22s %10d %10s %12d  %s\n' "$daemon" "$bytes" "$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1024 }')" "$loaded" "$verdict"
done
