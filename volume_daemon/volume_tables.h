// Volume tables and the step rule: a volume level is an index 0..30 into a table
// of raw values of the mixer control "Master".
#pragma once

#include <cstdint>

#include "volume_state.h"

extern const volume_table_t volume_table_gpio143;
extern const volume_table_t volume_table_gpio139;
extern const volume_table_t volume_table_default;
// Mixer value for each noise gain from 60 to 90 (index = gain - 60).
extern const volume_table_t gain_mixer_table;

// The table that fits the hardware, from the GPIO 143 and 139 value files (read
// afresh at every call). Never null.
const volume_table_t* select_volume_table();

// Level 0..30 whose entry equals `value`; otherwise 31 for a value above 25 and 0
// for one at or below it.
int32_t level_of_value(const volume_table_t& table, int32_t value);

// Runs the mixer tool with the raw value. 1 when it was started, 0 when not.
int set_mixer_value(int32_t value);

// What one application of the step rule does.
struct volume_step {
  int32_t level = 0;        // the new volume level
  bool set_mixer = false;   // whether the mixer is set
  int32_t mixer_value = 0;  // the value to set when set_mixer
};

// The step rule without its side effect: moves config.volume_level toward the
// level that `value` stands at in `table` plus enc_value, between vol_min and
// vol_max. Every level it uses as an index is held within 0..30, whatever the
// configuration holds.
volume_step plan_volume_step(const volume_table_t& table, int32_t value,
                             const volume_config& config);

// The step rule: plan_volume_step, then the mixer when the plan says so.
int32_t next_volume_level(const volume_table_t& table, int32_t value, const volume_config& config);
