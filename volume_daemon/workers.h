// The one owner of volume_daemon's worker threads, the capture thread and the
// regulation thread: the only module that creates or ends them. Start-up, the
// base-volume handler and the event handlers tell it what changed; it decides
// what runs from the service flags, the call and enc_enable:
//   capture     runs unless a SIP call holds the microphone;
//   regulation  runs while `regulating` is set, which needs enc_enable not 0.
// None of these waits for a worker thread.
#pragma once

// Clears the four service flags.
void clear_service_flags();

// Selects the volume table, reloads both configuration files (a failed load keeps
// the previous values; a good one prints the configuration line) and brings the
// workers in line: capture always, regulation when enc_enable is not 0.
void apply_config();

// Starts the capture thread unless one exists.
void start_capture();

// Makes sure the capture thread exists, then starts regulation when enc_enable is
// not 0 and stops it when it is 0. A regulation thread that has been asked to
// stop but has not yet seen it simply goes on, so two never exist at once.
void start_regulation();

// The regulation half of start_regulation: sets `regulating` and creates the
// regulation thread unless one is live.
void ensure_regulation_thread();

// Clears `regulating`; the regulation thread ends at once, without a further
// evaluation.
void stop_regulation();

// What a capture thread runs: capture_thread, unless a test hands in a body that
// holds no device to see the event handlers alone.
void set_capture_body(void (*body)());

// Whether the capture thread is to go on: false while a SIP call holds the
// microphone. The capture thread asks before every block.
bool capture_wanted();

// Thread entry of the regulation thread: an evaluation every period until
// `regulating` is cleared.
void regulation_thread();

// One evaluation of the daemon: the noise history through the regulation rule,
// the board's mixer tool when the step says so, the new volume_level and the debug
// line. Skipped while no volume table is selected.
void regulation_tick();
