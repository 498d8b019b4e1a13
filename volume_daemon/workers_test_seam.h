// The workers' seam for tests, at the module's boundary: no production caller
// includes this header (workers.cpp only defines it). Tests see the regulation
// threads come and go, and may run a capture thread that holds no device to watch
// the event handlers alone.
//
// Errors: (d) nothing here can fail; workers_seam_regulation_count gives a count.
#pragma once

#include <cstdint>

struct volume_daemon_state;

// What the capture threads of `volume_state` run: capture_thread unless a test
// hands in another body (null: capture_thread again). A body runs until
// capture_stop is set.
void workers_seam_set_capture_body(volume_daemon_state& volume_state, void (*body)(volume_daemon_state&));

// Regulation threads between their start and their decision to end (never more
// than one), and the most there have ever been.
struct workers_seam_regulation_threads {
  int32_t live = 0;
  int32_t peak = 0;
};
workers_seam_regulation_threads workers_seam_regulation_count(volume_daemon_state& volume_state);
