#!/usr/bin/env bash
# What volume_daemon costs while it captures, beside what ALSA itself costs: the
# daemon and arecord capture the same paced simulated microphone with the same
# period and buffer, side by side, for the same stretch. Prints, for each run and
# for each program, CPU seconds, voluntary context switches per second (all
# threads) and peak RSS, and the three ratios; then the median of each over the
# runs, which is what the goals are about: the machine's other load moves a single
# run by more than the difference measured. Goals: CPU at most 0.8x, wake-ups at
# most 1.02x, RSS at most 1.1x arecord's.
#   bench/capture-cost.sh [BUILD_DIR] [SECONDS] [RUNS]   (defaults: build, 60, 1)
#   ROOM_DBFS   the room's noise level (default -70: the volume rests at its floor,
#               so the measure is capture and metering; -50 adds a mixer run per
#               evaluation, which the step rule sends while vol_max caps the level)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=$(cd "${1:-build}" && pwd)
seconds=${2:-60}
runs=${3:-1}
work=$(mktemp -d /tmp/capture-cost.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A device root with a quiet configuration, a private redis-server and a room of
# steady noise, paced by the clock.
mkdir -p "$work/tmp" "$work/oem/etc" "$work/etc" "$work/usr/bin"
printf '[volume]\nenc_enable = preprocessing\n' >"$work/oem/etc/volctrl.conf"
: >"$work/etc/speaker.conf"
printf '#!/bin/sh\n' >"$work/usr/bin/amixer"
chmod +x "$work/usr/bin/amixer"
cat >"$work/asound.conf" <<CONF
pcm_type.micsim { lib "$build_dir/sim/libasound_module_pcm_micsim.so" }
pcm.mixmic { type micsim source "noise:${ROOM_DBFS:--70}" paced true }
CONF
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$work/asound.conf
export DEVICE_ROOT=$work

redis-server --port 0 --unixsocket "$work/tmp/redis.sock" --save '' --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/tmp/redis.sock" ] && break; sleep 0.05; done

# Figures of a process: CPU seconds and voluntary switches, both summed over its
# threads, and peak RSS. The CPU time is the scheduler's own count in nanoseconds
# (schedstat): the clock-tick figures of /proc/PID/stat only sample which process
# a tick finds running, and a process that runs some 60 us per 16 ms block is
# found so rarely that a three-minute run moved by a tenth from chance alone.
figures() {
  local pid=$1 cpu=0 switches=0 hwm t
  for t in /proc/"$pid"/task/*; do
    cpu=$((cpu + $(awk '{ print $1 }' "$t/schedstat")))
    switches=$((switches + $(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")))
  done
  cpu=$(awk -v ns="$cpu" 'BEGIN { print ns / 1e9 }')
  hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
  echo "$cpu $switches $hwm"
}

# One run: both programs started afresh, measured once settled, then stopped.
# Appends "daemon CPU, wake-ups, RSS, arecord CPU, wake-ups, RSS" to the runs file.
one_run() {
  local daemon recorder d_cpu0 d_sw0 a_cpu0 a_sw0 d_cpu1 d_sw1 d_hwm a_cpu1 a_sw1 a_hwm
  "$build_dir/volume_daemon/volume_daemon" >>"$work/daemon.log" 2>&1 &
  daemon=$!
  pids+=($daemon)
  arecord -q -D plug:mixmic -f S16_LE -r 16000 -c 4 --period-size=256 --buffer-size=1024 \
    -t raw /dev/null 2>>"$work/arecord.log" &
  recorder=$!
  pids+=($recorder)

  sleep 2  # both settled: devices open, configuration read
  read -r d_cpu0 d_sw0 _ < <(figures "$daemon")
  read -r a_cpu0 a_sw0 _ < <(figures "$recorder")
  sleep "$seconds"
  read -r d_cpu1 d_sw1 d_hwm < <(figures "$daemon")
  read -r a_cpu1 a_sw1 a_hwm < <(figures "$recorder")
  kill "$daemon" "$recorder" 2>/dev/null || true
  wait "$daemon" "$recorder" 2>/dev/null || true

  awk -v s="$seconds" -v dc0="$d_cpu0" -v dc1="$d_cpu1" -v ds0="$d_sw0" -v ds1="$d_sw1" -v dh="$d_hwm" \
      -v ac0="$a_cpu0" -v ac1="$a_cpu1" -v as0="$a_sw0" -v as1="$a_sw1" -v ah="$a_hwm" \
      'BEGIN { print dc1 - dc0, (ds1 - ds0) / s, dh, ac1 - ac0, (as1 - as0) / s, ah }' >>"$work/runs"
}

# The table of one set of figures.
table() {
  awk -v title="$1" '{
    dc = $1; dw = $2; dh = $3; ac = $4; aw = $5; ah = $6
    print title
    printf "%-14s %12s %18s %12s\n", "", "CPU s", "wake-ups / s", "peak RSS KiB"
    printf "%-14s %12.3f %18.1f %12d\n", "volume_daemon", dc, dw, dh
    printf "%-14s %12.3f %18.1f %12d\n", "arecord", ac, aw, ah
    printf "%-14s %12.2f %18.2f %12.2f\n", "ratio", (ac > 0 ? dc / ac : 0), (aw > 0 ? dw / aw : 0), dh / ah
  }'
}

# The median of each column (of each ratio too, taken run by run), the lower
# middle one for an even count.
medians() {
  awk '{ for (c = 1; c <= 6; ++c) v[c, NR] = $c
         r[1, NR] = ($4 > 0 ? $1 / $4 : 0); r[2, NR] = ($5 > 0 ? $2 / $5 : 0); r[3, NR] = $3 / $6 }
    function median(a, k, n,    i, j, t, x) {
      for (i = 1; i <= n; ++i) x[i] = a[k, i]
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && x[j - 1] > x[j]; --j) { t = x[j]; x[j] = x[j - 1]; x[j - 1] = t }
      return x[int((n + 1) / 2)]
    }
    END {
      for (c = 1; c <= 6; ++c) printf "%s ", median(v, c, NR)
      printf "\n%s %s %s\n", median(r, 1, NR), median(r, 2, NR), median(r, 3, NR)
    }' "$work/runs"
}

: >"$work/runs"
for run in $(seq "$runs"); do
  one_run
  tail -n 1 "$work/runs" | table "run $run of $runs: over $seconds s of paced capture, 256-frame periods, 1024-frame buffer"
done
if [ "$runs" -gt 1 ]; then
  medians >"$work/medians"
  head -n 1 "$work/medians" | table "median of $runs runs" | head -n 4
  read -r cpu_ratio wake_ratio rss_ratio < <(tail -n 1 "$work/medians")
  printf "%-14s %12.2f %18.2f %12.2f\n" "median ratio" "$cpu_ratio" "$wake_ratio" "$rss_ratio"
fi
printf "goals: CPU at most 0.8x, wake-ups at most 1.02x, RSS at most 1.1x\n"
