/*
 * Keeps window averages in a ring of atomic slots and copies the ring out for evaluation.
 */
#include "noise_history.h"

void noise_history_ring::push(double value) {
  const int32_t slot = history_index.load() % noise_history_slots;
  noise_history[static_cast<std::size_t>(slot)].store(value);
  // Slot 9 wraps to 0, so push stores an index from 0 to 9.
  history_index.store(slot + 1 < noise_history_slots ? slot + 1 : 0);
}

void noise_history_ring::clear() {
  for (auto& slot : noise_history) slot.store(0.0);
}

noise_history_snapshot noise_history_ring::snapshot() const {
  noise_history_snapshot s;
  for (std::size_t i = 0; i < s.slots.size(); ++i) s.slots[i] = noise_history[i].load();
  s.next_slot = history_index.load();
  return s;
}
