// Volume tables and the step rule: a volume level is an index 0..30 into a table
// of raw values of the mixer control "Master". Pure: the mixer is set through
// whatever setter the caller hands in (the board's mixer tool in the daemon, a
// recorder in the tests and in volume_tune).
//
// Errors: (d) none; pure functions defined for every input (levels outside the
// table are held within it before it is read).
// level_of_value and next_volume_level give a level, not a code;
// volume_tables_plan_step a plan; volume_table_name a name, never null.
// Names: the daemon's own (level_of_value, next_volume_level) and the step rule's
// plan (volume_tables_plan_step).
#pragma once

#include <cstdint>
#include <functional>

#include "volume_values.h"

extern const volume_table_t volume_table_gpio143;
extern const volume_table_t volume_table_gpio139;
extern const volume_table_t volume_table_default;
// Mixer value for each noise gain from 60 to 90 (index = gain - 60).
extern const volume_table_t gain_mixer_table;

// Level 0..30 whose entry equals `value`; otherwise 31 for a value above 25 and 0
// for one at or below it.
int32_t level_of_value(const volume_table_t& table, int32_t value);

// Sets the mixer control to a raw value.
using mixer_setter = std::function<void(int32_t value)>;

// The step rule's decision: moves config.volume_level toward the level that
// `value` stands at in `table` plus enc_value, between vol_min and vol_max. Every
// level it uses as an index is held within 0..30, whatever the configuration
// holds.
volume_step volume_tables_plan_step(const volume_table_t& table, int32_t value, const volume_config& config);

// The step rule: volume_tables_plan_step, then `set_mixer` when the plan says so.
// Returns the new level.
int32_t next_volume_level(const volume_table_t& table, int32_t value, const volume_config& config,
                          const mixer_setter& set_mixer);

// The name volume_tune's --table gives `table`: "143", "139" or "default" (any
// other table too).
const char* volume_table_name(const volume_table_t* table);
