#include "workers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "board.h"
#include "capture.h"
#include "config.h"
#include "regulation.h"
#include "supervision.h"
#include "thread_util.h"
#include "volume_state.h"

namespace {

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

std::atomic<void (*)()> capture_body{capture_thread};

void note_regulation_thread_entered() {
  const int32_t now = volume_state.regulation_threads.fetch_add(1) + 1;
  int32_t peak = volume_state.regulation_threads_peak.load();
  while (now > peak && !volume_state.regulation_threads_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void clear_service_flags() {
  volume_state.sip_active.store(0);
  volume_state.broadcast_active.store(0);
  volume_state.multicast_active.store(0);
  volume_state.onvif_active.store(0);
}

void apply_config() {
  volume_state.volume_table.store(select_volume_table());
  // Loaded into a copy and stored only when complete, so a failed reload keeps the
  // values in force.
  volume_config loaded = volume_state.volume_config.load();
  if (load_volume_config(loaded, stdout) == 1) volume_state.volume_config.store_loaded(loaded);
  start_capture();
  if (regulation_mode_of(volume_state.volume_config.enc_enable.load()) == regulation_mode::disabled) {
    stop_regulation();
  } else {
    start_regulation();
  }
}

void start_capture() {
  // Test and set in one step: two threads starting capture at once create one.
  int32_t none = 0;
  if (!volume_state.capture_running.compare_exchange_strong(none, 1)) return;
  // The new thread's life begins now: a sign of life left by an earlier thread,
  // long gone, must not make it look stalled before it has run.
  const int64_t now = capture_clock_ms();
  volume_state.capture_alive_ms.store(now);
  volume_state.capture_frames_ms.store(now);
  volume_state.capture_phase.store(capture_starting);
  if (!start_detached(capture_body.load())) {
    std::printf("create capture thread failed\n");
    volume_state.capture_running.store(0);
  }
}

void start_regulation() {
  start_capture();
  if (regulation_mode_of(volume_state.volume_config.enc_enable.load()) == regulation_mode::disabled) {
    stop_regulation();
    return;
  }
  ensure_regulation_thread();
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

void set_capture_body(void (*body)()) { capture_body.store(body); }

bool capture_wanted() { return volume_state.sip_active.load() == 0; }

void regulation_thread() {
  regulation_gate& g = gate();
  std::unique_lock<std::mutex> held(g.lock);
  note_regulation_thread_entered();
  const auto period = std::chrono::milliseconds(noise_history_period_ms);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    const bool stopped =
        g.wake.wait_until(held, next, [] { return volume_state.regulating.load() == 0; });
    if (stopped) break;
    held.unlock();
    {
      const busy_mark evaluating(busy_regulation);
      regulation_tick();
    }
    held.lock();
    next = std::chrono::steady_clock::now() + period;
  }
  // Decided under the lock: a starter that comes after this creates a new thread,
  // one that came before found this thread live and let it go on.
  g.thread_live = false;
  volume_state.regulation_threads.fetch_sub(1);
}

void regulation_tick() {
  const volume_table_t* table = volume_state.volume_table.load();
  if (table == nullptr) return;

  // The trend's "ring too short" case cannot arise here.
  static_assert(noise_history_slots > 2);
  const volume_config copy = volume_state.volume_config.load();
  const regulation_result r =
      regulation_evaluate(volume_state.noise.snapshot(), *table, copy,
                          [](int32_t value) { set_mixer_value(value); });
  // Written only on a change, so a base level that arrives during an unchanged
  // evaluation stands.
  if (r.level != copy.volume_level) volume_state.volume_config.volume_level.store(r.level);
  volume_state.regulation_evaluations.fetch_add(1);

  if (volume_state.debug.load() != 0) {
    std::printf("=====noise gain: %d dB, current volume level %d====\n", r.noise_gain, r.level);
  }
}
