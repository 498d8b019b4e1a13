// What volume_daemon tells its service manager: that start-up is done (once the
// Redis connections its work needs are made), that the work really goes on (the
// watchdog pings) and, in one line, what it is doing. The decisions are pure over
// a snapshot of the daemon's record; one thread sends them, started by main only
// when a service manager listens.
//
// Errors: (d) none returned. A message the manager could not be sent is lost, as the
// protocol allows (see service_notify.h); the predicates return values, not
// outcomes.
// supervision_status, supervision_progressing, supervision_connected and
// supervision_thread return nothing or a value.
// Prefix: supervision_ (busy_mark is a scope guard, named for what it marks).
#pragma once

#include <cstdint>
#include <string>

#include "service_notify.h"
#include "volume_state.h"

// Capture has stalled when, for this long, its thread has shown no sign of life:
// it is stuck inside a call (a read of the driver, the library) that has not
// returned. The thread marks life at every turn of its loop, whose waits for
// audio last a quarter second, and between start-up attempts in slices as short,
// so a thread that still works is never this quiet, whether or not audio comes.
// Only this stops the watchdog's pings: a restart is the one remedy for a thread
// that never returns.
inline constexpr int64_t capture_stalled_after_ms = 3000;
// The microphone is silent when, for this long and with no call on, a device that
// opened has delivered no block. The capture thread's own rule (2 s without a
// frame: lost, released, opened again 2 s later) is all a restart would do, and a
// restart would also forget which services play and start again from vol_min;
// so this is said in the status line while the pings go on.
inline constexpr int64_t capture_silent_after_ms = 3000;
// While it sends a window to Redis the thread may wait on the server's time-outs
// as well (a connection attempt and a reply, twice when the connection broke).
inline constexpr int64_t capture_publish_allowance_ms = 4000;
// An evaluation or an event handler busy for this long is stuck: the longest a
// program it runs may take (the wireless-microphone script, 5 s, before it is
// killed) and a margin.
inline constexpr int64_t handler_stalled_after_ms = 7000;

// The words of the daemon's record that the status line and the watchdog read.
struct supervision_view {
  bool capture_running = false;
  int32_t capture_phase = 0;      // capture_phase_t
  int64_t capture_alive_ms = 0;   // the capture thread's last sign of life
  int64_t capture_frames_ms = 0;  // its last block, or failed start-up attempt
  bool sip_active = false;
  bool other_service_on = false;  // BROADCAST, MULTICAST or ONVIF
  bool regulating = false;
  int32_t enc_enable = 0;
  int32_t volume_level = 0;
  int32_t vol_min = 0;
  int32_t vol_max = 0;
  int64_t busy_since_ms[busy_thread_count] = {};      // 0: waiting for work
  uint32_t connections_up = all_startup_connections;  // startup_connection bits
};

// One human line at `now_ms`: what start-up still waits for, any thread that has
// stalled, capturing or not and why (a silent microphone included), regulation on
// or off, the level and its bounds.
std::string supervision_status(const supervision_view& view, int64_t now_ms);

// Whether the daemon is doing its work at `now_ms`: no capture thread (paused on
// purpose: a call) or one that is not stalled, and no evaluation or event handler
// busy for handler_stalled_after_ms. A thread waiting for work (a listener on its
// Redis connection) is fine however long it waits, and so is a capture thread
// that goes on turning while its microphone is silent.
bool supervision_progressing(const supervision_view& view, int64_t now_ms);

// Marks the calling thread busy in `thread`'s slot of `volume_state` for as long
// as it lives.
class busy_mark {
 public:
  busy_mark(volume_daemon_state& volume_state, busy_thread thread);
  ~busy_mark();
  busy_mark(const busy_mark&) = delete;
  busy_mark& operator=(const busy_mark&) = delete;

 private:
  std::atomic<int64_t>& slot_;
};

// Notes that a connection start-up waits for is made (again, after a reconnect:
// nothing more happens then). Once all are, the supervision thread tells the
// manager READY=1 at once.
void supervision_connected(volume_daemon_state& volume_state, startup_connection which);

// Thread entry: tells the manager (volume_state.notifier) the status whenever it
// changes, READY=1 once every start-up connection is made, and pings its
// watchdog at half its period (never more often than every 50 ms) while
// supervision_progressing holds. Runs for as long as the process does.
void supervision_thread(volume_daemon_state& volume_state);
