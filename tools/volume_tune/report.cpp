/*
 * Turns the figures of a run or a calibration into text: tables and lines on a given stream,
 * warnings as strings, a CSV and a stand-alone HTML page. The evaluations pass through
 * report_summary, which reads them as a level that steps and then holds; the printed report, the
 * comparison and the limit warning take their figures from it, while the CSV writes the rows as
 * they are. The printers only format what they are handed. The two file writers report failure
 * through `error`, built from errno, so nothing may disturb errno between the failing call and the
 * message. The progress line is the one part that works while a recording is still being metered.
 */
#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "config.h"
#include "file_handle.h"
#include "recommend.h"

std::string report_clock_text(double seconds, bool hours) {
  // Rounded before the form is chosen, so 3599.6 s becomes 3600 and reads 1:00:00, not 59:60.
  const long s = std::lround(seconds);
  char text[32];
  if (s >= 3600 || hours) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

// `warning` is set in every case; `progress` stays unset when standard error is no terminal, and
// meter_recording tests it before each call. That keeps control codes out of a log file.
tune_reporter report_to_stderr() {
  tune_reporter report;
  report.warning = [](const std::string& text) { std::fprintf(stderr, "volume_tune: warning: %s\n", text.c_str()); };
  if (isatty(STDERR_FILENO) == 0) return report;
  struct progress_line {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // The clock's epoch stands for "no line shown yet", so the 200 ms gap does not hold back the
    // first line.
    std::chrono::steady_clock::time_point shown{};
    bool showing = false;
  };
  // The state has to outlive this function, and copies of the callback must share it: each copy
  // holds the same pointer, so all agree on whether a line is on the screen.
  auto line = std::make_shared<progress_line>();
  report.progress = [line](double done, double total, bool finished) {
    const auto now = std::chrono::steady_clock::now();
    // The closing call wipes the line and leaves the cursor at its start, so the warnings run_all
    // gives after metering begin on a clean line. A run too short to have shown a line writes
    // nothing here.
    if (finished) {
      if (line->showing) std::fputs("\r\033[K", stderr);
      line->showing = false;
      return;
    }
    // The first second counts from the making of the reporter, not from the first call. After that
    // at most five lines a second are written, however fast the chunks come.
    if (now - line->started < std::chrono::seconds(1) || now - line->shown < std::chrono::milliseconds(200)) return;
    line->shown = now;
    line->showing = true;
    // The total is 0 when the recording's length is not known beforehand, as from a pipe; then
    // there is no share to give. The share is held at 100% because a file may deliver more than
    // its header says. The erase code at the end clears what a longer line before it left behind.
    if (total > 0) {
      std::fprintf(stderr, "\rvolume_tune: %s of %s analysed (%d%%)\033[K",
                   report_clock_text(done, total >= 3600).c_str(), report_clock_text(total).c_str(),
                   static_cast<int>(100 * std::min(done / total, 1.0)));
    } else {
      std::fprintf(stderr, "\rvolume_tune: %s analysed\033[K", report_clock_text(done).c_str());
    }
  };
  return report;
}

// Example: start level 50, evaluations at 10 s (level 40) and 20 s (level 60), 30 s in all. The
// weighted sum is 50*10 + 40*10 + 60*10 = 1500, a mean of 50; the level changed twice in half a
// minute, 4 changes per minute. Evaluations must come in order of time.
tune_summary report_summary(const std::vector<evaluation_row>& e, double seconds, const volume_config& config) {
  tune_summary s;
  const int32_t top = static_cast<int32_t>(volume_level_clamp(config.vol_max));
  const int32_t bottom = static_cast<int32_t>(volume_level_clamp(config.vol_min));
  // The level holds from one evaluation to the next; the start level until the first.
  double at_min = 0, at_max = 0, level_time = 0;
  // Books one stretch of constant level. A stretch that would end before it starts counts as
  // nothing. When both bounds are the same level, its time counts for both, so the two shares can
  // add up to more than 1.
  auto hold = [&](int32_t level, double from, double until) {
    const double span = std::max(0.0, until - from);
    if (level == bottom) at_min += span;
    if (level == top) at_max += span;
    level_time += level * span;
  };
  // Without evaluations the start level holds for the whole recording, so the shares and the mean
  // still describe it.
  hold(config.volume_level, 0, e.empty() ? seconds : e.front().time);
  int changes = 0;
  // Seeded from the first evaluation: from the default 0, the minimum would stay 0 whatever levels
  // were reached. Without evaluations both remain 0.
  if (!e.empty()) s.lowest_level = s.highest_level = e.front().level;
  // Starting from the configured level makes a first evaluation that moves away from it count as a
  // change.
  int32_t previous = config.volume_level;
  for (std::size_t i = 0; i < e.size(); ++i) {
    s.lowest_level = std::min(s.lowest_level, e[i].level);
    s.highest_level = std::max(s.highest_level, e[i].level);
    const double until = i + 1 < e.size() ? e[i + 1].time : seconds;
    // Leaves out the stretch before the first evaluation, which hold() does count. Seconds at the
    // top here and share_at_max times the duration therefore differ when the start level is the
    // top one.
    if (e[i].level == top) s.seconds_at_max += until - e[i].time;
    hold(e[i].level, e[i].time, until);
    if (e[i].level != previous) ++changes;
    previous = e[i].level;
  }
  // A recording of no length keeps the zeros and avoids the division.
  if (seconds > 0) {
    s.changes_per_minute = e.empty() ? 0 : changes / (seconds / 60.0);
    s.mean_level = level_time / seconds;
    s.share_at_min = at_min / seconds;
    s.share_at_max = at_max / seconds;
  }
  return s;
}

// The form for a run's own evaluations. The comparison calls the other one, since its candidates
// bring their own evaluations but share the run's duration.
tune_summary report_summary(const tune_result& result, const volume_config& config) {
  return report_summary(result.evaluations, result.seconds, config);
}

std::string report_limit_warning(const tune_result& result, const volume_config& config) {
  // Beyond this share a room's own ups and downs no longer show.
  constexpr double nearly_all = 0.9;
  // An offset given as 0 dB silences the warning too: the user has then stated the level. Without
  // evaluations the shares would only tell of the start level.
  if (result.offset_given || result.evaluations.empty()) return "";
  const tune_summary s = report_summary(result, config);
  const bool at_max = s.share_at_max > nearly_all;
  // The share must exceed 0.9; exactly 0.9 is no warning. If both shares exceed it, because the
  // bounds are equal, the text speaks of the maximum.
  if (!at_max && s.share_at_min <= nearly_all) return "";
  char text[640];
  // The buffer bounds the text: a very long recording name cuts off the end of the advice.
  std::snprintf(text, sizeof text,
                "'%s' keeps the volume at %s %.0f%% of the time (%s %d). Without --offset its level is taken as "
                "the board's; a recording made %s than the board hears the room reads so. Calibrate: record a "
                "steady sound beside the board, run volume_tune --calibrate INTERCOM_DBFS SHORT_RECORDING, and "
                "give the offset it prints as --offset.",
                result.recording.c_str(), at_max ? "max_volume_out" : "min_volume_out",
                100 * (at_max ? s.share_at_max : s.share_at_min), at_max ? "vol_max" : "vol_min",
                at_max ? config.vol_max : config.vol_min, at_max ? "louder" : "quieter");
  return text;
}

void report_print(const tune_result& result, const volume_config& config, std::FILE* out, bool summary_only) {
  if (!summary_only) {
    std::fprintf(out, "%8s %9s %5s %7s %6s %6s\n", "time_s", "trend_db", "gain", "target", "level", "mixer");
    for (const evaluation_row& e : result.evaluations) {
      std::fprintf(out, "%8.1f %9.2f %5d %7d %6d %6d%s\n", e.time, e.trend, e.noise_gain, e.target, e.level,
                   e.mixer_value, e.mixer_set ? " set" : "");
    }
  }
  // Stops before the summary, whose lowest and highest level would read as 0 though no evaluation
  // reached any. The table's heading is already out by now unless only the summary was asked for.
  if (result.evaluations.empty()) {
    std::fprintf(out, "no evaluation: the recording is shorter than %.0f s\n", run_evaluation_period());
    return;
  }
  const tune_summary s = report_summary(result, config);
  std::fprintf(out, "%.1f s of audio, %zu windows, %zu evaluations\n", result.seconds, result.windows.size(),
               result.evaluations.size());
  std::fprintf(out, "levels reached: lowest %d, highest %d (vol_min %d, vol_max %d)\n", s.lowest_level, s.highest_level,
               config.vol_min, config.vol_max);
  std::fprintf(out, "at vol_max: %.1f s\n", s.seconds_at_max);
  std::fprintf(out, "level changes per minute: %.2f\n", s.changes_per_minute);
}

void report_print_comparison(const tune_result& result, const volume_config& config,
                             const std::vector<candidate_run>& candidates, std::FILE* out) {
  std::fprintf(out, "compared over the same recording:\n");
  std::fprintf(out, "%9s %9s %7s %7s %7s %7s %15s %10s %s\n", "candidate", "enc_value", "vol_min", "vol_max", "at_min%",
               "at_max%", "changes_per_min", "mean_level", "settings");
  // Each row is measured against its own configuration's bounds and start level, over the one
  // duration all share. Passing the run's configuration for a candidate would give wrong shares at
  // the limits.
  auto line = [&](std::size_t index, const volume_config& c, const std::vector<evaluation_row>& evaluations,
                  const std::string& settings) {
    const tune_summary s = report_summary(evaluations, result.seconds, c);
    std::fprintf(out, "%9zu %9d %7d %7d %7.1f %7.1f %15.2f %10.2f %s\n", index, c.enc_value, c.vol_min, c.vol_max,
                 100 * s.share_at_min, 100 * s.share_at_max, s.changes_per_minute, s.mean_level, settings.c_str());
  };
  line(0, config, result.evaluations, "as configured");
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    line(i + 1, candidates[i].candidate.config, candidates[i].evaluations, candidates[i].candidate.settings);
  }
}

