#!/usr/bin/env bash
# volume_tune over one hour of 4-channel 16 kHz audio beside libsndfile's decoding
# of the same file (the floor). The recording is a scripted room rendered by the
# simulated microphone's renderer; it is made once and kept in /tmp (460 MB).
#   bench/volume_tune_bench.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
recording=/tmp/volume_tune_bench_hour.wav
if [ ! -s "$recording" ]; then
  # Quiet nights, busy days: an hour of rooms that move the volume.
  "$build_dir/sim/micsim_render" "profile:300s@-70,120s@-35,300s@-60,60s@-30,420s@-65" 3600 "$recording" --loop
fi
# Once to bring the file into the page cache, then the measured runs.
cat "$recording" >/dev/null
"$build_dir/bench/volume_tune_bench" "$recording" 3
