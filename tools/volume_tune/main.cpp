// volume_tune: shows, from a recording of a room, what volume_daemon would do
// with it under a given configuration.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "device.h"
#include "file_handle.h"
#include "program_info.h"
#include "recommend.h"
#include "tune.h"
#include "volume_law.h"

namespace {

// Printed straight after the error's own line when the arguments cannot be parsed, so it ends in a
// line break of its own.
constexpr const char* short_usage =
    "usage: volume_tune [OPTION]... RECORDING\n"
    "Try 'volume_tune --help' for more.\n";

// Proposals --recommend shows; the plot draws them beside the run.
constexpr std::size_t proposals_shown = 3;

// Hands back the status it is given, so a caller can print the error and leave in one statement:
// `return fail(...)`.
int fail(int status, const std::string& error) {
  std::fprintf(stderr, "volume_tune: %s\n", error.c_str());
  return status;
}

// --calibrate: the offset between the recording and the board's own reading.
int calibrate(const tune_options& options) {
  std::string error;
  recording rec;
  // The recording must open before it can be calibrated; either failure ends with the same status
  // and the error text its callee left.
  if (!recording_open(options.recording, rec, error)) return fail(tune_unreadable, error);
  calibration c;
  const tune_reporter reporter = report_to_stderr();
  if (!run_calibrate(rec, options.intercom_dbfs, c, error, reporter)) return fail(tune_unreadable, error);
  // Warnings go to standard error ahead of the figures, which alone go to standard output.
  for (const std::string& w : report_calibration_warnings(c, options.recording)) reporter.warning(w);
  report_print_calibration(c, options.intercom_dbfs, options.recording, stdout);
  return tune_ok;
}

// What the configuration line cannot say: which values nobody wrote, and that
// the figures assume regulation on when the mode is disabled.
void print_config_notes(const tune_options& options, const volume_config& config, std::FILE* out) {
  // Only without a configuration file: the note is about values that neither a file nor a setting
  // on the command line supplied.
  if (options.config_path.empty()) {
    auto set = [&](const char* key) {
      for (const auto& s : options.settings) {
        if (s.first == key) return true;
      }
      return false;
    };
    std::string defaults;
    auto add = [&](const char* key, const std::string& value) {
      // The separator depends on what is already listed, not on the key's position. With only
      // enc_enable set, the text starts at enc_value and has no leading comma.
      if (!set(key)) defaults += (defaults.empty() ? "" : ", ") + std::string(key) + " " + value;
    };
    add("enc_enable", "disabled");
    add("enc_value", std::to_string(volume_law_default_enc_value));
    add("max_volume_out", std::to_string(volume_law_default_max_volume_out));
    add("min_volume_out", std::to_string(volume_law_default_min_volume_out));
    if (!defaults.empty()) std::fprintf(out, "note: no --config, so the daemon's defaults: %s\n", defaults.c_str());
  }
  if (config.enc_enable == 0) {
    std::fprintf(out,
                 "note: with enc_enable disabled the device never changes the volume; what follows is what it "
                 "would do with enc_enable preprocessing or realtime\n");
  }
}

// The report's text, printed to a memory stream so that it can also go into
// the HTML report.
struct memory_stream {
  // `buffer` and `size` must stay declared before `stream`: members are initialised in that order,
  // and open_memstream keeps both addresses and writes to them.
  char* buffer = nullptr;
  std::size_t size = 0;
  file_ptr stream{open_memstream(&buffer, &size)};
  memory_stream() = default;
  // The stream points at this very object's `buffer` and `size`, and the destructor frees the
  // buffer; a copy would share the pointer and free it twice.
  memory_stream(const memory_stream&) = delete;
  memory_stream& operator=(const memory_stream&) = delete;
  ~memory_stream() {
    // Closing comes first because it still flushes into the buffer. The memory from open_memstream
    // belongs to the caller, so it is freed here, after the close.
    stream.reset();
    std::free(buffer);
  }
  std::string text() {
    // `buffer` and `size` are only brought up to date by a flush or a close; without this the
    // string could miss the latest output.
    std::fflush(stream.get());
    return buffer != nullptr ? std::string(buffer, size) : std::string();
  }
};

// The file's bytes unchanged. A path that cannot be opened gives an empty string and no error.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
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
  // Calibration ends the run here, before the outputs are checked or a configuration is loaded.
  if (options.calibrate) return calibrate(options);
  // Before the analysis, which can take a while: a path that cannot be written
  // is found now, not after it.
  if (!tune_check_outputs(options, error)) return fail(tune_usage, error);