void report_print_assumptions(const preprocessing_info& preprocessing, bool offset_given, double offset_db,
                              std::FILE* out) {
  // Empty when the loader could not name the library's file; the sentences below then read on
  // without the brackets.
  const std::string from = preprocessing.library.empty() ? "" : " (" + preprocessing.library + ")";
  if (preprocessing.standin) {
    std::fprintf(out,
                 "assumes: the stand-in preprocessing%s, the mean of two microphones without echo cancelling or "
                 "beam forming: speech and music in the recording count as noise and raise the volume, which the "
                 "device's own preprocessing library may not let them do\n",
                 from.c_str());
  } else {
    std::fprintf(out, "assumes: the preprocessing library%s is the device's own: it is not the stand-in\n",
                 from.c_str());
  }
  std::fprintf(out,
               "assumes: enc_enable preprocessing and realtime alike: they differ only in which of the device's "
               "services pause regulation, and a recording has none\n");
  // Decided by whether the option was given, not by its value, so a given 0 dB is named as the
  // user's own statement.
  if (offset_given) {
    std::fprintf(out, "assumes: the recording's level %s is the level the board's microphone hears\n",
                 report_offset_text(true, offset_db).c_str());
  } else {
    std::fprintf(out,
                 "assumes: the recording's level is the level the board's microphone hears (no --offset; "
                 "--calibrate finds it)\n");
  }
}

