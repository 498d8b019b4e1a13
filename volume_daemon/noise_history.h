// The noise history: the averaged noise level of each of the last ten metering
// windows, written by the capture thread and condensed by the regulation thread
// every evaluation period. volume_tune runs the same ring on a recording's clock.
//
// Errors: (d) nothing here can fail: push, clear and snapshot.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

inline constexpr int noise_history_slots = 10;
// Time between two evaluations of the history.
inline constexpr int noise_history_period_ms = 3000;

// A copy of the ring as one evaluation sees it.
struct noise_history_snapshot {
  std::array<double, noise_history_slots> slots{};  // dBFS; 0.0 is an empty slot
  int32_t next_slot = 0;                            // the slot the next window writes
};

// The ring itself. One writer (push, clear) and any number of readers; each slot
// and the index are read and written whole, so a reader takes no lock and at
// worst sees a window half way in (one slot new, the index not yet moved).
struct noise_history_ring {
  // Averaged noise levels in dBFS, one per metering window; 0.0 is an empty slot.
  std::array<std::atomic<double>, noise_history_slots> noise_history{};
  // Slot of noise_history that the next window writes.
  std::atomic<int32_t> history_index{0};

  // Keeps a window's value in the next slot.
  void push(double value);
  // Empties every slot; the index stays where it is.
  void clear();
  noise_history_snapshot snapshot() const;
};