  volume_config config;
  std::vector<std::string> config_warnings;
  // The callee chooses the exit status itself, so it is passed on rather than replaced by a fixed
  // one.
  if (const int status = tune_config(options, config, config_warnings, error); status != tune_ok) {
    return fail(status, error);
  }
  // A device's history: read now, as it says which configuration, level and
  // table the daemon ran with (unless the command line says otherwise).
  device_history history;
  const bool from_device = !options.device.empty();
  if (from_device) {
    // Watching follows the live stream, so it leaves before any history is read and works from the
    // command line's configuration alone.
    if (options.watch) return device_watch(options, config);
    const device_span span{options.from_ms, options.to_ms, options.last_minutes};
    if (!device_read_history(options.device, span, history, error)) return fail(tune_unreadable, error);
    // With neither a file nor settings given, the device's whole configuration is taken over.
    // Otherwise the user's values stand and only the level comes from the history, so that the
    // replay starts where the device stood.
    if (options.config_path.empty() && options.settings.empty()) {
      config = history.config;
    } else {
      config.volume_level = history.config.volume_level;
    }
    // A negative start level means none was given. This comes after the history's level is taken,
    // so that a level from the command line wins.
    if (options.start_level >= 0) config.volume_level = options.start_level;
    // Stored back in the options because both the table lookup below and the provenance read it
    // from there.
    if (!options.table_given) options.table = history.table;
  }
  std::vector<tune_candidate> candidates;
  // Must follow the device block: the candidates are derived from `config`, which that block may
  // have replaced.
  if (const int status = tune_candidates(options, config, candidates, error); status != tune_ok) {
    return fail(status, error);
  }
  // A candidate starts where the device stood, as the model does.
  if (from_device && options.start_level < 0) {
    for (tune_candidate& c : candidates) c.config.volume_level = config.volume_level;
  }
  // Every warning goes to standard error as it comes, and into the HTML report.
  std::vector<std::string> warnings;
  const tune_reporter to_stderr = report_to_stderr();
  tune_reporter reporter = to_stderr;
  // Calls `to_stderr`, the untouched copy, since calling `reporter.warning` here would recurse
  // without end. `warnings` is captured by reference and must outlive the reporter.
  reporter.warning = [&](const std::string& text) {
    to_stderr.warning(text);
    warnings.push_back(text);
  };
  for (const std::string& w : config_warnings) {
    std::fprintf(stderr, "%s\n", w.c_str());
    warnings.push_back(w);
  }

  preprocessing_info preprocessing;
  if (!run_identify_preprocessing(preprocessing, error)) return fail(tune_unreadable, error);
  const volume_table_t& table = *tune_table(options.table);
  // A device's history is one result; otherwise there is one slot per recording, in the same order
  // as `options.recordings`.
  std::vector<tune_result> results(from_device ? 1 : options.recordings.size());
  std::string source;
  if (from_device) {
    // Only the result is moved out. The device's evaluations, the dropped count and the time span
    // stay in `history` and are used further down, which is why device_describe is given the
    // result separately.
    results.front() = std::move(history.result);
    results.front().table_name = tune_table_name(table);
    results.front().evaluations = run_regulate(results.front(), table, config);
    source = device_describe(history, results.front());
    if (history.dropped > 0) {
      reporter.warning("the device left out " + std::to_string(history.dropped) +
                       " evaluations of its history (its queue overflowed); the comparison skips them");
    }
  }
  for (std::size_t i = 0; i < options.recordings.size() && !from_device; ++i) {
    recording rec;
    if (!recording_open(options.recordings[i], rec, error)) return fail(tune_unreadable, error);
    // The offset has to be set before run_all, which works from `rec`.
    if (options.offset_given) recording_set_offset(rec, options.offset_db);
    if (i == 0) source = recording_describe(rec);
    if (!run_all(rec, table, config, results[i], error, reporter)) return fail(tune_unreadable, error);
    if (const std::string w = report_limit_warning(results[i], config); !w.empty()) reporter.warning(w);
  }
  // The comparison, CSV and plot use the first result only. The reference holds because `results`
  // is not resized after this.
  const tune_result& result = results.front();

