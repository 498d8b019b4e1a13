// The process-wide record of volume_daemon, shared by the main thread, the event
// listeners, the capture thread and the regulation thread.
//
// Every shared word is a std::atomic written by one store, so no thread takes a
// lock to read or write a field. The only lock of the daemon is the regulation
// thread's bookkeeping lock in workers.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "noise_history.h"
#include "volume_values.h"

// The same seven words, shared between threads. Each field is read and written
// whole; a copy is field by field, which is all the step rule needs.
struct shared_volume_config {
  std::atomic<int32_t> is_t5{0};
  std::atomic<int32_t> echocancel{0};
  std::atomic<int32_t> enc_enable{0};
  std::atomic<int32_t> enc_value{0};
  std::atomic<int32_t> vol_max{0};
  std::atomic<int32_t> vol_min{0};
  std::atomic<int32_t> volume_level{0};

  volume_config load() const {
    volume_config c;
    c.is_t5 = is_t5.load();
    c.echocancel = echocancel.load();
    c.enc_enable = enc_enable.load();
    c.enc_value = enc_value.load();
    c.vol_max = vol_max.load();
    c.vol_min = vol_min.load();
    c.volume_level = volume_level.load();
    return c;
  }

  // The fields the configuration files give; is_t5 and volume_level have writers
  // of their own and are left alone.
  void store_loaded(const volume_config& c) {
    echocancel.store(c.echocancel);
    enc_enable.store(c.enc_enable);
    enc_value.store(c.enc_value);
    vol_max.store(c.vol_max);
    vol_min.store(c.vol_min);
  }
};

// The threads whose work the service manager's watchdog also waits for, besides
// the capture thread: each slot of busy_since_ms.
enum busy_thread : int {
  busy_regulation = 0,    // an evaluation (which may run the mixer tool)
  busy_call_events,       // a "session-channel" event being handled
  busy_service_events,    // a "volume-event-channel" event (which may run the script)
  busy_base_volume,       // a "volume-value-update" message (a configuration reload)
  busy_thread_count
};

// Bits of connections_up: the Redis connections the daemon needs for its work.
enum startup_connection : uint32_t {
  call_subscription = 1,       // "session-channel" subscribed
  service_subscription = 2,    // "volume-event-channel" subscribed
  base_volume_connection = 4,  // the blocking pop's connection made
  all_startup_connections = 7,
};

struct volume_daemon_state {
  // Non-zero while regulation is wanted; cleared (through stop_regulation) to end
  // the regulation thread.
  std::atomic<int32_t> regulating{0};
  // A capture thread exists.
  std::atomic<int32_t> capture_running{0};
  // Steady-clock time (ms) of the capture thread's last sign of life: a block
  // read, a wait for audio that timed out, a start-up attempt. A thread stuck
  // in the driver stops moving it.
  std::atomic<int64_t> capture_alive_ms{0};
  // Steady-clock time (ms) of the last block the device delivered, or of the last
  // start-up attempt that failed: a device that is missing is retried, while one
  // that opens and then delivers nothing has stalled.
  std::atomic<int64_t> capture_frames_ms{0};
  // What the capture thread is doing, for the service manager's status line.
  std::atomic<int32_t> capture_phase{0};
  // Steady-clock time (ms) at which each busy_thread began the piece of work it
  // is doing now; 0 while it waits for work (an event, the next evaluation),
  // which is no sign of trouble however long it lasts.
  std::atomic<int64_t> busy_since_ms[busy_thread_count] = {};
  // startup_connection bits of the connections made at least once.
  std::atomic<uint32_t> connections_up{0};
  // The noise history: written by the capture thread, read by the regulation thread.
  noise_history_ring noise;
  // Last averaged voice level, whole dBFS.
  std::atomic<int32_t> voice_db{0};
  shared_volume_config volume_config;
  // A service is on; cleared together by clear_service_flags.
  std::atomic<int32_t> sip_active{0};
  std::atomic<int32_t> broadcast_active{0};
  std::atomic<int32_t> onvif_active{0};
  std::atomic<int32_t> multicast_active{0};
  // The volume table chosen from the GPIO lines; null before the first choice.
  std::atomic<const volume_table_t*> volume_table{nullptr};
  // Verbose printing.
  std::atomic<int32_t> debug{0};

  // Regulation threads that have started and not yet decided to end: never more
  // than one (see start_regulation).
  std::atomic<int32_t> regulation_threads{0};
  // The most regulation_threads has ever been.
  std::atomic<int32_t> regulation_threads_peak{0};
  // Evaluations made by regulation threads since the process started.
  std::atomic<int64_t> regulation_evaluations{0};
};

// The one record of the process. Never destroyed, so detached threads may use it
// while the process exits.
extern volume_daemon_state& volume_state;
