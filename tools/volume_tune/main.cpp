// volume_tune: shows, from a recording of a room, what volume_daemon would do
// with it under a given configuration.
#include <cstdio>
#include <string>
#include <vector>

#include "config.h"
#include "program_info.h"
#include "tune.h"

namespace {

constexpr const char* short_usage =
    "usage: volume_tune [OPTION]... RECORDING\n"
    "Try 'volume_tune --help' for more.\n";

int fail(int status, const std::string& error) {
  std::fprintf(stderr, "volume_tune: %s\n", error.c_str());
  return status;
}

// --calibrate: the offset between the recording and the board's own reading.
int calibrate(const tune_options& options) {
  std::string error;
  recording rec;
  if (!recording_open(options.recording, rec, error)) return fail(tune_unreadable, error);
  calibration c;
  const tune_reporter reporter = report_to_stderr();
  if (!run_calibrate(rec, options.intercom_dbfs, c, error, reporter)) return fail(tune_unreadable, error);
  if (const std::string w = report_calibration_warning(c, options.recording); !w.empty()) reporter.warning(w);
  report_print_calibration(c, options.intercom_dbfs, options.recording, stdout);
  return tune_ok;
}

}  // namespace

int main(int argc, char** argv) {
  tune_options options;
  std::string error;
  if (!tune_parse_arguments(argc, argv, options, error)) {
    std::fprintf(stderr, "volume_tune: %s\n%s", error.c_str(), short_usage);
    return tune_usage;
  }
  if (options.help) {
    std::fputs(tune_help().c_str(), stdout);
    return tune_ok;
  }
  if (options.version) {
    program_print_version("volume_tune");
    return tune_ok;
  }
  if (options.calibrate) return calibrate(options);
  // Before the analysis, which can take a while: a path that cannot be written
  // is found now, not after it.
  if (!tune_check_outputs(options, error)) return fail(tune_usage, error);

  volume_config config;
  std::vector<std::string> warnings;
  if (const int status = tune_config(options, config, warnings, error); status != tune_ok) return fail(status, error);
  std::vector<tune_candidate> candidates;
  if (const int status = tune_candidates(options, config, candidates, error); status != tune_ok) {
    return fail(status, error);
  }
  for (const std::string& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());

  recording rec;
  if (!recording_open(options.recording, rec, error)) return fail(tune_unreadable, error);
  recording_set_offset(rec, options.offset_db);
  preprocessing_info preprocessing;
  if (!run_identify_preprocessing(preprocessing, error)) return fail(tune_unreadable, error);

  // With the CSV on standard output, the report goes to standard error.
  std::FILE* report = options.csv_path == "-" ? stderr : stdout;
  // The daemon's own configuration line, as it prints it after every load.
  std::fputs(config_line(config).c_str(), report);
  if (config.enc_enable == 0) {
    std::fprintf(report, "note: enc_enable is disabled here, so the daemon would not regulate; shown as if it did\n");
  }

  const volume_table_t& table = *tune_table(options.table);
  tune_result result;
  if (!run_all(rec, table, config, result, error, report_to_stderr())) return fail(tune_unreadable, error);
  report_print(result, config, report, options.summary);
  std::vector<candidate_run> runs;
  for (const tune_candidate& c : candidates) runs.push_back({c, run_regulate(result, table, c.config)});
  if (!runs.empty()) report_print_comparison(result, config, runs, report);
  report_print_assumptions(preprocessing, options.offset_db, report);
  if (!options.csv_path.empty() && !report_write_csv(result, options.csv_path, error)) {
    return fail(tune_unreadable, error);
  }
  if (!options.plot_path.empty()) {
    if (!plot_draw(result, config, options.plot_path, error, runs)) return fail(tune_unreadable, error);
    std::fprintf(report, "plot: %s\n", options.plot_path.c_str());
  }
  return tune_ok;
}
