#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include "config.h"
#include "file_handle.h"

std::string report_clock_text(double seconds, bool hours) {
  const long s = std::lround(seconds);
  char text[32];
  if (s >= 3600 || hours) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

tune_reporter report_to_stderr() {
  tune_reporter report;
  report.warning = [](const std::string& text) { std::fprintf(stderr, "volume_tune: warning: %s\n", text.c_str()); };
  if (isatty(STDERR_FILENO) == 0) return report;
  struct progress_line {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point shown{};
    bool showing = false;
  };
  auto line = std::make_shared<progress_line>();
  report.progress = [line](double done, double total, bool finished) {
    const auto now = std::chrono::steady_clock::now();
    if (finished) {
      if (line->showing) std::fputs("\r\033[K", stderr);
      line->showing = false;
      return;
    }
    if (now - line->started < std::chrono::seconds(1) || now - line->shown < std::chrono::milliseconds(200)) return;
    line->shown = now;
    line->showing = true;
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

tune_summary report_summary(const std::vector<evaluation_row>& e, double seconds, const volume_config& config) {
  tune_summary s;
  const int32_t top = static_cast<int32_t>(volume_level_clamp(config.vol_max));
  const int32_t bottom = static_cast<int32_t>(volume_level_clamp(config.vol_min));
  // The level holds from one evaluation to the next; the start level until the first.
  double at_min = 0, at_max = 0, level_time = 0;
  auto hold = [&](int32_t level, double from, double until) {
    const double span = std::max(0.0, until - from);
    if (level == bottom) at_min += span;
    if (level == top) at_max += span;
    level_time += level * span;
  };
  hold(config.volume_level, 0, e.empty() ? seconds : e.front().time);
  int changes = 0;
  if (!e.empty()) s.lowest_level = s.highest_level = e.front().level;
  int32_t previous = config.volume_level;
  for (std::size_t i = 0; i < e.size(); ++i) {
    s.lowest_level = std::min(s.lowest_level, e[i].level);
    s.highest_level = std::max(s.highest_level, e[i].level);
    const double until = i + 1 < e.size() ? e[i + 1].time : seconds;
    if (e[i].level == top) s.seconds_at_max += until - e[i].time;
    hold(e[i].level, e[i].time, until);
    if (e[i].level != previous) ++changes;
    previous = e[i].level;
  }
  if (seconds > 0) {
    s.changes_per_minute = e.empty() ? 0 : changes / (seconds / 60.0);
    s.mean_level = level_time / seconds;
    s.share_at_min = at_min / seconds;
    s.share_at_max = at_max / seconds;
  }
  return s;
}

tune_summary report_summary(const tune_result& result, const volume_config& config) {
  return report_summary(result.evaluations, result.seconds, config);
}

void report_print(const tune_result& result, const volume_config& config, std::FILE* out, bool summary_only) {
  if (!summary_only) {
    std::fprintf(out, "%8s %9s %5s %7s %6s %6s\n", "time_s", "trend_db", "gain", "target", "level", "mixer");
    for (const evaluation_row& e : result.evaluations) {
      std::fprintf(out, "%8.1f %9.2f %5d %7d %6d %6d%s\n", e.time, e.trend, e.noise_gain, e.target, e.level,
                   e.mixer_value, e.mixer_set ? " set" : "");
    }
  }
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

void report_print_assumptions(const preprocessing_info& preprocessing, double offset_db, std::FILE* out) {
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
  if (offset_db != 0) {
    std::fprintf(out, "assumes: the recording's level %+.1f dB (--offset) is the level the board's microphone hears\n",
                 offset_db);
  } else {
    std::fprintf(out,
                 "assumes: the recording's level is the level the board's microphone hears (no --offset; "
                 "--calibrate finds it)\n");
  }
}

bool report_write_csv(const tune_result& result, const std::string& path, std::string& error) {
  const bool to_stdout = path == "-";
  const std::string name = to_stdout ? "standard output" : "'" + path + "'";
  file_ptr owned(to_stdout ? nullptr : std::fopen(path.c_str(), "w"));
  std::FILE* f = to_stdout ? stdout : owned.get();
  if (f == nullptr) {
    error = "cannot write " + name + ": " + std::strerror(errno);
    return false;
  }
  std::fprintf(f, "kind,time_s,noise_db,noise_gain,voice_db,trend_db,target,level,mixer,mixer_set\n");
  for (const window_row& w : result.windows) {
    std::fprintf(f, "window,%.3f,%.2f,%d,%d,,,,,\n", w.time, w.noise_db, w.noise_gain, w.voice_db);
  }
  for (const evaluation_row& e : result.evaluations) {
    std::fprintf(f, "evaluation,%.3f,,%d,,%.2f,%d,%d,%d,%d\n", e.time, e.noise_gain, e.trend, e.target, e.level,
                 e.mixer_value, e.mixer_set ? 1 : 0);
  }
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
  std::fprintf(out,
               "board: \"intercom\" %g, taken as %.2f dBFS (the field holds the level cut toward zero to a whole dB)\n",
               intercom_dbfs, c.board_db);
  std::fprintf(out, "offset: %+.2f dB\n", c.offset_db);
  std::fprintf(out, "use: volume_tune --offset %.1f [OPTION]... RECORDING\n", c.offset_db);
}

std::string report_calibration_warning(const calibration& c, const std::string& recording) {
  // Beyond this the room changed while the board's field was read.
  constexpr double steady_spread_db = 6;
  if (c.loudest_db - c.quietest_db <= steady_spread_db) return "";
  char text[512];
  std::snprintf(text, sizeof text,
                "'%s' is not steady: its windows' voice levels spread over %.1f dB (%.2f to %.2f dBFS), so the "
                "offset depends on when the board's field was read. Record a steady sound (ventilation, a fan, "
                "a radio's hiss) for 10 s or more, reading the field several times, and give their mean.",
                recording.c_str(), c.loudest_db - c.quietest_db, c.quietest_db, c.loudest_db);
  return text;
}
