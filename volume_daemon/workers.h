// The one owner of volume_daemon's worker threads, the capture thread and the
// regulation thread: the only module that creates them or tells them to end.
// Start-up, the base-volume handler and the event handlers change only inputs of
// the daemon's record (the service flags, regulation_wanted, capture_start_wanted,
// the configuration, the level) and then call workers_reconcile, which compares
// what runs with what should run:
//   capture     is told to stop (capture_stop) while a SIP call holds the
//               microphone, and a thread is started after every resume unless
//               one runs;
//   regulation  runs while regulation_wanted is set and the mode is not disabled.
// None of these waits for a worker thread. Every function works on the record it
// is handed (main's, or a test's) and hands it to the threads it starts.
//
// Errors: (d) all void. A thread that cannot be created is reported on standard
// output ("create capture thread failed", "create regulation thread failed", the
// lines the daemon has always printed there) and tried again at the next
// reconcile that wants it; no caller has more to decide.
// Prefix: workers_, except for the names the daemon has always had
// (clear_service_flags, apply_config, start_capture, start_regulation,
// regulation_thread).
#pragma once

struct volume_daemon_state;

// Clears the four service flags.
void clear_service_flags(volume_daemon_state& volume_state);

// Selects the volume table, reloads both configuration files (a failed load keeps
// the previous values; a good one prints the configuration line), asks for a
// resume and reconciles: capture always, regulation when enc_enable is not 0.
void apply_config(volume_daemon_state& volume_state);

// Starts the capture thread unless one exists; nothing else. The thread runs
// capture_thread and, should a call have ended while it was on its way out, starts
// the next one.
void start_capture(volume_daemon_state& volume_state);

// A resume, then the reconcile: makes sure a capture thread exists, then starts
// regulation when enc_enable is not 0 and stops it when it is 0. A regulation
// thread that has been told to stop but has not yet seen it simply goes on, so
// two never regulate at once.
void start_regulation(volume_daemon_state& volume_state);

// Brings the worker threads in line with the inputs of the record (see above).
// Safe to call from any thread at any time; calls that race settle to what the
// last one found.
void workers_reconcile(volume_daemon_state& volume_state);

// Thread entry of the regulation thread: an evaluation every period until
// `regulating` is cleared; a stop wakes it at once, without a further evaluation.
void regulation_thread(volume_daemon_state& volume_state);

// One evaluation of the daemon: the noise history through the regulation rule,
// the board's mixer tool when the step says so, the new volume_level and the debug
// line. Skipped while no volume table is selected.
void workers_regulation_tick(volume_daemon_state& volume_state);
