#!/usr/bin/env bash
# The demo: both daemons on a simulated device, watched live in the terminal, with
# a plot at the end. Installs what is missing, makes a release build, then runs
# scripts/demo.py.
#   ./scripts/demo.sh [--seconds N] [--mic ALSA_DEVICE] [--out DIR]
#   BUILD_DIR   build folder (default: build-release)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
build_dir=${BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target volume_daemon button_daemon micsim >/dev/null
exec python3 scripts/demo.py --build "$build_dir" "$@"
