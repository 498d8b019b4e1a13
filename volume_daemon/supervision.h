// What volume_daemon tells its service manager: that start-up is done, that the
// work really goes on (the watchdog pings) and, in one line, what it is doing.
// The decisions are pure over a snapshot of the process record; the thread that
// sends them is started by main only when a service manager listens.
#pragma once

#include <cstdint>
#include <string>

#include "service_notify.h"

// The words of the process record that the status line and the watchdog read.
struct supervision_view {
  bool capture_running = false;
  int32_t capture_phase = 0;     // capture_phase_t
  int64_t capture_alive_ms = 0;  // the capture thread's last sign of life
  bool sip_active = false;
  bool other_service_on = false;  // BROADCAST, MULTICAST or ONVIF
  bool regulating = false;
  int32_t enc_enable = 0;
  int32_t volume_level = 0;
  int32_t vol_min = 0;
  int32_t vol_max = 0;
};

// A copy of the process record's words.
supervision_view supervision_snapshot();

// One human line: capturing or not and why, regulation on or off, the level and
// its bounds.
std::string supervision_status(const supervision_view& view);

// Whether the daemon is doing its work at `now_ms`: no capture thread (paused on
// purpose: a call), or one that has shown a sign of life within `limit_ms` (blocks
// arriving, a wait for audio that timed out, a start-up attempt). A thread stuck
// in a read for longer than that stops the pings, and the manager restarts us.
bool supervision_progressing(const supervision_view& view, int64_t now_ms, int64_t limit_ms);

// Thread entry: tells the manager the status whenever it changes and pings its
// watchdog at half its period while supervision_progressing holds. Runs for as
// long as the process does.
void supervision_thread(const service_notifier& notifier);
