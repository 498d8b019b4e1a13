#!/usr/bin/env bash
# volume_tune over ten minutes of a phone's recording (48 kHz mono) beside what
# installers know: sox converting the same file to 16 kHz. Both read the file from
# the page cache. The two run in turns (sox, volume_tune, sox, ...), so that a
# machine whose load changes meanwhile weighs on both alike; the median of each
# counts. Goal: volume_tune at most half of sox.
#   bench/volume_tune_sox.sh [BUILD_DIR] [RUNS]      (default: build, 3 runs)
# Beside the wall-clock time, the processor time (user + system, GNU time's)
# each took: the share a loaded machine leaves a program follows it.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
runs=${2:-3}
command -v sox >/dev/null || ./scripts/lib/apt-install-missing.sh sox
[ -x /usr/bin/time ] || ./scripts/lib/apt-install-missing.sh time
tune=$build_dir/tools/volume_tune/volume_tune
work=$(mktemp -d /tmp/volume_tune_sox.XXXXXX)
trap 'rm -rf "$work"' EXIT
recording=$work/phone.wav
"$build_dir/sim/micsim_render" "profile:120s@-70,120s@-35,120s@-60,60s@-30,180s@-65" 600 "$recording" \
  --rate 48000 --channels 1
cat "$recording" >/dev/null

# One run of a command: "wall user+system" in seconds.
timed() {
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f '%U %S' -o "$work/cpu" "$@" >/dev/null 2>"$work/err"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" '{ printf "%.3f %.3f\n", b - a, $1 + $2 }' "$work/cpu"
}

# The median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/sox"
: >"$work/tune"
for ((i = 1; i <= runs; i++)); do
  timed sox "$recording" -r 16000 "$work/out.wav" >>"$work/sox"
  timed "$tune" "$recording" >>"$work/tune"
done

sox_wall=$(cut -d' ' -f1 "$work/sox" | median)
sox_cpu=$(cut -d' ' -f2 "$work/sox" | median)
tune_wall=$(cut -d' ' -f1 "$work/tune" | median)
tune_cpu=$(cut -d' ' -f2 "$work/tune" | median)
printf 'recording: 600 s of 48 kHz mono (%s); median of %d runs each, in turns\n' \
  "$(du -h "$recording" | cut -f1)" "$runs"
printf 'sox in.wav -r 16000 out.wav: %6.3f s  (processor %6.3f s)   runs: %s\n' "$sox_wall" "$sox_cpu" \
  "$(cut -d' ' -f1 "$work/sox" | tr '\n' ' ')"
printf 'volume_tune in.wav:          %6.3f s  (processor %6.3f s)   runs: %s\n' "$tune_wall" "$tune_cpu" \
  "$(cut -d' ' -f1 "$work/tune" | tr '\n' ' ')"
printf 'ratio: %.2fx sox (goal at most 0.5x); processor time %.2fx\n' \
  "$(awk -v t="$tune_wall" -v s="$sox_wall" 'BEGIN { print t / s }')" \
  "$(awk -v t="$tune_cpu" -v s="$sox_cpu" 'BEGIN { print t / s }')"
