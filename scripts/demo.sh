#!/usr/bin/env bash
# The demo: both daemons on a simulated device, watched live in the terminal, with
# a plot at the end. Installs what is missing, makes a release build, then runs
# scripts/lib/demo.py.
#   ./scripts/demo.sh [--seconds N] [--mic ALSA_DEVICE] [--out DIR]
#   BUILD_DIR   build folder (default: build-release)
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: ./scripts/demo.sh [--seconds N] [--mic ALSA_DEVICE] [--out DIR]

Both daemons on a simulated device: a private Redis, a simulated microphone
playing a room, stand-ins for the mixer tool and the wireless-microphone script.
A line a second shows what the daemons measure and do; a plot comes at the end.

  --seconds N   length of the run, at least 15 (default 80)
  --mic DEV     capture from this ALSA device instead of the simulated room
  --out DIR     where the plot and the logs go (default demo-output/)
  -h, --help    this text; installs and builds nothing

What it shows, once a second and in the plot at the end (demo.png):
  noise gain    "noise" in the Redis hash noise_check: the gain (60 to 90, 58 when
                quieter than the quietest level counted) of the room noise after
                preprocessing
  intercom      "intercom" in noise_check: the voice level in dBFS of the raw
                microphone channel (channel 1, not preprocessed)
  volume level  0 to 30, kept between min_volume_out and max_volume_out
  mixer         the value the daemon last set with amixer
Lines with * are events: service events, button presses, log records, the
wireless-microphone script and the capture device.

It installs the Debian packages the demo needs when they are missing (the first
time: about 140 packages, several minutes) and builds the daemons in $BUILD_DIR
(default build-release; the first build takes a few minutes, later ones seconds).
USAGE
}

# The options are checked before anything is installed or built.
check_seconds() {
  case $1 in
    '' | *[!0-9]*) echo "demo.sh: --seconds takes a whole number, not '$1'" >&2; exit 2 ;;
  esac
  [ "$1" -ge 15 ] || { echo "demo.sh: --seconds must be at least 15: the daemon evaluates every 3 s" >&2; exit 2; }
}
args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --seconds | --mic | --out)
      [ $# -ge 2 ] || { echo "demo.sh: $1 needs a value" >&2; usage >&2; exit 2; }
      [ "$1" != --seconds ] || check_seconds "$2"
      shift 2
      ;;
    --seconds=*) check_seconds "${1#--seconds=}"; shift ;;
    --mic=* | --out=*) shift ;;
    *) echo "demo.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
done

./scripts/install-deps.sh demo
build_dir=${BUILD_DIR:-build-release}
echo "demo: building volume_daemon, button_daemon and the simulated microphone in $build_dir" \
  "(the first time takes a few minutes)"
if ! configure_log=$(cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DBUILD_BENCHMARKS=OFF 2>&1); then
  echo "$configure_log" >&2
  echo "demo: cmake could not configure $build_dir" >&2
  exit 1
fi
cmake --build "$build_dir" -j "$(nproc)" --target volume_daemon button_daemon micsim
echo
exec python3 scripts/lib/demo.py --build "$build_dir" "${args[@]}"
