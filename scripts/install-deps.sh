#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, those missing only.
#   scripts/install-deps.sh [demo|test]
# demo: what building the daemons, the simulated microphone and volume_tune takes,
#       and the programs the demo runs (Redis, arecord, gnuplot, Python).
# test (the default): the demo's, and GoogleTest, Google Benchmark, libsamplerate
#       (the tests' reference resampler), scdoc (the manual pages) and what the
#       package tests run (debhelper, dpkg-dev, fakeroot, lintian), and ccache, which
#       keeps the compiler's work between the builds the tests make.
set -euo pipefail

purpose=${1:-test}
demo=(build-essential cmake pkg-config file
  libhiredis-dev libasound2-dev libcjson-dev libiniparser-dev libbluetooth-dev
  libsndfile1-dev libsoxr-dev gnuplot-nox
  redis-server redis-tools alsa-utils python3)
case $purpose in
  demo) packages=("${demo[@]}") ;;
  test)
    packages=("${demo[@]}" libgtest-dev libgmock-dev libbenchmark-dev libsamplerate0-dev
      scdoc debhelper dpkg-dev fakeroot lintian ccache)
    ;;
  *)
    echo "usage: $0 [demo|test]" >&2
    exit 2
    ;;
esac
"$(dirname "$0")/lib/apt-install-missing.sh" "${packages[@]}"
