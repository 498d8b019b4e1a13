/*
 * Maps between volume levels and raw mixer values, and decides how far one evaluation moves the
 * level. The plan is computed without side effects; next_volume_level then applies it through the
 * caller's setter and returns the level, leaving the configuration unchanged.
 */
#include "volume_tables.h"

#include <algorithm>

const volume_table_t volume_table_gpio143 = {0,  26, 29, 31, 34, 36, 39, 41, 44, 46, 49, 51, 54, 56, 59, 61,
                                             63, 66, 68, 71, 73, 76, 78, 81, 83, 86, 88, 91, 93, 97, 99};
const volume_table_t volume_table_gpio139 = {0,  21, 24, 26, 29, 31, 34, 36, 39, 41, 44, 46, 49, 51, 54, 56,
                                             59, 61, 63, 66, 68, 71, 73, 76, 78, 81, 83, 86, 88, 91, 93};
const volume_table_t volume_table_default = {0,  7,  9,  12, 14, 17, 19, 21, 24, 26, 29, 31, 34, 36, 39, 41,
                                             44, 46, 49, 51, 54, 56, 59, 61, 63, 66, 68, 71, 73, 76, 78};
const volume_table_t gain_mixer_table = {17, 19, 21, 24, 26, 29, 31, 34, 36, 39, 41, 44, 46, 49, 51, 54,
                                         56, 59, 61, 63, 66, 68, 71, 73, 76, 78, 81, 83, 86, 88, 91};

namespace {

// A value not in the table counts as above it when greater than this.
constexpr int32_t above_table_threshold = 25;

}  // namespace

// Only exact matches count: in the default table 63 gives level 24, while 81, which is missing
// there, gives 31.
int32_t level_of_value(const volume_table_t& table, int32_t value) {
  for (int32_t i = 0; i <= highest_volume_level; ++i) {
    if (table[i] == value) return i;
  }
  return value > above_table_threshold ? highest_volume_level + 1 : 0;
}

volume_step volume_tables_plan_step(const volume_table_t& table, int32_t value, const volume_config& config) {
  // Levels come from the configuration file and from other services without
  // range checks; held within the table here, the rule never indexes outside
  // it. 64-bit arithmetic keeps any enc_value from overflowing.
  const int64_t current = volume_level_clamp(config.volume_level);
  const int64_t low = volume_level_clamp(config.vol_min);
  const int64_t high = volume_level_clamp(config.vol_max);
  const int64_t offset = config.enc_value;
  const int64_t target = level_of_value(table, value) + offset;

  auto move_to = [&](int64_t level) {
    const int64_t n = volume_level_clamp(level);
    return volume_step{static_cast<int32_t>(n), true, table[static_cast<std::size_t>(n)]};
  };
  // The zero is a filler, not a mixer value: with set_mixer false it is not sent.
  const volume_step hold{static_cast<int32_t>(current), false, 0};

  // Falls two levels at a time but stops at low: from 5 with low 4 it goes to 4, not 3. A level
  // below low is raised to it.
  if (target <= low) {
    if (current == low) return hold;
    return move_to(std::max(current - 2, low));
  }
  // With current 15 and offset 3, a target of 11 lowers the level to 13, while 12 to 15 hold it.
  if (target < current - offset) return move_to(current - 2);
  if (target <= current) return hold;
  // Rises by at least the offset: from 10 with offset 3, target 11 gives 13 and target 18 gives
  // 18, or high if that is less.
  const int64_t rise = std::max(current + offset, target);
  if (rise > high) return move_to(high);
  return move_to(rise);
}

int32_t next_volume_level(const volume_table_t& table, int32_t value, const volume_config& config,
                          const mixer_setter& set_mixer) {
  const volume_step step = volume_tables_plan_step(table, value, config);
  if (step.set_mixer) set_mixer(step.mixer_value);
  return step.level;
}

// Compares addresses, not contents, so a copy of a table is named "default".
const char* volume_table_name(const volume_table_t* table) {
  if (table == &volume_table_gpio143) return "143";
  if (table == &volume_table_gpio139) return "139";
  return "default";
}
