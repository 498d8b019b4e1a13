#!/usr/bin/env bash
# Prints the stripped sizes on disk of both arm64 daemons of a cross build, and of
# the stand-in for the vendor's preprocessing library, and fails when a daemon is at
# or above the goal of 150 KiB (153 600 bytes); the stand-in is never shipped and
# only shown. Run ./scripts/cross-test.sh (or build build-aarch64) first.
#   bench/size-report.sh [BUILD_DIR]     (default: build-aarch64)
# "loaded" is text + data + bss as `size` counts them; the file adds the ELF headers,
# the symbol tables of the dynamic linker and the alignment of its segments
# (docs/building.md, "Size on the board").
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
over=0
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
  if [ "$daemon" = libaec_bf_process.so ]; then
    verdict="(not shipped)"
  elif [ "$bytes" -ge $((goal_kib * 1024)) ]; then
    verdict="OVER THE GOAL"
    over=1
  fi
  printf '%-22s %10d %10s %12d  %s\n' "$daemon" "$bytes" "$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1024 }')" "$loaded" "$verdict"
done
if [ "$over" -ne 0 ]; then
  echo "size-report: a daemon is at or over $goal_kib KiB stripped (docs/building.md, \"Size on the board\")" >&2
  exit 1
fi
