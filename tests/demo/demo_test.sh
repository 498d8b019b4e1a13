#!/usr/bin/env bash
# Runs the demo in a short mode against this build and checks from what it
# recorded that the mixer went up and then down, that exactly the presses that
# were not repeats arrived, and that nothing it started is left behind.
#   tests/demo/demo_test.sh BUILD_DIR
set -euo pipefail
build_dir=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d /tmp/demo-test.XXXXXX)
trap 'rm -rf "$out"' EXIT

fail() { echo "demo test: $*" >&2; exit 1; }

# --help answers at once: nothing installed, nothing built.
help=$(BUILD_DIR="$out/never-built" "$repo/scripts/demo.sh" --help) || fail "demo.sh --help ended with status $?"
[[ $help == usage:* && $help == *intercom* ]] || fail "demo.sh --help printed: $help"
[ ! -e "$out/never-built" ] || fail "demo.sh --help made a build folder"

python3 "$repo/scripts/lib/demo.py" --build "$build_dir" --seconds 36 --out "$out" > "$out/view.txt" 2>&1 ||
  { cat "$out/view.txt"; fail "the demo ended with status $?"; }
run=$(ls -d "$out"/demo-*)
logs=$run/logs
[ -s "$run/demo.png" ] || fail "no plot"

# Up, then down: the first value set is the highest, and a lower one follows.
mapfile -t mixer < <(awk '{ print $NF }' "$logs/amixer.log")
[ ${#mixer[@]} -ge 2 ] || fail "the mixer was set ${#mixer[@]} times: ${mixer[*]}"
highest=$(printf '%s\n' "${mixer[@]}" | sort -n | tail -1)
[ "${mixer[0]}" = "$highest" ] || fail "the mixer did not go up first: ${mixer[*]}"
[ "${mixer[-1]}" -lt "$highest" ] || fail "the mixer did not come down: ${mixer[*]}"

# Four presses of five: the repeated sequence number is not an event.
presses=$(grep -c $'\tbluetooth-channel\t{' "$logs/events.txt" || true)
[ "$presses" = 4 ] || fail "$presses presses arrived, not 4"
cards=$(grep $'\twritelog-channel\t' "$logs/events.txt" | sed 's/.*CardID: //' | tr '\n' ' ')
[ "$cards" = "C4:7C:8D:6A:3E:01 C4:7C:8D:6A:3E:02 C4:7C:8D:6A:3E:01 C4:7C:8D:6A:3E:02 " ] ||
  fail "log records for: $cards"

# Nothing left running, no device root left behind.
while read -r name pid; do
  if kill -0 "$pid" 2>/dev/null; then fail "$name ($pid) still runs"; fi
done < "$logs/pids"
root=$(cat "$logs/device-root")
[ ! -e "$root" ] || fail "the device root $root is still there"
# Interrupted part way (Ctrl-C): everything it started stops all the same.
python3 "$repo/scripts/lib/demo.py" --build "$build_dir" --seconds 60 --out "$out/interrupted" >"$out/interrupted.txt" 2>&1 &
demo=$!
for _ in $(seq 200); do
  [ -n "$(ls "$out"/interrupted/demo-*/logs/pids 2>/dev/null)" ] &&
    [ "$(wc -l < "$(ls "$out"/interrupted/demo-*/logs/pids)")" -ge 4 ] && break
  sleep 0.1
done
sleep 2
kill -INT "$demo"
status=0
wait "$demo" || status=$?
[ "$status" = 130 ] || { cat "$out/interrupted.txt"; fail "an interrupted demo ended with status $status, not 130"; }
logs=$(ls -d "$out"/interrupted/demo-*/logs)
while read -r name pid; do
  if kill -0 "$pid" 2>/dev/null; then fail "$name ($pid) still runs after an interruption"; fi
done < "$logs/pids"
root=$(cat "$logs/device-root")
[ ! -e "$root" ] || fail "the device root $root is still there after an interruption"

echo "demo test: mixer ${mixer[*]}; $presses presses; everything stopped, also when interrupted"
