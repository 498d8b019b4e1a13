#include "regulation.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "levels.h"
#include "thread_util.h"
#include "volume_state.h"
#include "volume_tables.h"

namespace {

constexpr double no_value = 0.0;
constexpr double silence_dbfs = -96.0;
constexpr int first_weight = 10;

// Bookkeeping of the regulation thread. The lock is held only to test and change
// these words and `regulating`, never during an evaluation, so a starter or
// stopper waits at most for a few instructions of the thread.
struct regulation_gate {
  std::mutex lock;
  std::condition_variable wake;  // signalled when `regulating` is cleared
  bool thread_live = false;      // a regulation thread exists and has not decided to end
};

// Never destroyed: a detached regulation thread may still wait on it while the
// process exits.
regulation_gate& gate() {
  static regulation_gate& g = *new regulation_gate;
  return g;
}

void note_thread_entered() {
  const int32_t now = volume_state.regulation_threads.fetch_add(1) + 1;
  int32_t peak = volume_state.regulation_threads_peak.load();
  while (now > peak && !volume_state.regulation_threads_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

double noise_trend(const double* ring, int slot_count, int start_slot) {
  if (slot_count <= 2) {
    std::printf("数组长度必须大于2。\n");
    return 0.0;
  }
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

int32_t mixer_value_for_gain(int noise_gain) {
  if (noise_gain < 60 || noise_gain > 90) return 0;
  return gain_mixer_table[static_cast<std::size_t>(noise_gain - 60)];
}

regulation_result evaluate_regulation(const double* history, int slots, int history_index,
                                      const volume_table_t& table, const volume_config& config) {
  regulation_result r;
  r.trend = noise_trend(history, slots, history_index);
  r.noise_gain = noise_to_gain(r.trend);
  r.mixer_value = mixer_value_for_gain(r.noise_gain);
  r.target = static_cast<int32_t>(std::clamp<int64_t>(
      int64_t{level_of_value(table, r.mixer_value)} + config.enc_value, INT32_MIN, INT32_MAX));
  r.step = plan_volume_step(table, r.mixer_value, config);
  return r;
}

void regulation_evaluate() {
  const volume_table_t* table = volume_state.volume_table.load();
  if (table == nullptr) return;

  constexpr int slots = static_cast<int>(std::tuple_size_v<decltype(volume_state.noise_history)>);
  double history[slots];
  for (int i = 0; i < slots; ++i) history[i] = volume_state.noise_history[i].load();
  const volume_config copy = volume_state.volume_config.load();
  const regulation_result r =
      evaluate_regulation(history, slots, volume_state.history_index.load(), *table, copy);
  if (r.step.set_mixer) set_mixer_value(r.step.mixer_value);
  // Written only on a change, so a base level that arrives during an unchanged
  // evaluation stands.
  if (r.step.level != copy.volume_level) volume_state.volume_config.volume_level.store(r.step.level);
  volume_state.regulation_evaluations.fetch_add(1);

  if (volume_state.debug.load() != 0) {
    std::printf("=====noise gain: %d dB, current volume level %d====\n", r.noise_gain,
                r.step.level);
  }
}

void regulation_thread() {
  regulation_gate& g = gate();
  std::unique_lock<std::mutex> held(g.lock);
  note_thread_entered();
  const auto period = std::chrono::milliseconds(regulation_period_ms);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    const bool stopped =
        g.wake.wait_until(held, next, [] { return volume_state.regulating.load() == 0; });
    if (stopped) break;
    held.unlock();
    regulation_evaluate();
    held.lock();
    next = std::chrono::steady_clock::now() + period;
  }
  // Decided under the lock: a starter that comes after this creates a new thread,
  // one that came before found this thread live and let it go on.
  g.thread_live = false;
  volume_state.regulation_threads.fetch_sub(1);
}

void ensure_regulation_thread() {
  regulation_gate& g = gate();
  std::lock_guard<std::mutex> held(g.lock);
  if (volume_state.regulating.load() != 0) return;
  volume_state.regulating.store(1);
  if (g.thread_live) return;
  if (!start_detached(regulation_thread)) {
    std::printf("create regulation thread failed\n");
    volume_state.regulating.store(0);
    return;
  }
  g.thread_live = true;
}

void stop_regulation() {
  regulation_gate& g = gate();
  {
    // Cleared under the lock so the thread cannot miss the wake-up between its
    // test of the flag and its wait.
    std::lock_guard<std::mutex> held(g.lock);
    volume_state.regulating.store(0);
  }
  g.wake.notify_all();
}
