#!/usr/bin/env bash
# The demo: both daemons on a simulated device, watched live in the terminal, with
# a plot at the end. Installs what is missing, makes a release build, then runs
# scripts/demo.py.
#   ./scripts/demo.sh [--seconds N] [--mic ALSA_DEVICE] [--out DIR]
#   BUILD_DIR   build folder (default: build-release)
set -euo pipefail
cd "$(dirname "$0")/.."

# Asking how to use it installs and builds nothing.
for arg in "$@"; do
  case $arg in
    -h | --help)
      python3 scripts/demo.py --help
      echo
      echo "scripts/demo.sh installs what is missing and builds the daemons in \$BUILD_DIR"
      echo "(default build-release) first; the first build takes a few minutes."
      exit 0
      ;;
    --) break ;;
  esac
done

./scripts/install-deps.sh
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
exec python3 scripts/demo.py --build "$build_dir" "$@"
