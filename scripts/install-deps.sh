#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, those missing only.
set -euo pipefail

"$(dirname "$0")/apt-install-missing.sh" \
  build-essential cmake pkg-config file \
  libhiredis-dev libasound2-dev libcjson-dev libiniparser-dev libbluetooth-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libsndfile1-dev libsoxr-dev libsamplerate0-dev gnuplot-nox \
  redis-server redis-tools alsa-utils python3 \
  scdoc debhelper dpkg-dev fakeroot lintian
