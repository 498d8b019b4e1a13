#include "workers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "board.h"
#include "capture.h"
#include "config.h"
#include "history.h"
#include "regulation.h"
#include "supervision.h"
#include "thread_util.h"
#include "volume_tables.h"
#include "volume_state.h"
#include "workers_test_seam.h"

namespace {

// Called with the lock held. `regulating` is cleared under the lock so the
// thread cannot miss the wake-up between its test of the word and its wait.
void stop_regulation_locked(volume_daemon_state& volume_state) {
  if (volume_state.regulating.load() == 0) return;
  volume_state.regulating.store(0);
  volume_state.workers.wake.notify_all();
}

// Called with the lock held. A thread that has been told to stop but has not yet
// decided to end finds `regulating` set again and goes on.
void run_regulation_locked(volume_daemon_state& volume_state) {
  workers_record& w = volume_state.workers;
  if (volume_state.regulating.load() != 0) return;
  volume_state.regulating.store(1);
  if (w.regulation_thread_live) return;
  if (!thread_start_detached([&volume_state] { regulation_thread(volume_state); })) {
    std::printf("create regulation thread failed\n");
    volume_state.regulating.store(0);
    return;
  }
  w.regulation_thread_live = true;
}

// What a capture thread runs. A call that ended while the thread was on its way
// out found it still running and started none: the next one starts here.
void run_capture(volume_daemon_state& volume_state) {
  workers_record& w = volume_state.workers;
  void (*body)(volume_daemon_state&) = w.capture_body.load();
  (body != nullptr ? body : capture_thread)(volume_state);
  std::lock_guard<std::mutex> held(w.lock);
  if (volume_state.capture_stop.load() == 0) start_capture(volume_state);
}

}  // namespace

void clear_service_flags(volume_daemon_state& volume_state) {
  volume_state.sip_active.store(0);
  volume_state.broadcast_active.store(0);
  volume_state.multicast_active.store(0);
  volume_state.onvif_active.store(0);
}

void apply_config(volume_daemon_state& volume_state) {
  const volume_table_t* table = select_volume_table();
  volume_state.volume_table.store(table);
  // Loaded into a copy and stored only when complete, so a failed reload keeps the
  // values in force.
  volume_config loaded = volume_state.volume_config.load();
  int32_t minutes = history_default_minutes;
  if (load_volume_config(loaded, stdout, &minutes) == 1) {
    volume_state.volume_config.store_loaded(loaded);
    volume_state.history.minutes.store(minutes);
  }
  history_note_config(volume_state.history, volume_state.volume_config.load(), volume_table_name(table));
  volume_state.request_resume();
  workers_reconcile(volume_state);
}

void start_capture(volume_daemon_state& volume_state) {
  // Test and set in one step: two threads starting capture at once create one.
  int32_t none = 0;
  if (!volume_state.capture_running.compare_exchange_strong(none, 1)) return;
  // The new thread's life begins now: a sign of life left by an earlier thread,
  // long gone, must not make it look stalled before it has run.
  const int64_t now = capture_clock_ms();
  volume_state.capture_alive_ms.store(now);
  volume_state.capture_frames_ms.store(now);
  volume_state.capture_phase.store(capture_starting);
  if (!thread_start_detached([&volume_state] { run_capture(volume_state); })) {
    std::printf("create capture thread failed\n");
    volume_state.capture_running.store(0);
  }
}

void start_regulation(volume_daemon_state& volume_state) {
  volume_state.request_resume();
  workers_reconcile(volume_state);
}

void workers_reconcile(volume_daemon_state& volume_state) {
  std::lock_guard<std::mutex> held(volume_state.workers.lock);

  // Capture: told to stop while a call holds the microphone, before any thread is
  // started, so one started now ends before its first block.
  const int32_t stop_capture = volume_state.sip_active.load() != 0 ? 1 : 0;
  if (volume_state.capture_stop.exchange(stop_capture) == 0 && stop_capture != 0) {
    history_note_pause(volume_state.history, "capture", "call");
  }
  if (volume_state.capture_start_wanted.exchange(0) != 0) start_capture(volume_state);

  const bool regulate = volume_state.regulation_wanted.load() != 0 &&
                        regulation_mode_of(volume_state.volume_config.enc_enable.load()) != regulation_mode::disabled;
  const bool was_regulating = volume_state.regulating.load() != 0;
  if (regulate) {
    run_regulation_locked(volume_state);
  } else {
    stop_regulation_locked(volume_state);
  }
  const bool regulating = volume_state.regulating.load() != 0;
  if (was_regulating && !regulating) {
    history_pause_reasons why;
    why.call = volume_state.sip_active.load() != 0;
    why.broadcast = volume_state.broadcast_active.load() != 0;
    why.onvif = volume_state.onvif_active.load() != 0;
    why.multicast = volume_state.multicast_active.load() != 0;
    why.disabled = regulation_mode_of(volume_state.volume_config.enc_enable.load()) == regulation_mode::disabled;
    history_note_pause(volume_state.history, "regulation", history_pause_why(why));
  } else if (!was_regulating && regulating) {
    history_note_resume(volume_state.history, "regulation");
  }
}

void regulation_thread(volume_daemon_state& volume_state) {
  workers_record& w = volume_state.workers;
  std::unique_lock<std::mutex> held(w.lock);
  w.regulation_threads += 1;
  if (w.regulation_threads > w.regulation_threads_peak) w.regulation_threads_peak = w.regulation_threads;
  const auto period = std::chrono::milliseconds(noise_history_period_ms);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    const bool stopped = w.wake.wait_until(held, next, [&] { return volume_state.regulating.load() == 0; });
    if (stopped) break;
    held.unlock();
    {
      const busy_mark evaluating(volume_state, busy_regulation);
      workers_regulation_tick(volume_state);
    }
    held.lock();
    next = std::chrono::steady_clock::now() + period;
  }
  // Decided under the lock: a reconcile that comes after this creates a new
  // thread, one that came before found this thread live and let it go on.
  w.regulation_thread_live = false;
  w.regulation_threads -= 1;
}

void workers_regulation_tick(volume_daemon_state& volume_state) {
  const volume_table_t* table = volume_state.volume_table.load();
  if (table == nullptr) return;

  // The trend's "ring too short" case cannot arise here.
  static_assert(noise_history_slots > 2);
  const volume_config copy = volume_state.volume_config.load();
  uint64_t windows = 0;
  const noise_history_snapshot ring = history_snapshot(volume_state.history, volume_state.noise, windows);
  const regulation_result r = regulation_evaluate(ring, *table, copy, [](int32_t value) { set_mixer_value(value); });
  // Written only on a change, so a base level that arrives during an unchanged
  // evaluation stands.
  if (r.level != copy.volume_level) volume_state.volume_config.volume_level.store(r.level);
  history_note_evaluation(volume_state.history, windows, r.trend, r.noise_gain, r.target, r.level,
                          (*table)[static_cast<std::size_t>(volume_level_clamp(r.level))]);

  if (volume_state.debug.load() != 0) {
    std::printf("=====noise gain: %d dB, current volume level %d====\n", r.noise_gain, r.level);
  }
}

void workers_seam_set_capture_body(volume_daemon_state& volume_state, void (*body)(volume_daemon_state&)) {
  volume_state.workers.capture_body.store(body);
}

workers_seam_regulation_threads workers_seam_regulation_count(volume_daemon_state& volume_state) {
  workers_record& w = volume_state.workers;
  std::lock_guard<std::mutex> held(w.lock);
  return {w.regulation_threads, w.regulation_threads_peak};
}
