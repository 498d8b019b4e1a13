// volume_tune over a long recording, beside the floor: libsndfile decoding the
// same file in the same pieces and doing nothing else. Prints both times, their
// ratio and how many times faster than real time the tool runs; then the time
// --recommend takes to search the settings over the metered hour.
//   volume_tune_bench RECORDING.wav [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "metering.h"
#include "recording.h"
#include "tune.h"
#include "volume_tables.h"

namespace {

using seconds = std::chrono::duration<double>;

template <typename F>
double best_of(int runs, F work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, seconds(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: volume_tune_bench RECORDING.wav [RUNS]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;

  std::string error;
  double audio_seconds = 0;
  long long checksum = 0;
  const double decode = best_of(runs, [&] {
    recording rec;
    if (!recording_open(path, rec, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    audio_seconds = recording_seconds(rec);
    // In the pieces volume_tune decodes, 64 blocks at a time.
    std::vector<int16_t> piece(64 * capture_frames * capture_channels);
    for (long n; (n = recording_read(rec, piece.data(), 64 * capture_frames)) > 0;) checksum += piece[0];
  });

  volume_config config;
  config.enc_enable = 1;
  config.enc_value = 5;
  config.vol_max = 26;
  config.vol_min = 15;
  config.volume_level = 15;
  std::size_t evaluations = 0;
  tune_result metered;
  const double tool = best_of(runs, [&] {
    recording rec;
    tune_result result;
    if (!recording_open(path, rec, error) ||
        !run_all(rec, volume_table_default, config, result, error, tune_reporter{})) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    evaluations = result.evaluations.size();
    metered = std::move(result);
  });
  // --recommend's search over the same hour: every setting through the step rule.
  std::size_t proposals = 0;
  const double search = best_of(runs, [&] {
    proposals = recommend_search({{&metered, 1}}, volume_table_default, config, -1, tune_goals{}, 3).size();
  });

  std::printf("recording: %s, %.0f s of audio (%zu evaluations)\n", path.c_str(), audio_seconds, evaluations);
  std::printf("decode only (the floor): %8.3f s\n", decode);
  std::printf("volume_tune:             %8.3f s  (%.2fx the floor; goal within 2x)\n", tool, tool / decode);
  std::printf("faster than real time:   %8.0fx  (goal at least 3600x)\n", audio_seconds / tool);
  std::printf("--recommend's search:    %8.3f s  (%zu proposals; goal within 2 s per hour of audio)\n", search,
              proposals);
  return checksum == 0x7fffffffffffffffLL ? 3 : 0;  // keeps the decode loop from being optimised away
}
