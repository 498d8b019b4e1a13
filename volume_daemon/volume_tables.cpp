#include "volume_tables.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "device_paths.h"
#include "file_handle.h"
#include "process_util.h"

const volume_table_t volume_table_gpio143 = {0,  26, 29, 31, 34, 36, 39, 41, 44, 46, 49,
                                             51, 54, 56, 59, 61, 63, 66, 68, 71, 73, 76,
                                             78, 81, 83, 86, 88, 91, 93, 97, 99};
const volume_table_t volume_table_gpio139 = {0,  21, 24, 26, 29, 31, 34, 36, 39, 41, 44,
                                             46, 49, 51, 54, 56, 59, 61, 63, 66, 68, 71,
                                             73, 76, 78, 81, 83, 86, 88, 91, 93};
const volume_table_t volume_table_default = {0,  7,  9,  12, 14, 17, 19, 21, 24, 26, 29,
                                             31, 34, 36, 39, 41, 44, 46, 49, 51, 54, 56,
                                             59, 61, 63, 66, 68, 71, 73, 76, 78};
const volume_table_t gain_mixer_table = {17, 19, 21, 24, 26, 29, 31, 34, 36, 39, 41,
                                         44, 46, 49, 51, 54, 56, 59, 61, 63, 66, 68,
                                         71, 73, 76, 78, 81, 83, 86, 88, 91};

namespace {

constexpr int32_t top_level = 30;
// A value not in the table counts as above it when greater than this.
constexpr int32_t above_table_threshold = 25;

// True when the GPIO value file reads '0' first. A file that cannot be opened or
// read counts as not '0'.
bool gpio_reads_zero(const char* device_path) {
  const std::string path = device_paths::resolve(device_path);
  file_ptr file(std::fopen(path.c_str(), "r"));
  if (!file) return false;
  char buffer[8] = {};
  const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
  return got > 0 && buffer[0] == '0';
}

int64_t clamp_level(int64_t level) { return std::clamp<int64_t>(level, 0, top_level); }

}  // namespace

const volume_table_t* select_volume_table() {
  if (gpio_reads_zero(device_paths::gpio143_value)) return &volume_table_gpio143;
  if (gpio_reads_zero(device_paths::gpio139_value)) return &volume_table_gpio139;
  return &volume_table_default;
}

int32_t level_of_value(const volume_table_t& table, int32_t value) {
  for (int32_t i = 0; i <= top_level; ++i) {
    if (table[i] == value) return i;
  }
  return value > above_table_threshold ? top_level + 1 : 0;
}

int set_mixer_value(int32_t value) {
  // No shell: whatever the resolved path holds, it is only the program to run,
  // and the control name reaches amixer as the shell would have left it.
  const int status = run_program({device_paths::resolve(device_paths::amixer), "-q", "sset",
                                  "Master,0", std::to_string(value)});
  return status == -1 ? 0 : 1;
}

volume_step plan_volume_step(const volume_table_t& table, int32_t value,
                             const volume_config& config) {
  // Levels come from the configuration file and from other services without
  // range checks; held within the table here, the rule never indexes outside
  // it. 64-bit arithmetic keeps any enc_value from overflowing.
  const int64_t current = clamp_level(config.volume_level);
  const int64_t low = clamp_level(config.vol_min);
  const int64_t high = clamp_level(config.vol_max);
  const int64_t offset = config.enc_value;
  const int64_t target = level_of_value(table, value) + offset;

  auto move_to = [&](int64_t level) {
    const int64_t n = clamp_level(level);
    return volume_step{static_cast<int32_t>(n), true, table[static_cast<std::size_t>(n)]};
  };
  const volume_step hold{static_cast<int32_t>(current), false, 0};

  if (target <= low) {
    if (current == low) return hold;
    return move_to(std::max(current - 2, low));
  }
  if (target < current - offset) return move_to(current - 2);
  if (target <= current) return hold;
  const int64_t rise = std::max(current + offset, target);
  if (rise > high) return move_to(high);
  return move_to(rise);
}

int32_t next_volume_level(const volume_table_t& table, int32_t value, const volume_config& config) {
  const volume_step step = plan_volume_step(table, value, config);
  if (step.set_mixer) set_mixer_value(step.mixer_value);
  return step.level;
}