std::string report_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Fills the local struct instead of the C library's shared one, and gives UTC, which the Z in
  // the format promises.
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The sign is always written, so 3 reads "+3.0 dB (--offset)" and a given 0 reads "+0.0 dB
// (--offset)", distinct from no offset at all.
std::string report_offset_text(bool offset_given, double offset_db) {
  if (!offset_given) return "none (no --offset)";
  char text[48];
  // -0 reads as 0: the sign of nothing says nothing.
  std::snprintf(text, sizeof text, "%+.1f dB (--offset)", offset_db + 0.0);
  return text;
}

bool report_write_csv(const tune_result& result, const volume_config& config, const report_provenance& provenance,
                      const std::string& path, std::string& error) {
  const bool to_stdout = path == "-";
  const std::string name = to_stdout ? "standard output" : "'" + path + "'";
  // Stays empty for standard output, so that only a file opened here is closed on return.
  file_ptr owned(to_stdout ? nullptr : std::fopen(path.c_str(), "w"));
  std::FILE* f = to_stdout ? stdout : owned.get();
  if (f == nullptr) {
    error = "cannot write " + name + ": " + std::strerror(errno);
    return false;
  }
  // What made the figures, for whoever opens the file later; spreadsheet and
  // plotting tools skip lines beginning with '#'.
  std::fprintf(f, "# volume_tune %s, %s\n", provenance.version.c_str(), provenance.date.c_str());
  std::fprintf(f, "# recording: %s (%s, %.1f s)\n", provenance.recording.c_str(), provenance.source.c_str(),
               result.seconds);
  std::fprintf(f, "# offset: %s\n", report_offset_text(provenance.offset_given, provenance.offset_db).c_str());
  std::fprintf(f,
               "# settings: enc_enable %s, enc_value %d, max_volume_out %d, min_volume_out %d, start level %d, "
               "volume table %s, from %s\n",
               config_enc_enable_name(config.enc_enable), config.enc_value, config.vol_max, config.vol_min,
               config.volume_level, provenance.table.c_str(),
               provenance.config_path.empty() ? "the daemon's defaults" : provenance.config_path.c_str());
  // Both kinds of row share these ten columns; a column that does not apply stays empty. Adding a
  // column means changing both row formats below, or the fields shift.
  std::fprintf(f, "kind,time_s,noise_db,noise_gain,voice_db,trend_db,target,level,mixer,mixer_set\n");
  for (const window_row& w : result.windows) {
    // The five commas at the end stand for the empty trend, target, level, mixer and mixer_set.
    std::fprintf(f, "window,%.3f,%.2f,%d,%d,,,,,\n", w.time, w.noise_db, w.noise_gain, w.voice_db);
  }
  for (const evaluation_row& e : result.evaluations) {
    std::fprintf(f, "evaluation,%.3f,,%d,,%.2f,%d,%d,%d,%d\n", e.time, e.noise_gain, e.trend, e.target, e.level,
                 e.mixer_value, e.mixer_set ? 1 : 0);
  }
  // The single check for all the writes above: the stream remembers an earlier failure, and the
  // flush brings out one still waiting in the buffer, such as a full disk.
  if (std::fflush(f) != 0 || std::ferror(f)) {
    error = "cannot write " + name + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void report_print_calibration(const calibration& c, double intercom_dbfs, const std::string& recording,
                              std::FILE* out) {
  std::fprintf(out, "recording '%s': %.1f s, %zu windows, voice level %.2f dBFS (windows from %.2f to %.2f)\n",
               recording.c_str(), c.seconds, c.windows, c.voice_db, c.quietest_db, c.loudest_db);
  // Shows the field as given beside the value run_calibrate worked with, half a dB lower: -42 is
  // taken as -42.50.
  std::fprintf(out,
               "board: \"intercom\" %g, taken as %.2f dBFS (the field holds the level cut toward zero to a whole dB)\n",
               intercom_dbfs, c.board_db);
  // The offset as --offset will read it: rounded to a tenth, and never "-0.0".
  const double given = std::round(c.offset_db * 10) / 10 + 0.0;
  std::fprintf(out, "offset: %+.2f dB\n", c.offset_db + 0.0);
  // With the board at -42.50 and a voice level of -47.12, the line above says +4.62 dB and this
  // one --offset 4.6.
  std::fprintf(out, "use: volume_tune --offset %.1f [OPTION]... RECORDING\n", given);
}

// The two tests are independent, so a recording can draw both warnings. Exactly 10 s, or a spread
// of exactly 6 dB, draws none.
std::vector<std::string> report_calibration_warnings(const calibration& c, const std::string& recording) {
  std::vector<std::string> warnings;
  // Shorter than this, a few windows decide the offset.
  constexpr double enough_seconds = 10;
  // Beyond this the room changed while the board's field was read.
  constexpr double steady_spread_db = 6;
  char text[512];
  if (c.seconds < enough_seconds) {
    std::snprintf(text, sizeof text,
                  "'%s' holds %.1f s, %zu windows: under %.0f s a passing sound moves the offset. Record a steady "
                  "sound for %.0f s or more.",
                  recording.c_str(), c.seconds, c.windows, enough_seconds, enough_seconds);
    warnings.push_back(text);
  }
  // Windows from -50 to -43 dBFS spread over 7 dB and are reported. The buffer can be used again
  // because the first warning was copied into the list.
  if (c.loudest_db - c.quietest_db > steady_spread_db) {
    std::snprintf(text, sizeof text,
                  "'%s' is not steady: its windows' voice levels spread over %.1f dB (%.2f to %.2f dBFS), so the "
                  "offset depends on when the board's field was read. Record a steady sound (ventilation, a fan, "
                  "a radio's hiss) for 10 s or more, reading the field several times, and give their mean.",
                  recording.c_str(), c.loudest_db - c.quietest_db, c.quietest_db, c.loudest_db);
    warnings.push_back(text);
  }
  return warnings;
}

void report_print_recommendation(const tune_goals& goals, const std::vector<std::string>& recordings,
                                 const std::vector<double>& weights, const std::vector<recommend_proposal>& proposals,
                                 std::FILE* out) {
  std::fprintf(out,
               "recommended for: at most %g level changes a minute, at most %g%% of the time at max_volume_out and "
               "as much at min_volume_out, levels within %d-%d\n",
               goals.changes_per_minute, goals.percent_at_limit, goals.band_low, goals.band_high);
  std::fprintf(out, "over:");
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    // No weights at all means 1 for each recording; otherwise there must be one weight per
    // recording, in the same order, as the index is not checked.
    std::fprintf(out, "%s '%s' (weight %g)", i == 0 ? "" : ",", recordings[i].c_str(),
                 weights.empty() ? 1.0 : weights[i]);
  }
  std::fprintf(out, "\n");
  std::fprintf(out, "%9s %9s %7s %7s %7s %7s %15s %10s %s\n", "proposal", "enc_value", "vol_min", "vol_max", "at_min%",
               "at_max%", "changes_per_min", "mean_level", "goals");
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    const recommend_proposal& p = proposals[i];
    std::fprintf(out, "%9zu %9d %7d %7d %7.1f %7.1f %15.2f %10.2f %s\n", i + 1, p.config.enc_value, p.config.vol_min,
                 p.config.vol_max, 100 * p.figures.share_at_min, 100 * p.figures.share_at_max,
                 p.figures.changes_per_minute, p.figures.mean_level, p.miss == 0 ? "met" : "missed");
  }
  // The numbers are those of the table's rows, which tie each reason to its proposal.
  for (std::size_t i = 0; i < proposals.size(); ++i)
    std::fprintf(out, "why %zu: %s\n", i + 1, proposals[i].why.c_str());
  // Looks at the first proposal only, so the list must come with the best one first for the
  // sentence to hold for all of them.
  if (!proposals.empty() && proposals.front().miss > 0) {
    std::fprintf(out,
                 "no setting within the band meets every goal over these recordings: the proposals are the nearest "
                 "misses\n");
  }
}

