#!/usr/bin/env bash
# The checks of scripts/device-test.sh, which prepares what they need and passes
# it in DT_* variables: DT_ARCH, DT_DEBDIR, DT_VERSION, DT_LOGS, DT_ROOTFS (the
# cached root file system, only read), DT_PLUGIN (the simulated microphone built
# for DT_ARCH), DT_PREVIOUS (the previous release's packages), DT_KEEP (1: keep
# each container's upper layer in DT_LOGS), DT_EMULATED (1: the container's
# programs run through qemu-user). Each container runs on an overlay of
# DT_ROOTFS in a folder of its own under /var/tmp, removed at the end with
# everything the run started.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
logs=$DT_LOGS
work=$(mktemp -d /var/tmp/speaker-device-test.XXXXXX)
button=C4:7C:8D:6A:3E:01
vol_min=15 vol_max=26
watchdog_sec=10
# Under qemu-user every program of the container, systemd and systemctl included,
# runs several times slower: each time limit is this many times as long there.
# What is checked stays the same; only the time allowed grows.
slack=1
[ "${DT_EMULATED:-0}" = 1 ] && slack=3
nspawn_pid="" leader="" merged=""
rows=() failed=0

# ---- the host before: cgroup folders and TCP listeners, compared at the end ---
cgroup_dirs() { find /sys/fs/cgroup -mindepth 1 -type d 2>/dev/null | sort; }
tcp_listeners() { ss -Hltn 2>/dev/null | awk '{print $4}' | sort; }
cgroup_dirs >"$work/cgroups.before"
# What systemd-nspawn leaves in the host's /run (locks, propagation folders).
nspawn_run=/run/systemd/nspawn
[ -e "$nspawn_run" ] && nspawn_run_was_there=1 || nspawn_run_was_there=0
tcp_listeners >"$work/tcp.before"

# ---- containers ----------------------------------------------------------------
overlay() {  # overlay NAME: a fresh writable tree over the cached root file system
  local d=$work/$1
  mkdir -p "$d/upper" "$d/work" "$d/root"
  mount -t overlay overlay -o "lowerdir=$DT_ROOTFS,upperdir=$d/upper,workdir=$d/work" "$d/root"
  merged=$d/root
}

