// volume_tune: shows, from a recording of a room, what volume_daemon would do
// with it under a given configuration.
#include <cstdio>
#include <string>

#include "tune.h"

namespace {

constexpr const char* usage =
    "usage: volume_tune RECORDING [--config volctrl.conf] [--set KEY=VALUE ...]\n"
    "                   [--table default|139|143] [--start-level N] [--csv FILE] [--plot FILE.png]\n"
    "  KEY is enc_enable, enc_value, max_volume_out or min_volume_out\n";

int fail(const std::string& error) {
  std::fprintf(stderr, "volume_tune: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  tune_options options;
  std::string error;
  if (!parse_tune_arguments(argc, argv, options, error)) {
    std::fprintf(stderr, "volume_tune: %s\n%s", error.c_str(), usage);
    return 2;
  }
  volume_config config;
  if (!tune_config(options, config, error)) return fail(error);
  if (config.enc_enable == 0) {
    std::printf("note: enc_enable is disabled here, so the daemon would not regulate; shown as if it did\n");
  }
  recording rec;
  if (!recording_open(options.recording, rec, error)) return fail(error);

  tune_result result;
  if (!run_tune(rec, *tune_table(options.table), config, result, error)) return fail(error);
  print_tune_report(result, config);
  if (!options.csv_path.empty() && !write_tune_csv(result, options.csv_path, error)) return fail(error);
  if (!options.plot_path.empty()) {
    if (!plot_tune(result, config, options.plot_path, error)) return fail(error);
    std::printf("plot: %s\n", options.plot_path.c_str());
  }
  return 0;
}
