// The capture thread: reads the microphone array, runs every block through the
// preprocessing library, meters noise and voice, and every window publishes both
// in the hash "noise_check" and keeps the noise average in the noise history.
//
// Errors: (d) nothing here returns an error. The thread reports what fails on
// standard output (the "alsa: " lines and "Failed to create audio preprocess
// handle", as the daemon always has) and retries by itself; a window's "noise_check"
// write that fails is said by the command link (standard error).
// capture_clock_ms gives a time (a value, never a code).
#pragma once

#include <cstdint>

struct volume_daemon_state;

// What the capture thread is doing (volume_state.capture_phase).
enum capture_phase_t : int32_t {
  capture_idle = 0,        // no capture thread
  capture_starting = 1,    // opening the device and the library
  capture_metering = 2,    // reading and metering blocks
  capture_retrying = 3,    // the device is missing or was lost: tried again every 2 s
  capture_publishing = 4,  // sending a window's levels to Redis (bounded by its time-outs)
};

// Milliseconds on the steady clock, as capture_alive_ms holds them.
int64_t capture_clock_ms();

// Thread entry, started by start_capture (workers) on the daemon's record. Runs
// until the workers set capture_stop (a SIP call), tested before the device is
// opened and before every block; then releases the device and the library. Sends
// every window through the record's command link, `bus`.
void capture_thread(volume_daemon_state& volume_state);
