#!/usr/bin/env bash
# volume_tune over ten minutes of a phone's recording (48 kHz mono) beside what
# installers know: sox converting the same file to 16 kHz. Both read the file from
# the page cache; the best of five runs of each counts. Goal: volume_tune within
# 1.5 times sox. Installs sox when missing.
#   bench/volume_tune_sox.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
command -v sox >/dev/null || ./scripts/apt-install-missing.sh sox
work=$(mktemp -d /tmp/volume_tune_sox.XXXXXX)
trap 'rm -rf "$work"' EXIT
recording=$work/phone.wav
"$build_dir/sim/micsim_render" "profile:120s@-70,120s@-35,120s@-60,60s@-30,180s@-65" 600 "$recording" \
  --rate 48000 --channels 1
cat "$recording" >/dev/null

# The best wall-clock time of five runs of a command, in seconds.
best_of_five() {
  local best="" start end t
  for _ in 1 2 3 4 5; do
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}

sox_s=$(best_of_five sox "$recording" -r 16000 "$work/out.wav")
tune_s=$(best_of_five "$build_dir/tools/volume_tune/volume_tune" "$recording")
printf 'recording: 600 s of 48 kHz mono (%s)\n' "$(du -h "$recording" | cut -f1)"
printf 'sox in.wav -r 16000 out.wav: %6.3f s\n' "$sox_s"
printf 'volume_tune in.wav:          %6.3f s  (%.2fx sox; goal at most 1.5x)\n' "$tune_s" \
  "$(awk -v t="$tune_s" -v s="$sox_s" 'BEGIN { print t / s }')"