# boot NAME [COMMAND...]: boots the tree in $merged with systemd (no command) or
# with the command as PID 1; sets nspawn_pid and leader (PID 1, as the host sees it).
boot() {
  local name=$1; shift
  local how=(-b)
  [ $# -eq 0 ] || how=("$@")
  systemd-nspawn -q -D "$merged" --register=no --keep-unit --private-network -M "$name" \
    --console=pipe "${how[@]}" </dev/null >"$logs/$name.console" 2>&1 &
  nspawn_pid=$!
  leader=""
  local i
  for i in $(seq $((300 * slack))); do
    # PID 1 of the container: the process under nspawn whose own namespace calls it 1.
    local p
    for p in $(pgrep -P "$nspawn_pid") $(pgrep -P "$(pgrep -P "$nspawn_pid" | head -n 1)" 2>/dev/null); do
      if [ "$(awk '/^NSpid:/ {print $NF}' "/proc/$p/status" 2>/dev/null)" = 1 ]; then leader=$p; break 2; fi
    done
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$leader" ] || { echo "the container $name did not start:"; cat "$logs/$name.console"; return 1; }
}

# Runs a command in the container (all its namespaces), with a clean environment.
ct() {
  timeout $((${ct_limit:-120} * slack)) nsenter -t "$leader" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

# power_off [SIGNAL]: asks PID 1 to power off and waits for nspawn to end.
power_off() {
  [ -n "$nspawn_pid" ] || return 0
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    # Sent from inside: qemu-user numbers the real-time signals of its guest
    # otherwise than the host, so the host's RTMIN+4 is not the container's.
    ct_limit=10 ct kill "-${1:-RTMIN+4}" 1 2>/dev/null || kill "-${1:-RTMIN+4}" "$leader" 2>/dev/null || true
    local i
    for i in $(seq $((600 * slack))); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      echo "the container did not power off in $((60 * slack)) s: killed"
      kill -KILL "$leader" 2>/dev/null || true
      kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
  fi
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid="" leader=""
}

cleanup() {
  power_off >>"$logs/checks.log" 2>&1
  local m
  for m in "$work"/*/root; do mountpoint -q "$m" && umount "$m"; done
  if [ "${DT_KEEP:-0}" = 1 ]; then
    for m in "$work"/*/upper; do
      [ -d "$m" ] && { cp -a "$m" "$logs/$(basename "$(dirname "$m")")-written" 2>/dev/null || true; }
    done
  fi
  rm -rf "$work"
  rm -rf "$nspawn_run/propagate/speaker-device" "$nspawn_run/propagate/speaker-busybox"
  [ "$nspawn_run_was_there" = 1 ] || rm -rf "$nspawn_run"
  # Control groups the containers left behind (deepest first).
  if [ -f "$logs/cgroups.before" ]; then
    comm -13 "$logs/cgroups.before" <(cgroup_dirs) | sort -r | while read -r d; do rmdir "$d" 2>/dev/null; done
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cp "$work/cgroups.before" "$logs/cgroups.before"

# ---- checks and the table ----------------------------------------------------
now() { echo "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
# check NAME FUNCTION [ARGS]: runs it (its output goes to the log) and adds a row.
check() {
  local name=$1; shift
  local t0 result=PASS
  t0=$(now)
  echo "---- $name" >>"$logs/checks.log"
  "$@" >>"$logs/checks.log" 2>&1 || { result=FAIL; failed=1; }
  rows+=("$(printf '%-68s %-4s %6s' "$name" "$result" "$(since "$t0")")")
  echo "${rows[-1]}"
}
# wait_until SECONDS COMMAND...: true once the command is, false after the limit
# (SECONDS times the slack).
wait_until() {
  local end
  end=$(awk -v a="$EPOCHREALTIME" -v s="$1" -v k="$slack" 'BEGIN { printf "%.3f", a + s * k }'); shift
  while :; do
    "$@" && return 0
    awk -v a="$EPOCHREALTIME" -v e="$end" 'BEGIN { exit !(a >= e) }' && return 1
    sleep 0.3
  done
}
# settle SECONDS: time for what must not happen to show, times the slack.
settle() { sleep "$(awk -v s="$1" -v k="$slack" 'BEGIN { print s * k }')"; }
# A process's command line, whether it runs natively or through the emulator,
# which stands in front of it: "sleep 86398" or ".../qemu-... /usr/bin/sleep sleep 86398".
cmdline_is() { printf '(^| )%s$' "$1"; }
prop() { ct systemctl show -P "$2" "$1.service"; }
redis() { ct redis-cli -s /tmp/redis.sock --raw "$@"; }
running() { [ "$(prop "$1" ActiveState)/$(prop "$1" SubState)" = active/running ]; }
status_has() { prop "$1" StatusText | grep -q -- "$2"; }
fail() { echo "FAILED: $*"; return 1; }

# ---- the simulated device ------------------------------------------------------
put() {  # put PATH MODE < text: a file in the container's tree
  mkdir -p "$(dirname "$merged$1")"
  cat >"$merged$1"
  chmod "$2" "$merged$1"
}
# The simulated microphone: mic SOURCE [KEY VALUE...] rewrites the ALSA
# configuration; the daemon's next opening of the device reads it.
mic() {
  local source=$1; shift
  mkdir -p "$merged/etc/devtest"
  {
    echo 'pcm_type.micsim { lib "/usr/local/lib/devtest/libasound_module_pcm_micsim.so" }'
    echo 'pcm.mixmic {'
    echo '  type micsim'
    echo "  source \"$source\""
    echo '  event_log "/var/log/devtest/micsim.log"'
    while [ $# -ge 2 ]; do echo "  $1 $2"; shift 2; done
    echo '}'
  } >"$merged/etc/devtest/asound.conf.new"
  mv "$merged/etc/devtest/asound.conf.new" "$merged/etc/devtest/asound.conf"
}
press_seq=0
# press SEQ: the button advertises a press with this sequence number (a btsnoop
# record of an LE Advertising Report, H4 framing) in the feeder's spool.
press() {
  local seq=$1 addr="" b
  for b in $(echo "$button" | tr ':' ' '); do addr="\\x$b$addr"; done
  local hi lo
  hi=$(printf '\\x%02x' $((seq >> 8))) lo=$(printf '\\x%02x' $((seq & 255)))
  # 26 bytes: event 0x3E, 23 parameter bytes, one report with 11 bytes of data.
  local packet="\\x04\\x3e\\x17\\x02\\x01\\x00\\x00$addr\\x0b\\x02\\x01\\x06\\x07\\x16\\xe0\\xfe\\x20\\x03$hi$lo\\xc4"
  press_seq=$((press_seq + 1))
  local f
  f=$merged/var/lib/devtest/presses/$(printf %04d "$press_seq").bin
  printf "\\x00\\x00\\x00\\x1a\\x00\\x00\\x00\\x1a\\x00\\x00\\x00\\x03\\x00\\x00\\x00\\x00\\x00\\xe0\\x3a\\xb4\\x4d\\x3c\\x2b\\x1a$packet" >"$f.new"
  mv "$f.new" "$f"
}

lay_out_device() {
  put /oem/etc/volctrl.conf 644 <<EOF
[volume]
enc_enable = preprocessing
enc_value = 5
max_volume_out = $vol_max
min_volume_out = $vol_min
wl_microphone_mode = interrupt
EOF
  put /etc/speaker.conf 644 <<'EOF'
[system]
model = SPK-T5
[sip_advance]
echocancel = no
EOF
  # /oem/etc/schedule.conf comes after the install: a machine without it first.
  mkdir -p "$merged/var/log/devtest" "$merged/var/lib/devtest/presses"
  # The mixer tool and the wireless-microphone script log what they are asked.
  # The script's "start" also starts a background service of its own, as the
  # device's may, which "stop" ends; it notes what it inherited from the daemon.
  # While /var/lib/devtest/mic.hang exists, "stop" hangs (the process itself, as
  # a script stuck in a tool would).
  put /usr/bin/amixer 755 <<'EOF'
#!/bin/sh
echo "$(date +%s.%N) $*" >>/var/log/devtest/amixer.log
EOF
  put /etc/scripts/wirless_mic_ctrl.sh 755 <<'EOF'
#!/bin/sh
echo "$(date +%s.%N) $*" >>/var/log/devtest/wireless_mic.log
env | grep -E '^(NOTIFY_SOCKET|WATCHDOG_[A-Z]*)=' >>/var/log/devtest/wireless_mic.env
pidfile=/var/lib/devtest/mic.pid
case "$1" in
  start)
    [ -f $pidfile ] && kill -0 "$(cat $pidfile)" 2>/dev/null && exit 0
    setsid sleep 100000 </dev/null >/dev/null 2>&1 &
    echo $! >$pidfile ;;
  stop)
    [ -f /var/lib/devtest/mic.hang ] && exec sleep 86398
    [ -f $pidfile ] && kill "$(cat $pidfile)" 2>/dev/null
    rm -f $pidfile ;;
esac
exit 0
EOF
  mkdir -p "$merged/usr/local/lib/devtest"
  cp "$DT_PLUGIN" "$merged/usr/local/lib/devtest/"
  mic "noise:-75"
  lay_out_dropins
  [ "${DT_EMULATED:-0}" != 1 ] || lay_out_emulation
  # The Bluetooth controller: a replayed capture through a FIFO, fed by a unit
  # that is stopped and started with button_daemon, so that each start of the
  # daemon reads a fresh capture (the header, then the latest press again, as a
  # button advertises its last press again and again, then the new ones).
  put /etc/systemd/system/devtest-hci-feeder.service 644 <<'EOF'
[Unit]
Description=Replayed HCI events for button_daemon
PartOf=button_daemon.service
Before=button_daemon.service
[Service]
ExecStartPre=/bin/sh -c 'mkdir -p /run/devtest && { [ -p /run/devtest/hci.fifo ] || mkfifo -m 600 /run/devtest/hci.fifo; }'
ExecStart=/usr/local/lib/devtest/hci-feeder
EOF
  put /usr/local/lib/devtest/hci-feeder 755 <<'EOF'
#!/bin/sh
# Read and write, so that opening never waits for the daemon.
exec 3<>/run/devtest/hci.fifo
printf 'btsnoop\000\000\000\000\001\000\000\003\352' >&3
# The button advertises its latest press again, then what comes after it.
n=$(ls /var/lib/devtest/presses | grep -c '\.bin$')
[ "$n" -gt 0 ] || n=1
while :; do
  f=/var/lib/devtest/presses/$(printf %04d "$n").bin
  if [ -f "$f" ]; then cat "$f" >&3; n=$((n + 1)); else sleep 0.2; fi
done
EOF
  # The packages, where apt's unprivileged downloader may read them; the previous
  # release's for the upgrade.
  mkdir -p "$merged/var/tmp/debs/previous"
  cp "$DT_DEBDIR"/*_"$DT_VERSION"_"$DT_ARCH".deb "$merged/var/tmp/debs/"
  cp "$DT_PREVIOUS"/*.deb "$merged/var/tmp/debs/previous/"
  chmod -R a+rX "$merged/var/tmp/debs"
}
# What qemu-user cannot do, settled in the container's root and nowhere else: the
# packages stay as they are for the board.
lay_out_emulation() {
  # Debian's redis-server.service runs Redis in a user namespace of its own
  # (PrivateUsers=yes); systemd's helper that sets it up fails under qemu-user,
  # and Redis with it, though the daemons never rely on that namespace.
  put /etc/systemd/system/redis-server.service.d/emulation.conf 644 <<'EOF'
[Service]
PrivateUsers=no
EOF
  # A unit that takes credentials (LoadCredential=) fails before it runs: systemd's
  # step that sets them up ends with EINVAL under qemu-user. Among them are
  # systemd-sysusers, systemd-sysctl, systemd-tmpfiles-setup and
  # systemd-tmpfiles-setup-dev, whose failure leaves the boot degraded. The
  # container is given no credential, so without the setting they do all they
  # would have done.
  local unit
  for unit in $(grep -l '^LoadCredential=' "$merged"/lib/systemd/system/*.service); do
    put "/etc/systemd/system/${unit##*/}.d/emulation.conf" 644 <<'EOF'
[Service]
LoadCredential=
EOF
  done
}
# The test's own drop-ins: the simulated microphone in place of the board's, its
# stand-ins' logs writable under the sandbox, and the replayed HCI capture (a unit
# that is stopped and started with button_daemon, so that each start of the
# daemon reads a fresh capture).
emulation_dropin=/etc/systemd/system/volume_daemon.service.d/emulation.conf
lay_out_dropins() {
  put /etc/systemd/system/volume_daemon.service.d/devtest.conf 644 <<'EOF'
[Service]
Environment=ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:/etc/devtest/asound.conf
ReadWritePaths=/var/log/devtest /var/lib/devtest
EOF
  put /etc/systemd/system/button_daemon.service.d/devtest.conf 644 <<'EOF'
[Unit]
Wants=devtest-hci-feeder.service
After=devtest-hci-feeder.service
[Service]
Environment=BT_HCI_REPLAY=/run/devtest/hci.fifo
EOF
  # systemd cannot give a unit a network namespace of its own under qemu-user (its
  # set-up ends with EIO, and the unit with status 225/NETWORK), and volume_daemon's
  # unit asks for one. The unit is rated as shipped all the same (c_security).
  [ "${DT_EMULATED:-0}" != 1 ] || put "$emulation_dropin" 644 <<'EOF'
[Service]
PrivateNetwork=no
EOF
}

# ---- the checks under systemd ------------------------------------------------
debs="./speaker-daemons_${DT_VERSION}_$DT_ARCH.deb ./libaec-bf-process-standin_${DT_VERSION}_$DT_ARCH.deb ./volume-tune_${DT_VERSION}_$DT_ARCH.deb"
installed_at=0
c_boot() {
  wait_until 120 eval 'ct systemctl is-system-running 2>/dev/null | grep -q -x -E "running|degraded"'
  local ok=$?
  ct systemctl is-system-running
  ct systemctl --failed --no-legend
  [ $ok -eq 0 ]
}
c_install() {
  ct_limit=300 ct sh -c "cd /var/tmp/debs && DEBIAN_FRONTEND=noninteractive apt-get install -y $debs" >"$logs/install.log" 2>&1
  local rc=$?
  installed_at=$SECONDS
  cat "$logs/install.log"
  [ $rc -eq 0 ] || fail "apt-get install: status $rc"
}
c_install_quiet() {
  ! grep -E -i 'Could not execute|Job for .* failed|error|warning' "$logs/install.log" || fail "apt-get install printed the lines above"
}
c_dbgsym() {
  ls "$merged"/var/tmp/debs/*-dbgsym_*.deb >/dev/null 2>&1 || fail "no -dbgsym packages were built"
  ct sh -c 'cd /var/tmp/debs && DEBIAN_FRONTEND=noninteractive apt-get install -y ./*-dbgsym_*.deb && dpkg -l "*-dbgsym"'
}
c_button_condition() {
  # Without its configuration the unit is skipped, not failed; with it, it starts.
  echo "button_daemon: $(prop button_daemon ActiveState), condition result $(prop button_daemon ConditionResult)"
  [ "$(prop button_daemon ConditionResult)" = no ] || fail "button_daemon was not skipped"
  [ "$(prop button_daemon ActiveState)" = inactive ] || return 1
  put /oem/etc/schedule.conf 644 <<EOF
[bluetooth]
enable=yes
bind_list=["$button"]
EOF
  ct systemctl start button_daemon.service || return 1
  installed_at=$SECONDS
}
c_active() {
  local left=$((installed_at + 10 - SECONDS)) d
  [ $left -le 0 ] || sleep "$left"
  for d in volume_daemon button_daemon; do
    echo "$d: $(prop $d ActiveState)/$(prop $d SubState), NRestarts=$(prop $d NRestarts), status: $(prop $d StatusText)"
    running $d || return 1
    [ "$(prop $d NRestarts)" = 0 ] || return 1
    [ -n "$(prop $d StatusText)" ] || return 1
  done
}
c_locks() {
  # The sandbox leaves each daemon its lock file: it holds it, with its pid in it.
  local d
  for d in volume_daemon button_daemon; do
    echo "$d: MainPID $(prop $d MainPID), /run/$d.lock: $(ct cat /run/$d.lock 2>&1)"
    [ "$(ct cat /run/$d.lock | tr -d ' \n')" = "$(prop $d MainPID)" ] || fail "$d does not hold its lock file" || return 1
    ! ct journalctl -u $d.service --no-pager -o cat | grep -i 'lock file\|one-instance guard' || fail "$d could not lock" || return 1
  done
}
c_noise() {
  wait_until 30 eval '[ -n "$(redis HGET noise_check noise)" ] && [ -n "$(redis HGET noise_check intercom)" ]'
  redis HGETALL noise_check
}
mic_lines() { awk -v w="$1" '$NF == w { n++ } END { print n + 0 }' "$merged/var/log/devtest/wireless_mic.log" 2>/dev/null || echo 0; }
c_sip() {
  local stops_before
  stops_before=$(mic_lines stop)
  redis PUBLISH volume-event-channel '{"name":"SIP","action":"on"}'
  wait_until 10 eval 'status_has volume_daemon "capture paused by a SIP call" && status_has volume_daemon "regulation paused"'
  local ok=$?
  prop volume_daemon StatusText
  wait_until 10 eval '[ "$(mic_lines stop)" -gt '"$stops_before"' ]' || fail "no stop for the microphone script"
  [ $ok -eq 0 ]
}
c_sip_off() {
  # The room gets loud while the call goes on: the capture that the end of the
  # call opens again hears it.
  mic "noise:-30"
  local starts_before
  starts_before=$(mic_lines start)
  redis PUBLISH volume-event-channel '{"name":"SIP","action":"off"}'
  wait_until 10 eval 'status_has volume_daemon capturing && status_has volume_daemon "regulation on"'
  local ok=$?
  prop volume_daemon StatusText
  wait_until 10 eval '[ "$(mic_lines start)" -gt '"$starts_before"' ]' || fail "no start for the microphone script"
  cat "$merged/var/log/devtest/wireless_mic.log"
  [ $ok -eq 0 ]
}
c_mic_env() {
  [ ! -s "$merged/var/log/devtest/wireless_mic.env" ] || { cat "$merged/var/log/devtest/wireless_mic.env"; return 1; }
}
level_now() { prop volume_daemon StatusText | sed -n 's/.*volume level \([0-9]*\).*/\1/p'; }
c_loud() {
  local seen="" l
  wait_until 60 eval 'l=$(level_now); seen="$seen $l"; [ -n "$l" ] && [ "$l" -gt '"$vol_min"' ] && [ -s "$merged/var/log/devtest/amixer.log" ]'
  local ok=$?
  echo "levels seen:$seen"
  cat "$merged/var/log/devtest/amixer.log" 2>/dev/null
  for l in $seen; do [ "$l" -ge $vol_min ] && [ "$l" -le $vol_max ] || fail "level $l out of $vol_min..$vol_max"; done
  grep -q -- "-q sset Master,0 [0-9]" "$merged/var/log/devtest/amixer.log" || fail "no mixer command"
  [ $ok -eq 0 ]
}
seq_log() { cat "$merged/oem/etc/bluetooth_log.conf" 2>/dev/null; }
c_press() {
  press 1
  wait_until 15 eval '[ "$(redis LLEN bluetooth-channel)" = 1 ] && [ "$(redis LLEN writelog-channel)" = 1 ]'
  local ok=$?
  redis LRANGE bluetooth-channel 0 -1
  redis LRANGE writelog-channel 0 -1
  seq_log
  [ $ok -eq 0 ] || return 1
  redis LRANGE bluetooth-channel 0 -1 | grep -q '"key_action":"yes"' || return 1
  redis LRANGE writelog-channel 0 -1 | grep -q "CardID: $button" || return 1
  seq_log | grep -q -x "\[$button\]" && seq_log | grep -q -x 'seq=1'
}
c_press_restart() {
  ct systemctl restart button_daemon.service || return 1
  running button_daemon || return 1
  # The replayed capture holds the press again; 5 s for it to come through.
  settle 5
  [ "$(redis LLEN bluetooth-channel)" = 1 ] || fail "reported again: $(redis LRANGE bluetooth-channel 0 -1)"
}
c_kill9() {
  local before
  before=$(prop "$1" MainPID)
  ct kill -9 "$before"
  wait_until 20 eval 'running '"$1"' && [ "$(prop '"$1"' MainPID)" != '"$before"' ] && [ "$(prop '"$1"' MainPID)" != 0 ]'
}
mic_service() { ct sh -c 'p=$(cat /var/lib/devtest/mic.pid 2>/dev/null) && kill -0 "$p" 2>/dev/null && echo "$p"'; }
c_mic_service_kept() {
  # The wireless microphone's background service lives on across a restart of the
  # daemon, which does not ask the script to start it again.
  local before starts_before
  before=$(mic_service) || fail "the microphone's service is not running" || return 1
  starts_before=$(mic_lines start)
  ct systemctl restart volume_daemon.service || return 1
  wait_until 10 running volume_daemon
  settle 2
  cat "$merged/var/log/devtest/wireless_mic.log"
  echo "microphone service: $before, then $(mic_service)"
  [ "$(mic_service)" = "$before" ] || fail "the microphone's service did not survive the restart" || return 1
  [ "$(mic_lines start)" = "$starts_before" ] || fail "the script was asked to start at the restart"
}
c_stop_children() {
  # A script that hangs when it is run does not outlive the daemon's stop.
  touch "$merged/var/lib/devtest/mic.hang"
  redis PUBLISH volume-event-channel '{"name":"SIP","action":"on"}'
  wait_until 4 eval 'ct pgrep -f "$(cmdline_is "sleep 86398")" >/dev/null'
  local ok=$?
  ct systemctl stop volume_daemon.service
  rm -f "$merged/var/lib/devtest/mic.hang"
  ct ps -e -o pid,ppid,args
  local left=0
  if ct pgrep -f "$(cmdline_is "sleep 86398")"; then
    left=1
    ct pkill -f "$(cmdline_is "sleep 86398")"
  fi
  ct systemctl start volume_daemon.service
  [ $ok -eq 0 ] || fail "the script never hung" || return 1
  [ $left -eq 0 ] || fail "the hung script outlived the daemon"
}
hang_seen=""
stalled_seen=no
c_hang() {
  local before
  before=$(prop volume_daemon MainPID)
  : >"$merged/var/log/devtest/micsim.log"
  mic "noise:-75" hang_after 30
  # The device is opened again at the end of a call.
  redis PUBLISH volume-event-channel '{"name":"SIP","action":"on"}'
  sleep 1
  redis PUBLISH volume-event-channel '{"name":"SIP","action":"off"}'
  wait_until 15 grep -q -x hang "$merged/var/log/devtest/micsim.log" || fail "the simulated microphone never hung"
  hang_seen=$(now)
  # The next start must find a working microphone.
  mic "noise:-75"
  # The watchdog's own period is the unit's: only the time after it has slack.
  local limit=$((watchdog_sec + 5 * slack))
  slack=1 wait_until "$limit" eval 'status_has volume_daemon stalled && stalled_seen=yes; [ "$(prop volume_daemon MainPID)" != '"$before"' ]'
  local ok=$?
  echo "restarted $(since "$hang_seen") s after the hang; NRestarts=$(prop volume_daemon NRestarts); stalled in status: $stalled_seen"
  ct journalctl -u volume_daemon.service --no-pager -n 15
  [ $ok -eq 0 ]
}
c_stalled() { [ "$stalled_seen" = yes ]; }
c_silent() {
  # A microphone that opens but delivers nothing, for longer than the watchdog's
  # period, is no fault of the daemon: no restart, and the status line tells.
  wait_until 20 running volume_daemon
  local pid restarts
  pid=$(prop volume_daemon MainPID) restarts=$(prop volume_daemon NRestarts)
  mic "noise:-75" stall_after 0
  # The device is opened again at the end of a call.
  redis PUBLISH volume-event-channel '{"name":"SIP","action":"on"}'
  sleep 1
  redis PUBLISH volume-event-channel '{"name":"SIP","action":"off"}'
  sleep $((watchdog_sec + 5 * slack))
  local status
  status=$(prop volume_daemon StatusText)
  echo "MainPID $pid -> $(prop volume_daemon MainPID), NRestarts $restarts -> $(prop volume_daemon NRestarts); status: $status"
  mic "noise:-75"
  [ "$(prop volume_daemon MainPID)" = "$pid" ] && [ "$(prop volume_daemon NRestarts)" = "$restarts" ] ||
    fail "restarted while the microphone was silent" || return 1
  echo "$status" | grep -q -i microphone || fail "the status line does not name the microphone"
}
c_stop() {
  local t0 d
  for d in volume_daemon button_daemon; do
    running $d || wait_until 20 running $d
    t0=$(now)
    ct systemctl stop $d.service
    local took
    took=$(since "$t0")
    echo "$d: stopped in $took s"
    awk -v t="$took" -v l="$slack" 'BEGIN { exit !(t < l) }' || fail "$d took $took s to stop"
    ct systemctl start $d.service || return 1
  done
}
c_redis_down() {
  # Masked as well, or starting the daemons would start Redis with them.
  ct systemctl stop redis-server.service
  ct systemctl mask --runtime redis-server.service
  if ct systemctl restart volume_daemon.service; then
    fail "systemctl restart volume_daemon succeeded without Redis: $(prop volume_daemon StatusText)"
  fi
}
c_redis_back() {
  ct systemctl unmask --runtime redis-server.service
  ct systemctl start redis-server.service || return 1
  redis DEL noise_check
  local n
  n=$(redis LLEN bluetooth-channel)
  press 2
  wait_until 40 eval 'running volume_daemon && running button_daemon && [ -n "$(redis HGET noise_check noise)" ] && [ "$(redis LLEN bluetooth-channel)" -gt '"$n"' ]'
  local ok=$?
  echo "volume_daemon: $(prop volume_daemon StatusText); button_daemon: $(prop button_daemon StatusText)"
  redis LRANGE bluetooth-channel 0 -1
  [ $ok -eq 0 ]
}
security=()
c_security() {
  # Each unit's exposure, as systemd-analyze security rates it, stays at or below
  # its bound.
  local d limit score ok=0
  # As shipped: what emulation needs is set aside while they are rated (the
  # running daemons keep it).
  if [ -f "$merged$emulation_dropin" ]; then
    mv "$merged$emulation_dropin" "$work/emulation.conf"
    ct systemctl daemon-reload
  fi
  for d in volume_daemon:3.0 button_daemon:2.5; do
    limit=${d#*:} d=${d%:*}
    ct systemd-analyze security --no-pager "$d.service" >"$logs/security-$d.txt" 2>&1
    score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$logs/security-$d.txt")
    security+=("$d.service: $(grep -o 'Overall exposure level.*' "$logs/security-$d.txt") (at most $limit)")
    [ -n "$score" ] && awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s <= l) }' || ok=1
  done
  if [ -f "$work/emulation.conf" ]; then
    mv "$work/emulation.conf" "$merged$emulation_dropin"
    ct systemctl daemon-reload
  fi
  printf '%s\n' "${security[@]}"
  return $ok
}
c_dropin_example() {
  # The shipped drop-in for a microphone script that needs more loads, opens what
  # it says, and the daemon still runs under it.
  local conf=/usr/share/doc/speaker-daemons/examples/volume_daemon-microphone-script.conf ok=0
  local cursor
  cursor=$(ct journalctl -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p')
  ct cp "$conf" /etc/systemd/system/volume_daemon.service.d/microphone-script.conf || return 1
  ct systemctl daemon-reload
  ct systemctl restart volume_daemon.service || ok=1
  wait_until 10 running volume_daemon || ok=1
  prop volume_daemon ProtectKernelModules | grep -q -x no || ok=1
  prop volume_daemon CapabilityBoundingSet | grep -q cap_sys_module || ok=1
  prop volume_daemon SystemCallFilter | grep -q -w init_module || ok=1
  prop volume_daemon RestrictAddressFamilies | grep -q AF_INET || ok=1
  ct systemd-analyze security --no-pager volume_daemon.service | grep -o 'Overall exposure level.*'
  ct journalctl --after-cursor="$cursor" --no-pager -o cat | grep -E -i 'unknown (key|lvalue)|failed to parse|invalid' && ok=1
  ct rm /etc/systemd/system/volume_daemon.service.d/microphone-script.conf
  ct systemctl daemon-reload
  ct systemctl restart volume_daemon.service || ok=1
  return $ok
}
our_packages="speaker-daemons libaec-bf-process-standin volume-tune"
our_dbgsym="speaker-daemons-dbgsym libaec-bf-process-standin-dbgsym volume-tune-dbgsym"
daemon_processes() { ct pgrep -a -x volume_daemon; local v=$?; ct pgrep -a -x button_daemon || [ $v -eq 0 ]; }
c_remove() {
  # The test's own additions go first, as an installer's would not be there.
  rm -rf "$merged/etc/systemd/system/volume_daemon.service.d" "$merged/etc/systemd/system/button_daemon.service.d"
  ct systemctl daemon-reload
  wait_until 20 eval 'running volume_daemon && running button_daemon'
  ct sh -c "DEBIAN_FRONTEND=noninteractive apt-get remove -y $our_packages $our_dbgsym" >"$logs/remove.log" 2>&1 ||
    { cat "$logs/remove.log"; fail "apt-get remove failed"; }
  cat "$logs/remove.log"
  # At once: a daemon left behind would go only when the watchdog notices.
  local left="" d
  daemon_processes && left+=" processes"
  wait_until 5 eval '! ct pgrep -a -f "$(cmdline_is "sleep 100000")"' || left+=" the microphone script's service"
  for d in volume_daemon button_daemon; do
    [ "$(prop $d ActiveState)" = inactive ] || left+=" $d.service($(prop $d ActiveState))"
    ct test -e /run/$d.lock && left+=" /run/$d.lock"
  done
  [ -z "$left" ] || fail "left after the removal:$left"
}
c_purge() {
  ct sh -c 'dpkg-query -L speaker-daemons libaec-bf-process-standin volume-tune' >"$work/files" 2>/dev/null
  mv "$merged/etc/systemd/system/devtest-hci-feeder.service" "$work/feeder.service"
  ct systemctl daemon-reload
  # What removal left to dpkg (packages without conffiles are gone already).
  local known
  known=$(ct dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $our_packages $our_dbgsym 2>/dev/null | awk '$1 != "un" { print $2 }')
  echo "known to dpkg after the removal: $known"
  ct sh -c "DEBIAN_FRONTEND=noninteractive apt-get purge -y $(echo $known)" \
    >"$logs/purge.log" 2>&1 || { cat "$logs/purge.log"; fail "apt-get purge failed"; }
  cat "$logs/purge.log"
  local left="" f d
  while read -r f; do
    case "$f" in /.|/usr|/usr/*bin|/usr/lib|/usr/lib/*-linux-gnu|/usr/share|/usr/share/doc|/usr/share/man|/usr/share/man/man?|/lib|/lib/systemd|/lib/systemd/system|/usr/lib/debug|/usr/lib/debug/.build-id) continue ;; esac
    [ -e "$merged$f" ] || [ -L "$merged$f" ] || continue
    [ -d "$merged$f" ] && [ "$f" != "${f%/speaker-daemons}" ] || [ ! -d "$merged$f" ] || continue
    left+=" $f"
  done <"$work/files"
  daemon_processes && left+=" processes"
  for d in volume_daemon button_daemon; do
    [ "$(prop $d LoadState)/$(prop $d ActiveState)" = not-found/inactive ] ||
      left+=" $d.service($(prop $d LoadState)/$(prop $d ActiveState))"
    ct systemctl list-units --all --no-legend "$d.service" | grep . && left+=" $d.service(listed)"
    ct test -e /run/$d.lock && left+=" /run/$d.lock"
  done
  f=$(cd "$merged" && find etc/systemd var/lib/systemd/deb-systemd-helper-enabled var/lib/systemd/deb-systemd-helper-masked \
    -name '*_daemon.service*' 2>/dev/null)
  [ -z "$f" ] || left+=" $(echo $f)"
  [ ! -e "$merged/lib/systemd/system/redis-server.service.d/speaker-daemons.conf" ] || left+=" redis drop-in"
  ct test -L /tmp/redis.sock && left+=" /tmp/redis.sock"
  [ -z "$(ct dpkg-query -W -f='${db:Status-Abbrev}\n' $our_packages 2>/dev/null | tr -d ' un\n')" ] ||
    left+=" (still known to dpkg)"
  [ -z "$left" ] || fail "left after the purge:$left"
}
previous_version=""
c_previous() {
  # The previous release as a device runs it, with the test's drop-ins back and the
  # microphone's service started by that release's daemon; a press for its seq log.
  lay_out_dropins
  ct sh -c '/etc/scripts/wirless_mic_ctrl.sh stop'
  put /etc/systemd/system/devtest-hci-feeder.service 644 <"$work/feeder.service"
  ct systemctl daemon-reload
  ct_limit=300 ct sh -c 'cd /var/tmp/debs/previous && DEBIAN_FRONTEND=noninteractive apt-get install -y ./speaker-daemons_*.deb ./libaec-bf-process-standin_*.deb ./volume-tune_*.deb' \
    >"$logs/previous-install.log" 2>&1 || { cat "$logs/previous-install.log"; fail "apt-get install of the previous release failed"; }
  previous_version=$(ct dpkg-query -W -f='${Version}' speaker-daemons)
  echo "previous release: $previous_version"
  ct dpkg --compare-versions "$DT_VERSION" gt "$previous_version" || fail "$DT_VERSION is not newer than $previous_version" || return 1
  local n
  n=$(redis LLEN bluetooth-channel)
  press 3
  wait_until 30 eval 'running volume_daemon && running button_daemon && [ "$(redis LLEN bluetooth-channel)" -gt '"$n"' ] && mic_service >/dev/null'
  local ok=$?
  echo "volume_daemon: $(prop volume_daemon StatusText); button_daemon: $(prop button_daemon StatusText); microphone service: $(mic_service)"
  seq_log
  # Its units' exposure, for the table.
  local d
  for d in volume_daemon button_daemon; do
    ct systemd-analyze security --no-pager "$d.service" >"$logs/security-previous-$d.txt" 2>&1
    security+=("$d.service of $previous_version: $(grep -o 'Overall exposure level.*' "$logs/security-previous-$d.txt")")
  done
  [ $ok -eq 0 ] && seq_log | grep -q -x 'seq=3'
}
c_upgrade() {
  local d inv_v inv_b cursor mic cfg log
  inv_v=$(prop volume_daemon InvocationID) inv_b=$(prop button_daemon InvocationID)
  cursor=$(ct journalctl -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p')
  mic=$(mic_service)
  cfg() { (cd "$merged" && cat oem/etc/volctrl.conf etc/speaker.conf oem/etc/schedule.conf oem/etc/bluetooth_log.conf) | sha256sum; }
  cfg >"$work/config.before"
  ct_limit=300 ct sh -c "cd /var/tmp/debs && DEBIAN_FRONTEND=noninteractive apt-get install -y $debs" >"$logs/upgrade.log" 2>&1 ||
    { cat "$logs/upgrade.log"; fail "apt-get install of the upgrade failed"; }
  cat "$logs/upgrade.log"
  ! grep -E -i 'Could not execute|Job for .* failed|error|warning' "$logs/upgrade.log" || fail "the upgrade printed the lines above" || return 1
  grep -q "Unpacking speaker-daemons ($DT_VERSION) over ($previous_version)" "$logs/upgrade.log" || fail "no upgrade from $previous_version" || return 1
  wait_until 20 eval 'running volume_daemon && running button_daemon' || fail "not running after the upgrade" || return 1
  # Once each: a new invocation, and one start in the journal since the upgrade began.
  for d in volume_daemon button_daemon; do
    local starts
    starts=$(ct journalctl -u $d.service --after-cursor="$cursor" --no-pager -o cat | grep -c '^Started ')
    echo "$d: InvocationID $(prop $d InvocationID), started $starts times, NRestarts=$(prop $d NRestarts)"
    [ "$starts" = 1 ] || fail "$d was started $starts times" || return 1
    [ "$(prop $d NRestarts)" = 0 ] || fail "$d restarted on its own" || return 1
  done
  [ "$(prop volume_daemon InvocationID)" != "$inv_v" ] || fail "volume_daemon was not restarted" || return 1
  [ "$(prop button_daemon InvocationID)" != "$inv_b" ] || fail "button_daemon was not restarted" || return 1
  cfg | cmp -s - "$work/config.before" || fail "the configuration or the seq log changed" || return 1
  echo "microphone service: $mic, then $(mic_service)"
  [ -n "$mic" ] && [ "$(mic_service)" = "$mic" ] || fail "the microphone's service did not survive the upgrade" || return 1
  ct /usr/sbin/volume_daemon --version | grep -q -x "volume_daemon $DT_VERSION" || fail "volume_daemon --version: $(ct /usr/sbin/volume_daemon --version)"
}

# ---- BusyBox init --------------------------------------------------------------
bb() { ct /bin/busybox sh -c "PATH=/bbin:/usr/sbin:/usr/bin:/sbin:/bin; $1"; }
lay_out_busybox() {
  # A firmware image without systemd: the programs installed with what they
  # need (no service is started meanwhile), the init scripts as cmake installs
  # them, BusyBox as /bin/sh and in front of every other tool.
  local p
  mkdir -p "$merged/var/tmp/debs"
  cp "$DT_DEBDIR"/*_"$DT_VERSION"_"$DT_ARCH".deb "$merged/var/tmp/debs/"
  chmod -R a+rX "$merged/var/tmp/debs"
  printf '#!/bin/sh\nexit 101\n' >"$merged/usr/sbin/policy-rc.d"
  chmod 755 "$merged/usr/sbin/policy-rc.d"
  chroot "$merged" sh -c "cd /var/tmp/debs && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $debs" \
    >"$logs/busybox-install.log" 2>&1 || { cat "$logs/busybox-install.log"; return 1; }
  rm -f "$merged/usr/sbin/policy-rc.d"
  for p in volume_daemon button_daemon; do
    sed 's|@DAEMON_SBINDIR@|/usr/sbin|g' "$DT_REPO/packaging/busybox/S90$p.in" >"$merged/etc/init.d/S90$p"
    chmod 755 "$merged/etc/init.d/S90$p"
  done
  mkdir -p "$merged/bbin"
  chroot "$merged" /bin/busybox --install -s /bbin
  ln -sf busybox "$merged/bin/sh.busybox" && mv -f "$merged/bin/sh.busybox" "$merged/bin/sh"
  put /oem/etc/schedule.conf 644 <<EOF
[bluetooth]
enable=yes
bind_list=["$button"]
EOF
  mkdir -p "$merged/var/lib/devtest/presses"
  press_seq=0
  press 5
  put /etc/inittab 644 <<'EOF'
::sysinit:/etc/init.d/rcS
::shutdown:/etc/init.d/rcK
EOF
  put /etc/init.d/rcS 755 <<'EOF'
#!/bin/sh
export PATH=/bbin:/usr/sbin:/usr/bin:/sbin:/bin
mkdir -p /var/run /var/log /tmp
syslogd -C256
redis-server --port 0 --unixsocket /tmp/redis.sock --save '' --appendonly no --dir /tmp --daemonize yes
i=0; while [ ! -S /tmp/redis.sock ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
# The Bluetooth controller: a replayed capture through a FIFO; each new daemon
# (a new pid in the pidfile) gets a fresh capture.
mkfifo -m 600 /tmp/hci.fifo
export BT_HCI_REPLAY=/tmp/hci.fifo
/usr/local/lib/devtest/hci-feeder-bb &
for s in /etc/init.d/S??*; do [ -x "$s" ] && "$s" start; done >/var/log/rcS.log 2>&1
EOF
  put /etc/init.d/rcK 755 <<'EOF'
#!/bin/sh
export PATH=/bbin:/usr/sbin:/usr/bin:/sbin:/bin
for s in /etc/init.d/S??*; do [ -x "$s" ] && "$s" stop; done
EOF
  put /usr/local/lib/devtest/hci-feeder-bb 755 <<'EOF'
#!/bin/sh
# Holds the FIFO open for one daemon at a time: when the daemon's pid in
# /var/run/button_daemon.child.pid goes or changes, the capture starts again.
while :; do
  exec 3<>/tmp/hci.fifo
  printf 'btsnoop\000\000\000\000\001\000\000\003\352' >&3
  cat "$(ls /var/lib/devtest/presses/*.bin | tail -n 1)" >&3
  pid=""
  while [ -z "$pid" ]; do pid=$(cat /var/run/button_daemon.child.pid 2>/dev/null); sleep 0.1; done
  while [ "$(cat /var/run/button_daemon.child.pid 2>/dev/null)" = "$pid" ]; do sleep 0.1; done
  exec 3>&-
done
EOF
}
bb_child() { bb "cat /var/run/$1.child.pid 2>/dev/null"; }
bb_alive() { local p; p=$(bb_child "$1"); [ -n "$p" ] && bb "kill -0 $p 2>/dev/null"; }
c_bb_start() {
  wait_until 30 grep -q -E '^Starting volume_daemon: [A-Z]' "$merged/var/log/rcS.log"
  cat "$merged/var/log/rcS.log"
  grep -q -x 'Starting volume_daemon: OK' "$merged/var/log/rcS.log" &&
    grep -q -x 'Starting button_daemon: OK' "$merged/var/log/rcS.log" && bb_alive volume_daemon && bb_alive button_daemon
}
c_bb_log() {
  # volume_daemon's line about the missing capture device, button_daemon's press.
  wait_until 20 eval 'bb "logread" | grep -q "volume_daemon.*alsa: " && bb "logread" | grep -q "button_daemon.*match: $button"'
  local ok=$?
  bb logread | tail -n 20
  [ $ok -eq 0 ]
}
c_bb_kill9() {
  local before
  before=$(bb_child "$1")
  [ -n "$before" ] || return 1
  bb "kill -9 $before"
  wait_until 15 eval 'p=$(bb_child '"$1"'); [ -n "$p" ] && [ "$p" != '"$before"' ] && bb_alive '"$1"
  local ok=$?
  bb logread | grep "$1" | tail -n 3
  [ $ok -eq 0 ]
}
c_bb_stop() {
  local d out
  for d in volume_daemon button_daemon; do
    out=$(bb "/etc/init.d/S90$d stop")
    echo "$out"
    [ "$out" = "Stopping $d: OK" ] || return 1
  done
  settle 0.5
  bb 'ps -o pid,args' | grep -E 'volume_daemon|button_daemon' && fail "still running"
  bb 'ls /var/run/*daemon*.pid 2>/dev/null' && fail "pidfiles left"
  return 0
}
c_bb_fail() {
  bb 'redis-cli -s /tmp/redis.sock shutdown nosave' || true
  local out rc=0
  out=$(bb '/etc/init.d/S90volume_daemon start') || rc=$?
  echo "$out (status $rc)"
  [ $rc -ne 0 ] && echo "$out" | grep -q '^Starting volume_daemon: FAIL' || return 1
  settle 0.5
  bb 'ps -o pid,args' | grep -E 'volume_daemon' && fail "still running"
  bb 'ls /var/run/volume_daemon*.pid 2>/dev/null' && fail "pidfile left"
  return 0
}

# ---- the run -------------------------------------------------------------------
phases=${DT_PHASES:-systemd busybox}
if [[ " $phases " == *" systemd "* ]]; then
echo "device test: $DT_ARCH packages $DT_VERSION on Debian 12 with systemd, in a container"
overlay systemd
lay_out_device
boot speaker-device || exit 1
check "container booted with systemd" c_boot
check "apt-get install of the three packages as the README says" c_install
check "apt-get install printed no error" c_install_quiet
check "debug-symbol packages install together" c_dbgsym
check "button_daemon skipped without schedule.conf, starts with it" c_button_condition
check "both units active, status line, NRestarts=0 after 10 s" c_active
check "each daemon holds its lock file under the sandbox" c_locks
check "noise_check written" c_noise
check "SIP call: capture and regulation paused, status line says so" c_sip
check "end of the call: capture and regulation again; mic script stop+start" c_sip_off
check "a loud stretch moves the mixer within $vol_min..$vol_max" c_loud
check "mic script inherits no NOTIFY_SOCKET or WATCHDOG_*" c_mic_env
check "restart of volume_daemon: microphone's service lives on, no start" c_mic_service_kept
check "stop of volume_daemon: a hung microphone script does not outlive it" c_stop_children
check "press reaches bluetooth-channel, writelog-channel and the seq log" c_press
check "the same press after a restart is not reported again" c_press_restart
check "kill -9 volume_daemon: active again" c_kill9 volume_daemon
check "kill -9 button_daemon: active again" c_kill9 button_daemon
check "capture hang: restarted by the watchdog within ${watchdog_sec}+$((5 * slack)) s" c_hang
check "capture hang: status line says stalled" c_stalled
check "a silent microphone: no restart, the status line says so" c_silent
check "systemctl stop of each unit < $slack s" c_stop
check "Redis stopped: systemctl restart volume_daemon fails" c_redis_down
check "Redis back: both daemons work again, no manual step" c_redis_back
check "systemd-analyze security: volume_daemon <= 3.0, button_daemon <= 2.5" c_security
check "the microphone-script drop-in example loads, the daemon runs" c_dropin_example
check "remove: both daemons stopped at once, no lock file" c_remove
check "purge: nothing left (files, units, links, state, processes)" c_purge
check "the previous release installed, working" c_previous
check "upgrade from it: no error, each unit restarted once, all kept" c_upgrade
power_off RTMIN+4 >>"$logs/checks.log" 2>&1
fi

if [[ " $phases " == *" busybox "* ]]; then
echo "BusyBox init: the init scripts, in a container of their own"
overlay busybox
lay_out_busybox >>"$logs/checks.log" 2>&1 || { echo "laying out the BusyBox image failed: $logs/checks.log"; exit 1; }
boot speaker-busybox /bin/busybox init || exit 1
check "BusyBox: both started by rcS, OK" c_bb_start
check "BusyBox: the daemons' messages in syslog" c_bb_log
check "BusyBox: kill -9 volume_daemon: started again" c_bb_kill9 volume_daemon
check "BusyBox: kill -9 button_daemon: started again" c_bb_kill9 button_daemon
check "BusyBox: stop: gone, no pidfile" c_bb_stop
check "BusyBox: start without Redis: FAIL, nothing left" c_bb_fail
power_off USR2 >>"$logs/checks.log" 2>&1
fi

c_host_procs() { ! pgrep -a -f "$work"; ! pgrep -a -x systemd-nspawn; }
c_host_cgroups() {
  comm -13 "$work/cgroups.before" <(cgroup_dirs) | sort -r | while read -r d; do rmdir "$d" 2>/dev/null; done
  ! comm -13 "$work/cgroups.before" <(cgroup_dirs) | grep .
}
c_host_tcp() { ! tcp_listeners | comm -13 "$work/tcp.before" - | grep .; }
check "host: no container process left" c_host_procs
check "host: no control group folder left" c_host_cgroups
check "host: no new TCP listener" c_host_tcp

{
  echo
  echo "== device test ($DT_ARCH)"
  printf '%-68s %-4s %6s\n' check result s
  printf '%s\n' "${rows[@]}"
  echo
  printf '%s\n' "${security[@]}"
} | tee "$logs/table.txt"
exit "$failed"
