// The record of volume_daemon, volume_state: the daemon's context. main makes
// one and hands it to every thread it starts (the listeners, the supervision
// thread, and through the workers the capture and regulation threads) and, as the
// context pointer of bus_listen, to every handler. Nothing of the daemon is kept
// anywhere else; tests make a record of their own for each case.
//
// Every shared word is a std::atomic written by one store and read without a
// lock (`regulating` is also changed under the workers' lock, so that the
// regulation thread cannot miss a stop while it goes to wait). Two locks of the daemon live here, each in the part
// of the module that alone takes it: the workers' (workers_record::lock, held
// while they compare what runs with what should run) and the supervision
// thread's wake-up (supervision_wake::lock). A third is common/bus_link.cpp's,
// which guards the link's wait hook: the capture thread takes it for a moment
// while a command waits for its reply (volume_daemon sets no hook).
//
// Errors: (d) nothing here can fail; the record's functions return nothing or
// the value asked for (load).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>

#include "bus_link.h"
#include "bus_listen.h"
#include "file_handle.h"
#include "history.h"
#include "noise_history.h"
#include "service_notify.h"
#include "volume_values.h"

struct volume_daemon_state;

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

  volume_config load() const;
  // The fields a loaded file sets (volume_config_field_loaded); the others keep
  // what their own writers gave them.
  void store_loaded(const volume_config& c);
};

// Each field of the plain record beside its shared word: the one place that pairs
// them, so a copy in either direction cannot leave one out.
struct volume_config_field {
  int32_t volume_config::*plain;
  std::atomic<int32_t> shared_volume_config::*shared;
};
inline constexpr volume_config_field volume_config_fields[] = {
    {&volume_config::is_t5, &shared_volume_config::is_t5},
    {&volume_config::echocancel, &shared_volume_config::echocancel},
    {&volume_config::enc_enable, &shared_volume_config::enc_enable},
    {&volume_config::enc_value, &shared_volume_config::enc_value},
    {&volume_config::vol_max, &shared_volume_config::vol_max},
    {&volume_config::vol_min, &shared_volume_config::vol_min},
    {&volume_config::volume_level, &shared_volume_config::volume_level},
};
static_assert(sizeof(volume_config) == sizeof(int32_t) * std::size(volume_config_fields));

inline volume_config shared_volume_config::load() const {
  volume_config c;
  for (const volume_config_field& f : volume_config_fields) c.*f.plain = (this->*f.shared).load();
  return c;
}

inline void shared_volume_config::store_loaded(const volume_config& c) {
  for (const volume_config_field& f : volume_config_fields) {
    if (volume_config_field_loaded(f.plain)) (this->*f.shared).store(c.*f.plain);
  }
}

// The threads whose work the service manager's watchdog also waits for, besides
// the capture thread: each slot of busy_since_ms.
enum busy_thread : int {
  busy_regulation = 0,  // an evaluation (which may run the mixer tool)
  busy_call_events,     // a "session-channel" event being handled
  busy_service_events,  // a "volume-event-channel" event (which may run the script)
  busy_base_volume,     // a "volume-value-update" message (a configuration reload)
  busy_thread_count
};

// Bits of connections_up: the Redis connections the daemon needs for its work.
enum startup_connection : uint32_t {
  call_subscription = 1,       // "session-channel" subscribed
  service_subscription = 2,    // "volume-event-channel" subscribed
  base_volume_connection = 4,  // the blocking pop's connection made
  all_startup_connections = 7,
};

// The workers' own part of the record (workers.cpp alone touches it). The lock
// is held to compare and change what runs, never during an evaluation or a
// capture block, so a caller waits at most for a few instructions of another
// caller or of a thread. It guards the fields below and the wake-up of the
// regulation thread; `regulating` is changed under it too.
struct workers_record {
  std::mutex lock;
  std::condition_variable wake;         // signalled when `regulating` is cleared
  bool regulation_thread_live = false;  // a regulation thread exists and has not decided to end
  int32_t regulation_threads = 0;       // the same as a count, for the tests' seam
  int32_t regulation_threads_peak = 0;
  // What a capture thread runs: capture_thread when null (workers_test_seam.h).
  std::atomic<void (*)(volume_daemon_state&)> capture_body{nullptr};
};

