// volume_tune: what volume_daemon would do with a recording of a room under a
// given configuration, on the recording's own clock: a metering window every 50
// blocks, an evaluation every 3 s of audio, the first 3 s after the start.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "recording.h"
#include "volume_values.h"

struct tune_options {
  std::string recording;                                     // "-" for standard input
  std::string config_path;                                   // "" for the defaults
  std::vector<std::pair<std::string, std::string>> settings;  // --set KEY=VALUE, in order
  std::string table = "default";                             // default, 139 or 143
  int start_level = -1;                                      // -1: vol_min, as at start-up
  std::string csv_path;                                      // "-" for standard output
  std::string plot_path;
  bool summary = false;  // the figures without the table of evaluations
  bool help = false;
  bool version = false;
};

// Exit statuses of the tool.
inline constexpr int tune_ok = 0;
inline constexpr int tune_unreadable = 1;  // an input cannot be read, or the run failed
inline constexpr int tune_usage = 2;       // the command line asks for something the tool does not do

// Reads the command line (getopt_long: options anywhere, "--" ends them, "-" is
// standard input). False with `error` for anything it does not take.
bool parse_tune_arguments(int argc, char** argv, tune_options& options, std::string& error);

// The --help text.
std::string tune_help();

// Checks the --csv and --plot paths before any analysis: a plot format the tool
// draws, no folder, a folder that exists and can be written. False with `error`.
bool check_tune_outputs(const tune_options& options, std::string& error);

// The configuration the run uses: the file (or the loader's defaults), then each
// --set in order. The file's suspect values go to `warnings`, one line each as
// `volume_daemon --check` prints them, and are used as the daemon would use
// them. Returns tune_ok; tune_unreadable with `error` when the file cannot be
// read; tune_usage with `error` naming the key, the value and what is accepted
// when a --set value would be taken otherwise than written (or would put
// min_volume_out above max_volume_out).
int tune_config(const tune_options& options, volume_config& config, std::vector<std::string>& warnings,
                std::string& error);

// The volume table of --table; null for an unknown name.
const volume_table_t* tune_table(const std::string& name);

struct window_row {
  double time;      // seconds into the recording at the window's end
  double noise_db;  // noise average
  int noise_gain;
  int32_t voice_db;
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

struct tune_result {
  std::vector<window_row> windows;
  std::vector<evaluation_row> evaluations;
  double seconds = 0;  // audio metered
  std::string recording;   // the file's name, for the plot's title
  std::string table_name;  // default, 139 or 143
};

// Where a run tells how far it has come and what it found wrong with its input.
struct tune_reporter {
  // Seconds of audio analysed and in all (0 when unknown), after every piece, and
  // once more with `finished` at the end.
  std::function<void(double done, double total, bool finished)> progress;
  std::function<void(const std::string& text)> warning;  // one line, no newline
};

// Warnings as lines on standard error; a progress line there too, rewritten in
// place, when standard error is a terminal and the run has taken over a second.
tune_reporter stderr_reporter();

// Runs the recording through the daemon's metering and regulation. False with
// `error` when the preprocessing library refuses its parameters.
bool run_tune(recording& rec, const volume_table_t& table, volume_config config,
              tune_result& result, std::string& error,
              const tune_reporter& reporter = stderr_reporter());

struct tune_summary {
  int32_t lowest_level = 0;
  int32_t highest_level = 0;
  double seconds_at_max = 0;
  double changes_per_minute = 0;
};
tune_summary summarize(const tune_result& result, const volume_config& config);

// The report on `out`: one line per evaluation (unless `summary_only`), then the
// summary.
void print_tune_report(const tune_result& result, const volume_config& config, std::FILE* out,
                       bool summary_only = false);

// The windows and evaluations as CSV into the file at `path`, "-" for standard output.
bool write_tune_csv(const tune_result& result, const std::string& path, std::string& error);

// The gnuplot terminal that writes the format the file name's extension names:
// ".png", ".svg" or ".pdf", in any case; null for any other name.
const char* plot_terminal_for(const std::string& path);

// Draws the run with gnuplot in two panels over one time axis: the room's noise
// level with the range the gain law covers, and the volume level between vol_min
// and vol_max with the mixer changes; the title names the recording and the
// settings. The format follows the extension. False with one line in `error` when
// the plot cannot be made.
bool plot_tune(const tune_result& result, const volume_config& config, const std::string& path,
               std::string& error);
