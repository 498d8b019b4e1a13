// A device's own recent history, read from its Redis stream "volume_history"
// (docs/reference.md lists the entries) through a Unix socket: on the board, or
// on the installer's computer through a forwarded one (ssh -L
// /tmp/x.sock:/tmp/redis.sock). It becomes the same per-window series a
// recording's metering gives, with the exact averages the daemon regulated from,
// so no calibration is needed, and the daemon's own evaluations beside it.
//
// Errors: (a) false when not done, with one line in `error` (without the
// program's name) that main, the tool's one boundary, prints; (d) for the
// figures and texts, always there. device_watch gives a tune_* exit status, its
// kept result, after its own line on standard error. device_ask gives hiredis's
// reply as an owning pointer, empty when the link failed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bus_link.h"
#include "command_line.h"
#include "run.h"
#include "volume_values.h"

// Which part of the history to read: all of it, from/to (ms since the epoch,
// each -1 for open), or the last `last_minutes` before the newest entry.
struct device_span {
  long long from_ms = -1;
  long long to_ms = -1;
  double last_minutes = 0;
};

// One entry of the stream: its time (the ID's milliseconds) and its field/value
// pairs in order.
struct device_entry {
  long long ms = 0;
  std::vector<std::pair<std::string, std::string>> fields;
};

struct device_history {
  tune_result result;                              // windows, evaluation_windows and times, marks
  std::vector<evaluation_row> device_evaluations;  // the daemon's own, one per evaluation of `result`
  bool has_config = false;                         // a configuration entry came before the first evaluation
  volume_config config;                            // the last such, level included; else the defaults
  std::string table = "default";
  long long first_ms = 0;  // the span read
  long long last_ms = 0;
  uint64_t dropped = 0;  // evaluations the daemon could not keep
  std::size_t pauses = 0;
};

// The entries in stream order into the series. False with `error` for an entry
// whose values are not numbers where numbers belong.
[[nodiscard]] bool device_history_from_entries(const std::vector<device_entry>& entries, device_history& history,
                                               std::string& error);

// Reads the span from the Redis server on `socket`. False with `error` when the
// server cannot be reached, the key is no stream, or the span holds no window.
[[nodiscard]] bool device_read_history(const std::string& socket, const device_span& span, device_history& history,
                                       std::string& error);

// How far the tool's model, replayed over the history, is from the daemon's own
// levels: the mean absolute difference over the evaluations both have.
double device_replay_difference(const std::vector<evaluation_row>& model, const std::vector<evaluation_row>& device);

// --watch: follows the stream as the device writes it and prints a line a
// window to standard output: the time, noise and voice averages, the device's
// level and mixer value, what is paused, and each --compare candidate's level
// (the model run live from the same windows, starting at the device's level).
// Returns only when the server goes away or is unreachable: a tune_* status,
// after one line on standard error.
int device_watch(const tune_options& options, const volume_config& config);

// What the report names as its source: "the device's history on SOCKET: N
// windows, M evaluations, from LOCAL TIME to LOCAL TIME".
std::string device_describe(const device_history& history, const tune_result& result);

// A time of --from/--to: seconds since the epoch, or local "YYYY-MM-DD HH:MM[:SS]"
// (a T for the blank too). False when it is neither.
[[nodiscard]] bool device_parse_time(const std::string& text, long long& ms);

// One command, its words sent as they are (no format string): the reply, or null
// when the link failed (the reason in the context's errstr).
redis_reply_ptr device_ask(redisContext* c, const std::vector<std::string>& words);
