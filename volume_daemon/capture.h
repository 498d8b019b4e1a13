// The capture thread: reads the microphone array, runs every block through the
// preprocessing library, meters noise and voice, and every window publishes both
// in the hash "noise_check" and keeps the noise average in the noise history.
//
// Errors: the thread reports what fails on standard output ("alsa: " lines, the
// library's handle) and retries by itself; nothing here returns an error.
#pragma once

#include <cstdint>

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

// Thread entry, started by start_capture (workers). Runs until the workers set
// capture_stop (a SIP call), tested before the device is opened and before every
// block; then releases the device and the library.
void capture_thread();