namespace {

// Works in one pass over the input, so the ampersands it writes are not escaped again. Other bytes
// pass unchanged, UTF-8 ones included, which suits the page's charset.
std::string html_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// An SVG document as an element of the page: gnuplot's XML prologue and
// doctype belong to a file of its own.
std::string svg_element(const std::string& svg) {
  // Text without an svg tag gives "", which leaves the plot's heading with nothing under it.
  const auto at = svg.find("<svg");
  return at == std::string::npos ? "" : svg.substr(at);
}

}  // namespace

// The whole page is built in memory first, so the file work at the end is one write whose failure
// leaves an existing report as it was.
bool report_write_html(const report_provenance& provenance, const volume_config& config, const std::string& report_text,
                       const std::vector<std::string>& warnings, const std::string& svg, const std::string& path,
                       std::string& error) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>volume_tune: " +
      html_escaped(provenance.recording) +
      "</title>\n<style>\nbody { font-family: sans-serif; margin: 1.5em; }\n"
      "table { border-collapse: collapse; }\ntd, th { border: 1px solid #bbb; padding: 0.2em 0.6em; text-align: "
      "left; }\npre { background: #f6f6f6; padding: 0.6em; overflow-x: auto; }\n.warning { color: #a33; }\n"
      "svg { max-width: 100%; height: auto; }\n</style>\n</head>\n<body>\n<h1>volume_tune: " +
      html_escaped(provenance.recording) + "</h1>\n<table>\n";
  // Only the value is escaped: the names are literals from the calls below and must stay free of
  // markup characters.
  auto row = [&](const std::string& name, const std::string& value) {
    page += "<tr><th>" + name + "</th><td>" + html_escaped(value) + "</td></tr>\n";
  };
  row("recording", provenance.recording);
  row("source", provenance.source);
  row("offset", report_offset_text(provenance.offset_given, provenance.offset_db));
  row("configuration", provenance.config_path.empty() ? "the daemon's defaults (no --config)" : provenance.config_path);
  row("settings", std::string("enc_enable ") + config_enc_enable_name(config.enc_enable) + ", enc_value " +
                      std::to_string(config.enc_value) + ", max_volume_out " + std::to_string(config.vol_max) +
                      ", min_volume_out " + std::to_string(config.vol_min) + ", start level " +
                      std::to_string(config.volume_level));
  row("volume table", provenance.table);
  row("made by", "volume_tune " + provenance.version);
  row("date", provenance.date);
  page += "</table>\n";
  // Inserted as markup; escaped, the plot would appear as its source text.
  if (!svg.empty()) page += "<h2>Plot</h2>\n" + svg_element(svg) + "\n";
  if (!warnings.empty()) {
    page += "<h2>Warnings</h2>\n<ul>\n";
    for (const std::string& w : warnings) page += "<li class=\"warning\">" + html_escaped(w) + "</li>\n";
    page += "</ul>\n";
  }
  // The pre element keeps the columns of the printed tables aligned.
  page += "<h2>Report</h2>\n<pre>" + html_escaped(report_text) + "</pre>\n</body>\n</html>\n";

  // Written beside the target and renamed over it: a reader never finds half a page.
  const std::filesystem::path target(path);
  // The same folder as the target, because a rename cannot cross file systems. A bare file name
  // has no parent and means the current folder.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::string temporary = (folder / ".volume_tune-report.XXXXXX").string();
  // Reads errno when called, so each caller that cleans up first must put the original value back.
  auto fault = [&] {
    error = "cannot write the report '" + path + "': " + std::strerror(errno);
    return false;
  };
  // Replaces the six X in place, so `temporary` then holds the real name that the removal and the
  // rename need.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fault();
  file_ptr f(fdopen(fd, "w"));
  if (!f) {
    // A failed fdopen leaves the descriptor open and ours to close. The calls that clean up may
    // change errno, hence the copy.
    const int saved = errno;
    close(fd);
    std::remove(temporary.c_str());
    errno = saved;
    return fault();
  }
  // The mask can only be read by setting it, so it is put back at once. It belongs to the whole
  // process: a file made by another thread in between would get the wider mode.
  const mode_t mask = umask(0);
  umask(mask);
  // The order matters, and the first failure stops the chain. The mode is set while the descriptor
  // is open; mkostemp made the file private to its owner, and a mask of 022 now gives 0644, as an
  // ordinary new file has. release() hands the stream to fclose so it is not closed twice. The
  // rename comes last, once the close has confirmed the data.
  const bool written = std::fputs(page.c_str(), f.get()) >= 0 && std::fflush(f.get()) == 0 &&
                       fchmod(fileno(f.get()), 0666 & ~mask) == 0 && std::fclose(f.release()) == 0 &&
                       std::rename(temporary.c_str(), path.c_str()) == 0;
  // Whichever step failed, the temporary file goes and the target keeps its former content.
  if (!written) {
    const int saved = errno;
    std::remove(temporary.c_str());
    errno = saved;
    return fault();
  }
  return true;
}
