// volume_tune's command line: the options, the --help text, the checks made
// before any analysis, and the configurations the run uses (the file, --set and
// the --compare candidates).
//
// Errors: (a) false when not done, with one line in `error` (without the
// program's name) that main, the tool's one boundary, prints. tune_config and
// tune_candidates give a tune_* exit status instead, as main must tell a file
// that cannot be read from a value it does not take.
// tune_help and tune_table_name give text (d); tune_table gives null for a name
// it does not know (c).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "volume_law.h"
#include "volume_values.h"

// Exit statuses of the tool.
inline constexpr int tune_ok = 0;
inline constexpr int tune_unreadable = 1;  // an input cannot be read, or the run failed
inline constexpr int tune_usage = 2;       // the command line asks for something the tool does not do

using tune_settings = std::vector<std::pair<std::string, std::string>>;  // KEY=VALUE, in order

// What --recommend looks for, as the installer states it: a setting that keeps
// within every goal over the recordings, weighted.
struct tune_goals {
  double changes_per_minute = 1;  // at most this many level changes a minute
  double percent_at_limit = 50;   // at most this share of the time at max_volume_out, and as much at min_volume_out
  int band_low = volume_law_lowest_level;  // the volume stays within these levels: the bounds lie inside them
  int band_high = volume_law_highest_level;
};

struct tune_options {
  std::string recording;                // the first of `recordings`; "-" for standard input
  std::vector<std::string> recordings;  // more than one only with --recommend
  std::string config_path;              // "" for the defaults
  tune_settings settings;               // --set KEY=VALUE, in order
  std::string table = "default";        // default, 139 or 143
  bool table_given = false;             // --table was given (else a device's history names its own)
  int start_level = -1;                 // -1: vol_min, as at start-up
  std::string csv_path;                 // "-" for standard output
  std::string plot_path;
  bool summary = false;         // the figures without the table of evaluations
  double offset_db = 0;         // --offset: added to the recording's level before metering
  bool offset_given = false;    // --offset was given, 0 included
  std::string report_path;      // --report: one HTML file to hand on
  bool recommend = false;       // --recommend: search the settings for the goals
  std::vector<double> weights;  // one per recording; empty for all alike
  tune_goals goals;
  std::string write_config_path;       // --write-config: --config's file with the recommended values
  std::vector<tune_settings> compare;  // --compare, one candidate each, in order
  bool calibrate = false;              // --calibrate: the offset, from the board's "intercom" level
  double intercom_dbfs = 0;
  std::string device;       // --device: the device's Redis socket, read instead of a recording
  long long from_ms = -1;   // --from, ms since the epoch; -1 open
  long long to_ms = -1;     // --to
  double last_minutes = 0;  // --last
  bool watch = false;       // --watch: a live view, refreshed every window
  bool help = false;
  bool version = false;
};

// The most --compare candidates one run takes (the plot stays readable).
inline constexpr int max_candidates = 6;

// Reads the command line (getopt_long: options anywhere, "--" ends them, "-" is
// standard input). False with `error` for anything it does not take.
[[nodiscard]] bool tune_parse_arguments(int argc, char** argv, tune_options& options, std::string& error);

// The --help text.
std::string tune_help();

// Checks the --csv and --plot paths before any analysis: a plot format the tool
// draws, no folder, a folder that exists and can be written. False with `error`.
[[nodiscard]] bool tune_check_outputs(const tune_options& options, std::string& error);

// The configuration the run uses: the file (or the loader's defaults), then each
// --set in order. The file's suspect values go to `warnings`, one line each as
// `volume_daemon --check` prints them, and are used as the daemon would use
// them. Returns tune_ok; tune_unreadable with `error` when the file cannot be
// read; tune_usage with `error` naming the key, the value and what is accepted
// when a --set value would be taken otherwise than written (or would put
// min_volume_out above max_volume_out).
int tune_config(const tune_options& options, volume_config& config, std::vector<std::string>& warnings,
                std::string& error);

// One --compare candidate: the run's configuration with some keys set otherwise.
struct tune_candidate {
  std::string settings;  // as given: "max_volume_out=22,enc_value=3"
  volume_config config;  // its start level: --start-level, else its min_volume_out
};

// The candidates of --compare over `base`, the configuration tune_config made.
// tune_usage with `error` naming the candidate, the key and what is accepted when
// a value would be taken otherwise than written, a key is not one of enc_value,
// max_volume_out and min_volume_out, or the minimum ends up above the maximum.
int tune_candidates(const tune_options& options, const volume_config& base, std::vector<tune_candidate>& candidates,
                    std::string& error);

// The volume table of --table; null for an unknown name.
const volume_table_t* tune_table(const std::string& name);

// The name of `table` for --table: default, 139 or 143; "" for another.
std::string tune_table_name(const volume_table_t& table);
