// The regulation thread: every three seconds it turns the noise history into a
// target level and lets the step rule move the speaker volume toward it.
#pragma once

#include <cstdint>

#include "volume_tables.h"

// Weighted mean of the ring's non-zero entries, walking from `start_slot` back
// through the ring (weights 10, 9, ... in walk order), with one largest and one
// smallest entry from walk position 2 on left out. -96 when fewer than three
// entries hold a value; 0 (after a one-line message) when slot_count <= 2.
double noise_trend(const double* ring, int slot_count, int start_slot);

// Mixer value for a noise gain: gain_mixer_table for 60..90, 0 for any other
// gain (58, below the table, turns the volume down to vol_min).
int32_t mixer_value_for_gain(int noise_gain);

// What one evaluation finds and decides.
struct regulation_result {
  double trend;         // noise_trend of the history, dBFS
  int noise_gain;       // noise_to_gain of the trend
  int32_t mixer_value;  // what the gain asks of the mixer
  int32_t target;       // the level that value stands at in the table, plus enc_value
  volume_step step;     // the step rule's decision
};

// One evaluation without side effects: from a ring of `slots` noise levels whose
// next slot to write is `history_index`, the table and the configuration (with
// the current volume_level) to the step rule's decision.
regulation_result evaluate_regulation(const double* history, int slots, int history_index,
                                      const volume_table_t& table, const volume_config& config);

// One evaluation of the daemon: evaluate_regulation over the shared history, the
// mixer when the step says so, the new volume_level. Skipped while no volume
// table is selected.
void regulation_evaluate();

// Thread entry: evaluates every three seconds until `regulating` is cleared.
void regulation_thread();

// Called by start_regulation with enc_enable non-zero: sets `regulating` and
// creates the regulation thread unless one already runs. A thread that has been
// asked to stop but has not yet seen it simply goes on, so two regulation threads
// never exist at once.
void ensure_regulation_thread();

// Clears `regulating`; the regulation thread ends at once, without a further
// evaluation. Everything that stops regulation goes through here, so that a
// waiting regulation thread is woken.
void stop_regulation();

// Time between two evaluations.
inline constexpr int regulation_period_ms = 3000;
