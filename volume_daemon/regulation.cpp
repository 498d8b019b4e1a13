#include "regulation.h"

#include <algorithm>
#include <climits>

#include "levels.h"

namespace {

constexpr double no_value = 0.0;
constexpr double silence_dbfs = -96.0;
constexpr int first_weight = 10;

}  // namespace

double regulation_noise_trend(const double* ring, int slot_count, int start_slot) {
  if (slot_count <= 2) return 0.0;
  if (ring == nullptr) return silence_dbfs;
  // A start outside the ring is taken modulo its length rather than read past it.
  const int start = ((start_slot % slot_count) + slot_count) % slot_count;

  int present = slot_count;
  int weight = first_weight;
  double weight_sum = 0.0;
  double total = 0.0;
  double largest = ring[start];
  double smallest = ring[start];
  double largest_weight = 0.0;
  double smallest_weight = 0.0;
  for (int i = 0; i < slot_count; ++i) {
    int slot = start - i;
    if (slot < 0) slot += slot_count;
    const double v = ring[slot];
    if (v == no_value) {
      --present;
      continue;
    }
    total += v * weight;
    // The first two of the walk (the next slot to be written and the newest
    // value) always count.
    if (i >= 2) {
      if (v > largest) {
        largest = v;
        largest_weight = weight;
      }
      if (v < smallest) {
        smallest = v;
        smallest_weight = weight;
      }
    }
    weight_sum += weight;
    --weight;
  }
  if (present <= 2) return silence_dbfs;
  const double divisor = weight_sum - largest_weight - smallest_weight;
  // Only a ring longer than the ten weights can get here.
  if (divisor <= 0.0) return silence_dbfs;
  return (total - largest_weight * largest - smallest_weight * smallest) / divisor;
}

int32_t regulation_mixer_value(int noise_gain) {
  if (noise_gain < 60 || noise_gain > 90) return 0;
  return gain_mixer_table[static_cast<std::size_t>(noise_gain - 60)];
}

regulation_result regulation_evaluate(const noise_history_snapshot& history, const volume_table_t& table,
                                      const volume_config& config, const mixer_setter& set_mixer) {
  regulation_result r;
  r.trend = regulation_noise_trend(history.slots.data(), static_cast<int>(history.slots.size()), history.next_slot);
  r.noise_gain = noise_to_gain(r.trend);
  r.mixer_value = regulation_mixer_value(r.noise_gain);
  r.target = static_cast<int32_t>(
      std::clamp<int64_t>(int64_t{level_of_value(table, r.mixer_value)} + config.enc_value, INT32_MIN, INT32_MAX));
  r.level = next_volume_level(table, r.mixer_value, config, set_mixer);
  return r;
}