// The supervision thread's wake-up (supervision.cpp alone touches it): told as
// soon as the last start-up connection is made, so READY=1 does not wait for
// the thread's next turn. The lock guards only the wait and its notification.
struct supervision_wake {
  std::mutex lock;
  std::condition_variable wake;
};

struct volume_daemon_state {
  // What the workers are to do. The event handlers, the base-volume handler and
  // apply_config change only these inputs (with the service flags, the
  // configuration and the level below) and then call workers_reconcile, which
  // alone starts and stops the worker threads.
  //
  // The wish to regulate: set by every resume (a service's "off", the end of a
  // loop test, a configuration applied), cleared by a pause (a service's "on"
  // where the mode pauses regulation, the start of a loop test). Regulation runs
  // while it is set and the mode is not disabled.
  std::atomic<int32_t> regulation_wanted{0};
  // Set by every resume: a capture thread is to exist after it. The workers start
  // one if none runs and clear the word; a thread started while a call holds the
  // microphone ends before its first block.
  std::atomic<int32_t> capture_start_wanted{0};

  // Set and cleared only by the workers: regulation_wanted as the mode allows it.
  // The regulation thread runs while it is non-zero.
  std::atomic<int32_t> regulating{0};
  // Set and cleared only by the workers: non-zero while a SIP call holds the
  // microphone. The capture thread tests it before every block and ends when it
  // is set.
  std::atomic<int32_t> capture_stop{0};
  // A capture thread exists.
  std::atomic<int32_t> capture_running{0};
  // Steady-clock time (ms) of the capture thread's last sign of life: a block
  // read, a wait for audio that timed out, a start-up attempt. A thread stuck
  // in the driver stops moving it.
  std::atomic<int64_t> capture_alive_ms{0};
  // Steady-clock time (ms) of the last block the device delivered, of the last
  // start-up attempt that failed, or of the thread's creation: a device that is
  // missing is retried, while one that opens and then delivers nothing is silent
  // (said in the status line; the thread reopens it by itself).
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
  // A service is on; cleared together by clear_service_flags. Inputs of the
  // workers: sip_active decides capture_stop.
  std::atomic<int32_t> sip_active{0};
  std::atomic<int32_t> broadcast_active{0};
  std::atomic<int32_t> onvif_active{0};
  std::atomic<int32_t> multicast_active{0};
  // The volume table chosen from the GPIO lines; null before the first choice.
  std::atomic<const volume_table_t*> volume_table{nullptr};
  // Verbose printing.
  std::atomic<int32_t> debug{0};
  // The recent history's span and the records waiting for the capture thread's
  // next send (history.h; its lock is held only to move records in and out).
  history_queue history;

  // Set by main before any thread starts, read-only afterwards: the one-instance
  // lock, held for the life of the process, and the service manager's socket (no
  // socket: no manager listens, and no supervision thread runs).
  unique_fd instance_lock;
  service_notifier notifier;
  // The command link (`bus`, the field the link functions read): opened by bus_init at start-up, before
  // any thread; afterwards only the capture thread sends through it.
  std::unique_ptr<bus_link> bus;
  // What the three listeners (main's base-volume loop and the two event
  // listeners) share: which of them ends the process when Redis is unreachable.
  bus_listen_shared listening;
  // The workers' lock and bookkeeping (workers.cpp).
  workers_record workers;
  // The supervision thread's wake-up (supervision.cpp).
  supervision_wake supervision;

  // The inputs of a resume and of a pause (see regulation_wanted); the caller
  // then calls workers_reconcile.
  void request_resume() {
    regulation_wanted.store(1);
    capture_start_wanted.store(1);
  }
  void request_pause() { regulation_wanted.store(0); }
};

// main's record is never destroyed, so detached threads may use it while the
// process exits; a test's lives as long as the threads it started.
