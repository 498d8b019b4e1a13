// Regulation: every evaluation period the noise history becomes one noise level,
// that level a target volume level, and the step rule moves the speaker volume
// toward it. Pure: the daemon's regulation thread (workers) and volume_tune run
// the same evaluation.
//
// Errors: (d) none; pure functions defined for every input (a ring too short for a
// trend gives 0, a gain outside the table the mixer value 0).
// regulation_noise_trend and regulation_evaluate give values; regulation_mixer_value's
// int is the mixer value itself.
// Names: regulation_*.
#pragma once

#include <cstdint>

#include "noise_history.h"
#include "volume_tables.h"
#include "volume_values.h"

// Weighted mean of the ring's non-zero entries, walking from `start_slot` back
// through the ring (weights 10, 9, ... in walk order), with one largest and one
// smallest entry from walk position 2 on left out. -96 when fewer than three
// entries hold a value; 0 when slot_count <= 2 (no ring of the daemon is that
// short).
double regulation_noise_trend(const double* ring, int slot_count, int start_slot);

// Mixer value for a noise gain: gain_mixer_table for 60..90, 0 for any other
// gain (58, below the table, turns the volume down to vol_min).
int32_t regulation_mixer_value(int noise_gain);

// What one evaluation finds and decides.
struct regulation_result {
  double trend;         // regulation_noise_trend of the history, dBFS
  int noise_gain;       // noise_to_gain of the trend
  int32_t mixer_value;  // what the gain asks of the mixer
  int32_t target;       // the level that value stands at in the table, plus enc_value
  int32_t level;        // the volume level after the step rule
};

// One evaluation: from the history, the table and the configuration (with the
// current volume_level) through the step rule, which sets the mixer through
// `set_mixer` when it moves the level.
regulation_result regulation_evaluate(const noise_history_snapshot& history, const volume_table_t& table,
                                      const volume_config& config, const mixer_setter& set_mixer);
