#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs them.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   every target (or those named) for SECONDS each (default 30)
#   scripts/fuzz.sh --ci [TARGET...]        as CI runs them: each until it has run 1 000 000
#                                           inputs, or for its time in ci_seconds below
#   scripts/fuzz.sh --keep                  copies what runs found (build-fuzz/corpus-additions/)
#                                           into the kept corpus fuzz/corpus/, to be committed
#   scripts/fuzz.sh --install-only          only installs what building them needs
#   scripts/fuzz.sh -h | --help             this text
# An unknown option or target is refused (status 2).
#
# The corpus of a target comes from three folders:
#   fuzz/corpus/<target>/        the kept corpus, in git: seeds and what earlier runs found
#   build-fuzz/corpus/<target>/  what runs in this checkout found (lost with the checkout)
#   $FUZZ_CACHE/<target>/        what runs on this machine found that the kept corpus
#                                lacks, whichever checkout ran them (default
#                                ~/.cache/speaker-daemons-fuzz); CI runs on a fresh
#                                clone and still goes on from the machine's earlier
#                                runs, as long as the machine keeps its home folder
# After each run the target itself merges (libFuzzer's -merge=1) the last two into a
# copy of the kept corpus: the inputs that add coverage beyond it (few and small
# ones, libFuzzer prefers them) become the machine's cache and
# build-fuzz/corpus-additions/<target>/, and the script says how many there are
# (build-fuzz/corpus-additions.tar.gz holds them all). Committing them is a choice
# made by hand: `scripts/fuzz.sh --keep`, then git add fuzz/corpus.
# Once they are in the kept corpus the next merge no longer counts them.
#
# An input that crashes a target is saved as build-fuzz/artifacts/<target>-*, never
# kept in a corpus, and makes the script fail once every target has run.
#
# AddressSanitizer's quarantine of freed memory is cut from 256 MB to 16 MB unless
# ASAN_OPTIONS says otherwise: the targets free small blocks by the thousand per
# input, and the full quarantine halves the speed of the file-reading ones; a block
# still waits through 16 MB of later frees before it is reused, far beyond one input.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(report_walk_fuzzer btsnoop_replay_fuzzer button_files_fuzzer base_volume_fuzzer volume_config_fuzzer
  call_event_fuzzer service_event_fuzzer)
# CI's time limit per target, in seconds. The fast targets get the time for
# 1 000 000 inputs at the speed measured on a shared two-core machine under load
# (inputs per CPU second in a target's first minute) plus a tenth or more; so do
# btsnoop_replay, which reads its capture a buffer at a time, and volume_config,
# which lays its files out once. button_files would need about 530 s for that;
# beside CI's builds on two cores that alone would push CI past half an hour, so it
# gets what the others leave of the 550 s all targets had before, 170 s, and its
# runs add up over CI runs through the machine's cache (above). The run stops at
# 1 000 000 inputs when it gets there sooner, and a target that falls short says
# so in the log. Measured:
# report_walk 56 000/s, base_volume 140 000/s, call_event 155 000/s,
# service_event 76 000/s, btsnoop_replay 22 000/s, volume_config 5 000/s (both
# files through the daemon's loader: each read, copied to a memfd and parsed from
# there), button_files 1 900/s (two seq log rewrites, each a file created, synced
# and renamed, and the files read back; the texts' checks, whose findings are
# formatted).
declare -A ci_seconds=(
  [report_walk_fuzzer]=30 [base_volume_fuzzer]=20 [call_event_fuzzer]=20 [service_event_fuzzer]=30
  [btsnoop_replay_fuzzer]=60 [volume_config_fuzzer]=220 [button_files_fuzzer]=170
)
ci_inputs=1000000

# The usage lines at the head of this file.
usage() {
  sed -n '2,/^#$/{/^#$/d;s/^# \{0,1\}//;p}' "$0"
}

mode=run
case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
  --install-only) mode=install; shift ;;
  --ci) mode=ci; shift ;;
  --keep) mode=keep; shift ;;
  -*)
    echo "fuzz.sh: unknown option '$1'" >&2
    usage >&2
    exit 2
    ;;
