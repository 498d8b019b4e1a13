#!/usr/bin/env bash
# Cross-builds everything for the device's aarch64 board and runs every test under
# qemu-user. The arm64 libraries come from a sysroot of Debian packages
# (scripts/lib/make-sysroot.sh tests, made once and cached): the build machine's dpkg
# architectures and packages stay as they are. The tests start the host's
# redis-server (a native program) and reach it over its Unix socket; the daemons
# and test programs of the build run through qemu-aarch64 -L SYSROOT (see
# cmake/cross-toolchain.cmake).
#   BUILD_DIR   build folder (default: build-aarch64)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/lib/install-cross-deps.sh
sysroot=$(./scripts/lib/make-sysroot.sh tests)

build_dir=${BUILD_DIR:-build-aarch64}
cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCROSS_SYSROOT="$sysroot" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

# Two tests per processor: most wait on clocks and servers even under emulation.
# Tests that cannot pass under qemu-user, each with the reason. They run in the
# native build (./scripts/test.sh) as usual.
#   RunProgramTest.MissingProgramReportsFailureToStart: glibc's posix_spawn reports
#     a failed exec back through memory it shares with the child (CLONE_VM|CLONE_VFORK);
#     qemu-user turns that clone into a plain fork, so the failure shows up only
#     as the child's exit status 127, never as posix_spawn's error.
#   volume.MixerCommand.MissingToolIsNotStarted: the same posix_spawn limit, seen
#     through set_mixer_value.
#   RunProgramTest.ProgramsThatCannotRunAndScriptsWithoutInterpreterLine: the same
#     limit; the ENOEXEC of a script without interpreter line never reaches
#     process_run either, so it cannot run it through /bin/sh.
#   volume.Events.AScriptWithoutInterpreterLineRuns: the same, seen through the
#     daemon's wireless-microphone script.
not_under_emulation=(
  'RunProgramTest\.MissingProgramReportsFailureToStart'
  'RunProgramTest\.ProgramsThatCannotRunAndScriptsWithoutInterpreterLine'
  'volume\.MixerCommand\.MissingToolIsNotStarted'
  'volume\.Events\.AScriptWithoutInterpreterLineRuns'
)
exclude="^($(IFS='|'; echo "${not_under_emulation[*]}"))\$"

# Two tests per processor (TEST_JOBS overrides): most wait on clocks and servers
# even under emulation.
ctest --test-dir "$build_dir" -j "${TEST_JOBS:-$(($(nproc) * 2))}" --output-on-failure --timeout 300 -E "$exclude"
