// What volume_tune tells: the progress line and warnings on standard error, the
// report of a run (its evaluations, the figures, the comparison of candidates,
// what it assumes), the CSV, and the calibration's answer.
//
// Errors: (a) report_write_csv and report_write_html give false when not done,
// with one line in `error` that main, the tool's one boundary, prints; the
// printers write to the stream they are given and return nothing (d).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "run.h"

// Seconds as a clock shows them: 7:05, 1:02:30 (0:07:05 with `hours`).
std::string report_clock_text(double seconds, bool hours = false);

// Warnings as lines on standard error; a progress line there too, rewritten in
// place, when standard error is a terminal and the run has taken over a second.
tune_reporter report_to_stderr();

struct tune_summary {
  int32_t lowest_level = 0;
  int32_t highest_level = 0;
  double seconds_at_max = 0;  // from the first evaluation on
  double changes_per_minute = 0;
  // Over the whole recording, the start level holding until the first evaluation:
  double share_at_min = 0;  // of the time at vol_min, 0 to 1
  double share_at_max = 0;  // of the time at vol_max, 0 to 1
  double mean_level = 0;    // the volume level averaged over the time
};
tune_summary report_summary(const std::vector<evaluation_row>& evaluations, double seconds,
                            const volume_config& config);
tune_summary report_summary(const tune_result& result, const volume_config& config);

// A warning when a run without --offset spends nearly all its time at one bound:
// the sign of a recording far louder or quieter than the board hears the room.
// "" otherwise.
std::string report_limit_warning(const tune_result& result, const volume_config& config);

// The report on `out`: one line per evaluation (unless `summary_only`), then the
// summary.
void report_print(const tune_result& result, const volume_config& config, std::FILE* out, bool summary_only = false);

// The comparison table of --compare: the run's own configuration as candidate 0,
// then each candidate, one line each.
void report_print_comparison(const tune_result& result, const volume_config& config,
                             const std::vector<candidate_run>& candidates, std::FILE* out);

// The "assumes:" lines that end the report: the preprocessing used and what it
// means for speech, that the mode does not matter offline, the level offset
// (`offset_given`: --offset was given, 0 included).
void report_print_assumptions(const preprocessing_info& preprocessing, bool offset_given, double offset_db,
                              std::FILE* out);

// Where a report's figures came from, for a report kept apart from the run: the
// CSV's comment lines and the HTML report.
struct report_provenance {
  std::string recording;  // as given
  std::string source;     // recording_describe
  bool offset_given = false;
  double offset_db = 0;
  std::string config_path;  // "" for the daemon's defaults
  std::string table;        // default, 139 or 143
  std::string version;      // volume_tune's
  std::string date;         // UTC, as 2026-03-01T18:30:00Z
};

// The time now as report_provenance keeps it.
std::string report_date_now();

// What the report says of the offset: "+3.0 dB (--offset)" or "none (no --offset)".
std::string report_offset_text(bool offset_given, double offset_db);

// The windows and evaluations as CSV into the file at `path`, "-" for standard
// output, after comment lines ("# ...") that say what made them.
[[nodiscard]] bool report_write_csv(const tune_result& result, const volume_config& config,
                                    const report_provenance& provenance, const std::string& path, std::string& error);

// One HTML file that stands alone: the provenance, the settings, the report as
// printed (`report_text`), the warnings and the plot (`svg`, an SVG document, or
// "" for none), written to `path` in one step.
[[nodiscard]] bool report_write_html(const report_provenance& provenance, const volume_config& config,
                                     const std::string& report_text, const std::vector<std::string>& warnings,
                                     const std::string& svg, const std::string& path, std::string& error);

// The answer of --calibrate on `out`.
void report_print_calibration(const calibration& c, double intercom_dbfs, const std::string& recording, std::FILE* out);

// The warnings of a calibration: a recording too short to trust (under 10 s),
// or whose level moved too much to give one offset. None when it held steady.
std::vector<std::string> report_calibration_warnings(const calibration& c, const std::string& recording);

// The --recommend goals and proposals on `out`: the goals, a table of the
// proposals (as the comparison's), and a line per proposal saying why.
struct recommend_proposal;
void report_print_recommendation(const tune_goals& goals, const std::vector<std::string>& recordings,
                                 const std::vector<double>& weights, const std::vector<recommend_proposal>& proposals,
                                 std::FILE* out);
