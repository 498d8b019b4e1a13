#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs each for
# a while, starting from its seed corpus in fuzz/corpus/<target>/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   (default: 30 s each, every target)
#   scripts/fuzz.sh --install-only          only install what building them needs
# New inputs are kept in build-fuzz/corpus/<target>/, so a later run goes on from
# them; an input that crashes a target is saved as build-fuzz/artifacts/<target>-*
# and makes the script fail once every target has run.
set -euo pipefail
cd "$(dirname "$0")/.."

install_only=false
if [ "${1:-}" = --install-only ]; then
  install_only=true
  shift
fi
seconds=${1:-30}
[ $# -gt 0 ] && shift
all_targets=(report_walk_fuzzer btsnoop_replay_fuzzer button_files_fuzzer base_volume_fuzzer volume_config_fuzzer
  call_event_fuzzer service_event_fuzzer)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

./scripts/install-deps.sh
# clang, and libFuzzer with the sanitizer runtimes for it.
./scripts/apt-install-missing.sh clang libclang-rt-dev
$install_only && exit 0

build_dir=build-fuzz
cmake -S . -B "$build_dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}"

mkdir -p "$build_dir/artifacts"
failed=()
for target in "${targets[@]}"; do
  echo "== $target: ${seconds} s"
  mkdir -p "$build_dir/corpus/$target"
  # The targets' own output (debug dumps, configuration lines) is dropped; the
  # fuzzer's lines and any sanitizer report are kept.
  if ! "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -max_len=4096 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$build_dir/artifacts/$target-" \
    "$build_dir/corpus/$target" "fuzz/corpus/$target" 2>"$build_dir/$target.log"; then
    failed+=("$target")
  fi
  grep -E '^(Done |stat::number_of_executed_units|stat::new_units_added|==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' \
    "$build_dir/$target.log" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz findings in: ${failed[*]} (logs in $build_dir/<target>.log, inputs in $build_dir/artifacts/)" >&2
  exit 1
fi
