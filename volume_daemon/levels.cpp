#include "levels.h"

#include <cmath>

namespace {

struct gain_step {
  double threshold;  // dBFS; a level at or above it takes this gain
  double gain;
};

// Loudest threshold first. The steps are uneven on purpose: they are the tuned
// curve of the device.
constexpr gain_step noise_gain_table[31] = {
    {-44.5, 90}, {-45.2, 89}, {-46.6, 88}, {-47.4, 87}, {-48.0, 86}, {-49.5, 85}, {-50.1, 84}, {-50.8, 83},
    {-51.5, 82}, {-53.0, 81}, {-53.7, 80}, {-54.4, 79}, {-55.5, 78}, {-56.6, 77}, {-57.5, 76}, {-58.5, 75},
    {-59.4, 74}, {-60.0, 73}, {-60.8, 72}, {-61.9, 71}, {-63.3, 70}, {-64.0, 69}, {-64.3, 68}, {-65.3, 67},
    {-66.5, 66}, {-67.2, 65}, {-68.0, 64}, {-70.3, 63}, {-71.7, 62}, {-72.3, 61}, {-73.7, 60},
};

// Below the table the gain skips 59.
constexpr int below_table_gain = 58;

constexpr double full_scale = 32767.0;
constexpr double floor_dbfs = -96.0;

}  // namespace

double block_rms(const int16_t* samples, std::size_t count) {
  if (samples == nullptr || count == 0) return 0.0;
  // Each square is at most 2^30, so it fits a 32-bit product, and two of them
  // fit an unsigned 32-bit word; the whole sum needs 64 bits. Pairing squares in
  // 32-bit lanes before widening halves the 64-bit work, and the inner loops'
  // fixed trip counts let -O2's cheap cost model vectorise them (a plain loop
  // over `count` stays scalar at -O2).
  constexpr std::size_t lanes = 8;
  uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 2 * lanes <= count; i += 2 * lanes) {
    uint32_t pair_sums[lanes];
    for (std::size_t k = 0; k < lanes; ++k) {
      const int32_t a = samples[i + k];
      const int32_t b = samples[i + lanes + k];
      pair_sums[k] = static_cast<uint32_t>(a * a) + static_cast<uint32_t>(b * b);
    }
    for (std::size_t k = 0; k < lanes; ++k) sum += pair_sums[k];
  }
  for (; i < count; ++i) {
    const int32_t s = samples[i];
    sum += static_cast<uint32_t>(s * s);
  }
  return std::sqrt(static_cast<double>(sum) / static_cast<double>(count));
}

double block_dbfs(const int16_t* samples, std::size_t count) {
  if (samples == nullptr || count == 0) return 0.0;
  const double level = 20.0 * std::log10(block_rms(samples, count) / full_scale);
  // Silence gives minus infinity, which lands on the floor too.
  if (level < floor_dbfs) return floor_dbfs;
  if (level > 0.0) return 0.0;
  return level;
}

int noise_to_gain(double noise_db) {
  for (const gain_step& step : noise_gain_table) {
    if (noise_db >= step.threshold) return static_cast<int>(step.gain);
  }
  return below_table_gain;
}
