// The per-block and per-evaluation arithmetic of volume_daemon.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "aec_bf_process.h"
#include "levels.h"
#include "metering.h"
#include "preprocess_params.h"
#include "regulation.h"
#include "volume_tables.h"

namespace {

std::vector<int16_t> noise_block(std::size_t count) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<int16_t> block(count);
  for (auto& s : block) s = static_cast<int16_t>(sample(rng));
  return block;
}

// One capture block: 256 samples (16 ms at 16 kHz). Goal: under 100 ns.
void BM_block_dbfs_256(benchmark::State& state) {
  const std::vector<int16_t> block = noise_block(256);
  for (auto _ : state) {
    benchmark::DoNotOptimize(block_dbfs(block.data(), block.size()));
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_block_dbfs_256);

void BM_block_rms_256(benchmark::State& state) {
  const std::vector<int16_t> block = noise_block(256);
  for (auto _ : state) {
    benchmark::DoNotOptimize(block_rms(block.data(), block.size()));
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_block_rms_256);

void BM_noise_trend_full_ring(benchmark::State& state) {
  double ring[10] = {-40, -62, -61, -63, -62, -58, -64, -62, -70, -60};
  int start = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring);
    benchmark::DoNotOptimize(regulation_noise_trend(ring, 10, start));
    start = (start + 1) % 10;
  }
}
BENCHMARK(BM_noise_trend_full_ring);

void BM_noise_to_gain(benchmark::State& state) {
  double level = -40.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(noise_to_gain(level));
    level = level < -80.0 ? -40.0 : level - 0.37;
  }
}
BENCHMARK(BM_noise_to_gain);

// The step rule without the mixer call, over every mixer value of the gain table.
void BM_next_volume_level_plan(benchmark::State& state) {
  volume_config config;
  config.enc_value = 5;
  config.vol_max = 26;
  config.vol_min = 15;
  config.volume_level = 20;
  std::size_t i = 0;
  for (auto _ : state) {
    const volume_step step = volume_tables_plan_step(volume_table_gpio143, gain_mixer_table[i], config);
    benchmark::DoNotOptimize(step);
    config.volume_level = step.level;
    i = (i + 7) % gain_mixer_table.size();
  }
}
BENCHMARK(BM_next_volume_level_plan);

// The capture thread's work for one 256-frame block once it is read: the split,
// the preprocessing library (here the stand-in) and both meters, plus the window
// sums. Goal: under 1 us per block.
void BM_capture_block(benchmark::State& state) {
  preprocess_params root;
  build_preprocess_params(root);
  void* handle = rkaudio_preprocess_init(capture_rate, 16, 1, 1, &root);
  auto buffers = std::make_unique<block_buffers>();
  const std::vector<int16_t> noise = noise_block(capture_frames * capture_channels);
  std::copy(noise.begin(), noise.end(), buffers->capture);
  metering_window window;
  int status = 0;
  for (auto _ : state) {
    const block_levels levels = metering_measure_block(handle, buffers->capture, capture_frames, *buffers, &status);
    if (metering_add_block(window, levels)) benchmark::DoNotOptimize(metering_take_window_report(window));
  }
  state.SetItemsProcessed(state.iterations() * capture_frames);
  rkaudio_preprocess_destory(handle);
  release_preprocess_params(root);
}
BENCHMARK(BM_capture_block);

}  // namespace

BENCHMARK_MAIN();
