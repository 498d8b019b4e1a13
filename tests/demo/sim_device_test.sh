#!/usr/bin/env bash
# The hand-run recipe: scripts/sim-device.py leaves a simulated device running,
# the button_daemon command it prints delivers the shipped capture's two presses
# (the repeat is not one), and "down" stops the server and removes the root.
#   tests/demo/sim_device_test.sh BUILD_DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/sim-device-test.XXXXXX)
root=$work/root
trap '"$repo/scripts/sim-device.py" down --root "$root" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "sim-device test: $*" >&2; exit 1; }
unset NOTIFY_SOCKET WATCHDOG_USEC WATCHDOG_PID BT_DEBUG BT_DEBUG_ALL

"$repo/scripts/sim-device.py" up --build "$build_dir" --root "$root" >"$work/up.txt" || fail "up failed"
redis-cli -s "$root/tmp/redis.sock" PING | grep -qx PONG || fail "no Redis on the device's socket"
# The printed command, run as printed (the continuation lines joined).
command=$(sed -n '/^button_daemon, replaying/,/^$/p' "$work/up.txt" | grep -v -e '^button_daemon' -e '^(' -e '^seq' -e '^$' |
  sed 's/\\$//' | tr -d '\n')
[ -n "$command" ] || fail "no button_daemon command in: $(cat "$work/up.txt")"
(eval "timeout 30 env $command") >"$work/button.out" 2>"$work/button.err" || true
presses=$(redis-cli -s "$root/tmp/redis.sock" LLEN bluetooth-channel)
[ "$presses" = 2 ] || fail "$presses presses on bluetooth-channel, not 2: $(cat "$work/button.out" "$work/button.err")"
"$repo/scripts/sim-device.py" down --root "$root" >/dev/null || fail "down failed"
[ ! -e "$root" ] || fail "the root is still there after down"
echo "sim-device test: 2 presses delivered; stopped and removed"
