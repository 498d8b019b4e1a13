// The device's own recent history: what the daemon measured and did, kept in
// Redis as the capped stream "volume_history" (the field list is in
// docs/reference.md), for volume_tune to read on the board or through a
// forwarded socket. Only the capture thread sends, and it sends its records in
// the round trip of its window's two noise_check fields; the records the
// regulation thread, the listeners and the configuration make are handed to it
// through the queue below and go out, in the order they were made, with its next
// window. While a call holds the microphone no window comes: the records wait in
// the queue (an evaluation that repeats the one before it while no window came in
// between is counted on that one rather than queued again), and the capture
// thread sends what it holds as it ends and as it starts again.
//
// Errors: (d) nothing here can fail: void, or a value that is always there; a
// full queue drops its oldest evaluation and counts it in the next record sent
// (history_take), and a stream that cannot be written is the link's to report.
// history_max_entries's long is a count, the module's kept result.
// Names: history_*, the record's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "noise_history.h"
#include "volume_values.h"

inline constexpr const char* history_stream = "volume_history";
inline constexpr int history_default_minutes = 60;
// The span the configuration may ask for: a day, about 2.7 MB of Redis memory.
inline constexpr int history_max_minutes = 1440;
// Records the queue holds between two sends.
inline constexpr std::size_t history_queue_limit = 64;

// One record: its field/value pairs, in order. `windows` is how many windows the
// capture thread had pushed into the noise ring when the record was made: the
// window that goes out with the records is placed among them by it, so the
// stream holds each evaluation after exactly the windows it saw.
struct history_record {
  std::vector<std::string> fields;
  uint64_t windows = 0;
  int32_t times = 1;  // an evaluation repeated without a window in between
  bool evaluation = false;
};

// The history's part of the daemon's record. `minutes` is written by
// apply_config and read by every thread; the lock guards the fields below it
// and is held only to move records in and out, never across a send.
struct history_queue {
  std::atomic<int32_t> minutes{history_default_minutes};  // 0: no history is kept
  // Twice the windows pushed into the noise ring since the daemon started, odd
  // while one is being pushed: a reader that finds it even and unchanged around
  // its copy of the ring knows exactly which windows the copy holds. Only the
  // capture thread writes it (history_push_window).
  std::atomic<uint64_t> window_seq{0};

  std::mutex lock;
  std::deque<history_record> pending;
  uint64_t dropped = 0;  // evaluations dropped from a full queue, not yet told
};

// Why regulation or capture paused, in the words of the "why" field: the
// services on ("call", "broadcast", "onvif", "multicast", joined by commas),
// "disabled" for the mode, or "request" when nothing else is on.
struct history_pause_reasons {
  bool call = false;
  bool broadcast = false;
  bool onvif = false;
  bool multicast = false;
  bool disabled = false;
};
std::string history_pause_why(const history_pause_reasons& reasons);

// The capture thread's push of a window's value into the ring, counted.
void history_push_window(history_queue& queue, noise_history_ring& ring, double value);
// A copy of the ring and, in `windows`, how many windows it had been given.
noise_history_snapshot history_snapshot(const history_queue& queue, const noise_history_ring& ring, uint64_t& windows);

// The records, queued (nothing when the history is off). An evaluation names the
// windows its copy of the ring held (history_snapshot).
void history_note_evaluation(history_queue& queue, uint64_t windows, double trend, int noise_gain, int32_t target,
                             int32_t level, int32_t mixer_value);
// `what` is "capture" or "regulation".
void history_note_pause(history_queue& queue, const char* what, const std::string& why);
void history_note_resume(history_queue& queue, const char* what);
void history_note_config(history_queue& queue, const volume_config& config, const char* table_name);

// The XADD commands for one window (noise and voice averages before rounding,
// the published gain and intercom) and what the queue holds, in stream order;
// the queue is emptied. Without a window (`with_window` false), the queue alone.
// Empty when the history is off.
struct history_window {
  double noise_average;
  double voice_average;
  int noise_gain;
  int32_t intercom;
};
std::vector<std::vector<std::string>> history_take(history_queue& queue, const history_window* window);

// The MAXLEN the stream is cut to for `minutes`: a window every 0.8 s and an
// evaluation every 3 s, with room for the pauses.
long history_max_entries(int minutes);

// Shortest text that reads back as exactly `value`.
std::string history_number(double value);