  std::vector<candidate_run> runs;
  // The candidates go in first, in order; the comparison below relies on them being the first
  // `candidates.size()` runs.
  for (const tune_candidate& c : candidates) runs.push_back({c, run_regulate(result, table, c.config)});
  // The device's own levels beside the model's: the comparison and the plot show them.
  if (from_device && runs.size() < max_candidates) {
    // Added only while there is room, as plot_draw refuses more than `max_candidates` runs.
    runs.push_back({{"the device's own levels", config}, history.device_evaluations});
  }
  std::vector<recommend_proposal> proposals;
  if (options.recommend) {
    std::vector<recommend_input> inputs;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Holds a pointer into `results`, so that vector must not change during the search. Without
      // weights each recording counts as 1.0.
      inputs.push_back({&results[i], options.weights.empty() ? 1.0 : options.weights[i]});
    }
    proposals = recommend_search(inputs, table, config, options.start_level, options.goals, proposals_shown);
    // The proposals beside the run on the plot, after any --compare candidates.
    for (std::size_t i = 0; i < proposals.size() && runs.size() < max_candidates; ++i) {
      const volume_config& p = proposals[i].config;
      const std::string settings = "enc_value=" + std::to_string(p.enc_value) +
                                   ",min_volume_out=" + std::to_string(p.vol_min) +
                                   ",max_volume_out=" + std::to_string(p.vol_max);
      // The commas in the title matter: the plot's key breaks lines at them. "1: enc_value=20" is
      // 15 characters, and "min_volume_out=5" with its comma would make 32, past the width of 30,
      // so it starts a new line. Proposals that find no room here still appear in the printed
      // recommendation.
      runs.push_back({{settings + " (proposal " + std::to_string(i + 1) + ")", p}, run_regulate(result, table, p)});
    }
  }

  memory_stream text;
  if (!text.stream) return fail(tune_unreadable, "out of memory");
  // Borrowed: `text` owns the stream and closes it, so `out` must not be closed here.
  std::FILE* out = text.stream.get();
  // The daemon's own configuration line, as it prints it after every load.
  std::fputs(config_line(config).c_str(), out);
  if (from_device) {
    std::fprintf(out, "source: %s\n", source.c_str());
  } else {
    print_config_notes(options, config, out);
  }
  // Several recordings get a heading each and only the summary. A device's single result never
  // gets here with a name to look up in `options.recordings`.
  const bool several = results.size() > 1;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (several) std::fprintf(out, "recording '%s':\n", options.recordings[i].c_str());
    report_print(results[i], config, out, options.summary || several);
  }
  if (from_device) {
    report_print_comparison(result, config, runs, out);
    std::fprintf(out,
                 "replay: the model's level differs from the device's by %.3f levels on average over %zu "
                 "evaluations\n",
                 device_replay_difference(result.evaluations, history.device_evaluations),
                 std::min(result.evaluations.size(), history.device_evaluations.size()));
  } else if (!candidates.empty()) {
    // Cuts off the proposals that may follow the candidates in `runs`; they are printed by the
    // recommendation instead.
    report_print_comparison(result, config, std::vector<candidate_run>(runs.begin(), runs.begin() + candidates.size()),
                            out);
  }
  if (options.recommend) {
    report_print_recommendation(options.goals, options.recordings, options.weights, proposals, out);
  }
  if (from_device) {
    std::fprintf(out, "assumes: nothing of the room: the history holds the averages the device itself metered\n");
  } else {
    report_print_assumptions(preprocessing, options.offset_given, options.offset_db, out);
  }
  // Copied once everything is printed. The "plot:", "report:" and "config:" lines below go
  // straight to `report`, so the HTML report does not contain them.
  const std::string report_text = text.text();
  // With the CSV on standard output, the report goes to standard error.
  std::FILE* report = options.csv_path == "-" ? stderr : stdout;
  std::fputs(report_text.c_str(), report);

  report_provenance provenance;
  provenance.recording = options.recording;
  provenance.source = source;
  provenance.offset_given = options.offset_given;
  provenance.offset_db = options.offset_db;
  provenance.config_path = options.config_path;
  provenance.table = options.table;
  provenance.version = program_version();
  provenance.date = report_date_now();
  if (!options.csv_path.empty() && !report_write_csv(result, config, provenance, options.csv_path, error)) {
    return fail(tune_unreadable, error);
  }
  if (!options.plot_path.empty()) {
    // A plot asked for by name is a result of its own, so failing to draw it ends the run, unlike
    // the report's embedded plot below.
    if (!plot_draw(result, config, options.plot_path, error, runs)) return fail(tune_unreadable, error);
    std::fprintf(report, "plot: %s\n", options.plot_path.c_str());
  }
  if (!options.report_path.empty()) {
    std::string svg;
    if (!plot_draw_svg(result, config, svg, error, runs)) {
      // Warned before the report is written, so that the HTML itself says why its plot is absent.
      reporter.warning("the report has no plot: " + error);
      svg.clear();
    }
    if (!report_write_html(provenance, config, report_text, warnings, svg, options.report_path, error)) {
      return fail(tune_unreadable, error);
    }
    std::fprintf(report, "report: %s\n", options.report_path.c_str());
  }
  // Without any proposal there is nothing to write, and the run still ends as done.
  if (!options.write_config_path.empty() && !proposals.empty()) {
    const recommend_proposal& best = proposals.front();
    if (best.miss > 0) reporter.warning("the best proposal " + best.why + "; it is written all the same");
    // The existing configuration's text is read to its end before the call begins, so the writer
    // works from memory and not from an open file.
    if (!recommend_write_config(read_whole(options.config_path), best.config, options.write_config_path, error)) {
      return fail(tune_unreadable, error);
    }
    std::fprintf(report, "config: %s (proposal 1: enc_value %d, min_volume_out %d, max_volume_out %d)\n",
                 options.write_config_path.c_str(), best.config.enc_value, best.config.vol_min, best.config.vol_max);
  }
  return tune_ok;
}
