#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   BUILD_DIR   build folder (default: build)
#   SANITIZE    sanitizers to build with, e.g. address,undefined or thread
#   CTEST_ARGS  further ctest arguments, e.g. "-R ^volume\." to run only some tests
#   BUILD_TARGETS  build only these targets (with CTEST_ARGS picking their tests)
#   TEST_JOBS   tests run at once (default: three per processor; most of them wait on
#               clocks, daemons and servers rather than compute)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
sanitize=${SANITIZE:-}
# ccache keeps the compiler's work between build folders and between checkouts (CI
# builds the same sources four times, in a fresh clone each run): paths are hashed
# relative to the checkout, so another folder hits the same entries.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="$sanitize" "${launcher[@]}" \
  ${sanitize:+-DBUILD_BENCHMARKS=OFF} >/dev/null
# shellcheck disable=SC2086  # BUILD_TARGETS is a list of words
cmake --build "$build_dir" -j "$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# shellcheck disable=SC2086  # CTEST_ARGS is a list of words
ctest --test-dir "$build_dir" -j "${TEST_JOBS:-$(($(nproc) * 3))}" --output-on-failure --timeout 300 ${CTEST_ARGS:-}
