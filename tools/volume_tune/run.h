// The run: a recording through the daemon's metering once, then through its
// regulation for each configuration asked for, on the recording's own clock: a
// metering window every 50 blocks, an evaluation every 3 s of audio, the first
// 3 s after the start.
//
// Errors: (a) false when not done, with one line in `error` (without the
// program's name) that main, the tool's one boundary, prints.
// run_evaluation_period and run_regulate cannot fail (d).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "command_line.h"
#include "recording.h"
#include "volume_values.h"

// Seconds of audio between evaluations, as the daemon's regulation thread waits.
double run_evaluation_period();

struct window_row {
  double time;      // seconds into the recording at the window's end
  double noise_db;  // noise average
  int noise_gain;
  int32_t voice_db;
  double history_value = 0;  // what the window leaves in the history: the average, or 0 below the floor
  double voice_average = 0;  // the voice average before it is cut to whole dB
};

struct evaluation_row {
  double time;
  double trend;
  int noise_gain;
  int32_t target;
  int32_t level;        // after the step
  int32_t mixer_value;  // the table's value for the level
  bool mixer_set;       // the step rule ran the mixer tool
};

// What a device did between two evaluations that a replay of its history
// repeats (run_regulate), at its place: after `windows` windows and before
// evaluation `evaluations`.
struct replay_mark {
  std::size_t windows = 0;
  std::size_t evaluations = 0;
  bool clear_ring = false;  // capture started afresh, with an empty noise ring
  int32_t level = -1;       // a configuration applied with this level in force; -1 none
};

struct tune_result {
  std::vector<window_row> windows;
  std::vector<evaluation_row> evaluations;
  std::vector<std::size_t> evaluation_windows;  // windows metered when each evaluation ran
  double seconds = 0;                           // audio metered
  std::string recording;                        // the file's name, for the plot's title
  std::string table_name;                       // default, 139 or 143
  bool offset_given = false;                    // the recording's --offset, as recording_set_offset took it
  double offset_db = 0;
  // A device's history only (a recording has neither): each evaluation's time,
  // in place of one every 3 s, and the marks among them.
  std::vector<double> evaluation_times;
  std::vector<replay_mark> marks;
};

// Where a run tells how far it has come and what it found wrong with its input.
struct tune_reporter {
  // Seconds of audio analysed and in all (0 when unknown), after every piece, and
  // once more with `finished` at the end.
  std::function<void(double done, double total, bool finished)> progress;
  std::function<void(const std::string& text)> warning;  // one line, no newline
};

// Meters the recording (at its offset, recording_set_offset) and runs the
// daemon's regulation over it with `config`. The warnings: the recording's own
// (recording_warnings), then a level the board's microphone would hardly
// deliver. False with `error` when the preprocessing library refuses its
// parameters.
[[nodiscard]] bool run_all(recording& rec, const volume_table_t& table, volume_config config, tune_result& result,
                           std::string& error, const tune_reporter& reporter = tune_reporter{});

// The evaluations of another configuration over the windows `metered` holds, as
// run_all would have made them: the same history at every evaluation.
std::vector<evaluation_row> run_regulate(const tune_result& metered, const volume_table_t& table, volume_config config);

// A --compare candidate after its run.
struct candidate_run {
  tune_candidate candidate;
  std::vector<evaluation_row> evaluations;
};

// Which preprocessing library the tool runs: the stand-in (the mean of two
// microphones, no echo cancelling or beam forming) or another (the vendor's).
struct preprocessing_info {
  bool standin = true;
  std::string library;  // the file the loader took it from; "" when unknown
};

// Found out by the library's answer to a probe block, through a handle of its own.
// False with `error` when the library refuses its parameters.
[[nodiscard]] bool run_identify_preprocessing(preprocessing_info& info, std::string& error);

// What --calibrate measures in a recording: its voice channel's level, as the
// board's "intercom" field reports its own.
struct calibration {
  std::size_t windows = 0;
  double seconds = 0;
  double voice_db = 0;     // the mean of the windows' voice averages
  double quietest_db = 0;  // the quietest and loudest window
  double loudest_db = 0;
  double board_db = 0;   // the board's level, from its "intercom" field
  double offset_db = 0;  // board_db - voice_db
};

// The calibration from a recording and the board's "intercom" reading. False with
// `error` when the recording holds no whole window (0.8 s).
[[nodiscard]] bool run_calibrate(recording& rec, double intercom_dbfs, calibration& result, std::string& error,
                                 const tune_reporter& reporter = tune_reporter{});