esac
seconds=30
if [ "$mode" = run ] && [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
for target in "$@"; do
  if [[ $target == -* ]]; then
    echo "fuzz.sh: options come first, alone: '$target'" >&2
    usage >&2
    exit 2
  fi
  if [[ " ${all_targets[*]} " != *" $target "* ]]; then
    echo "fuzz.sh: no fuzz target '$target' (targets: ${all_targets[*]})" >&2
    usage >&2
    exit 2
  fi
done
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
build_dir=build-fuzz

if [ "$mode" = keep ]; then
  for target in "${targets[@]}"; do
    from="$build_dir/corpus-additions/$target"
    [ -d "$from" ] || continue
    n=$(find "$from" -type f | wc -l)
    [ "$n" -gt 0 ] || continue
    cp -n "$from"/* "fuzz/corpus/$target/"
    echo "$target: $n inputs added to fuzz/corpus/$target/"
  done
  exit 0
fi

./scripts/install-deps.sh
# clang, and libFuzzer with the sanitizer runtimes for it.
./scripts/lib/apt-install-missing.sh clang libclang-rt-dev
[ "$mode" = install ] && exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}
cache=${FUZZ_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/speaker-daemons-fuzz}

cmake -S . -B "$build_dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}"

# The inputs of the run and of the cache that add coverage beyond the kept corpus,
# into the cache and build-fuzz/corpus-additions/<target>/. Two checkouts may run at
# once on a machine: the cache is changed under a lock.
merge_findings() {
  local target=$1
  local merged="$build_dir/merge/$target" additions="$build_dir/corpus-additions/$target"
  rm -rf "$merged" "$additions"
  mkdir -p "$merged" "$additions" "$cache/$target"
  cp "fuzz/corpus/$target"/* "$merged/"
  (
    flock 9
    if ! "$build_dir/fuzz/$target" -merge=1 -timeout=10 -max_len=4096 -close_fd_mask=3 \
      "$merged" "$cache/$target" "$build_dir/corpus/$target" >"$build_dir/$target.merge.log" 2>&1; then
      echo "$target: merge failed (see $build_dir/$target.merge.log); the cache stays as it was"
      exit 0
    fi
    for f in "$merged"/*; do
      [ -e "fuzz/corpus/$target/$(basename "$f")" ] || cp "$f" "$additions/"
    done
    rm -rf "$cache/$target.new"
    cp -r "$additions" "$cache/$target.new"
    rm -rf "${cache:?}/$target"
    mv "$cache/$target.new" "$cache/$target"
    echo "$target: $(find "$additions" -type f | wc -l) inputs add coverage beyond fuzz/corpus/$target/" \
      "(in $additions/)"
  ) 9>"$cache/.lock"
}

mkdir -p "$build_dir/artifacts" "$cache"
touch "$build_dir/run-start"
failed=()
short=()
for target in "${targets[@]}"; do
  limits=(-max_total_time="$seconds")
  [ "$mode" = ci ] && limits=(-max_total_time="${ci_seconds[$target]}" -runs="$ci_inputs")
  echo "== $target: ${limits[*]}"
  mkdir -p "$build_dir/corpus/$target" "$cache/$target"
  # The targets' own output (debug dumps, configuration lines) is dropped; the
  # fuzzer's lines and any sanitizer report are kept.
  if ! "$build_dir/fuzz/$target" "${limits[@]}" -timeout=10 -max_len=4096 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$build_dir/artifacts/$target-" \
    "$build_dir/corpus/$target" "fuzz/corpus/$target" "$cache/$target" 2>"$build_dir/$target.log"; then
    failed+=("$target")
    # The report whole: its stack names the line of the failed check (the check's
    # own message went to the closed standard error).
    sed -nE '/^==[0-9]+== ?ERROR/,/^SUMMARY/p' "$build_dir/$target.log"
  fi
  grep -E '^(Done |stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added|artifact_prefix|Test unit written)' \
    "$build_dir/$target.log" || true
  inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build_dir/$target.log")
  if [ "$mode" = ci ] && [ "${inputs:-0}" -lt "$ci_inputs" ]; then short+=("$target (${inputs:-0})"); fi
  merge_findings "$target"
done

if find "$build_dir/corpus-additions" -type f | grep -q .; then
  tar -czf "$build_dir/corpus-additions.tar.gz" -C "$build_dir" corpus-additions
  echo "new corpus inputs: $build_dir/corpus-additions.tar.gz; scripts/fuzz.sh --keep copies them into fuzz/corpus/"
fi
if [ ${#short[@]} -gt 0 ]; then
  echo "fewer than $ci_inputs inputs in its time: ${short[*]}"
fi
if [ ${#failed[@]} -gt 0 ]; then
  # The inputs themselves, so that a finding on a machine nobody can reach is
  # reproduced from its log: base64 -d >input, then build-fuzz/fuzz/<target> input.
  for target in "${failed[@]}"; do
    find "$build_dir/artifacts" -name "$target-*" -newer "$build_dir/run-start" -type f | while read -r input; do
      echo "== $(basename "$input") (base64):"
      base64 -w 76 "$input"
    done
  done
  echo "fuzz findings in: ${failed[*]} (logs in $build_dir/<target>.log, inputs in $build_dir/artifacts/)" >&2
  exit 1
fi
