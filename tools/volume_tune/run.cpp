#include "run.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "aec_bf_process.h"
#include "levels.h"
#include "metering.h"
#include "noise_history.h"
#include "regulation.h"
#include "volume_law.h"
#include "volume_tables.h"

namespace {

constexpr double evaluation_period = noise_history_period_ms / 1000.0;
constexpr long chunk_frames = 64 * capture_frames;  // decoded at once

// The range the gain law covers, in dBFS.
constexpr double gain_law_top_db = volume_law_top_dbfs;
constexpr double gain_law_floor_db = volume_law_floor_dbfs;
// Quieter than this the board's microphone does not read a room: the gain law's
// floor lies at the quiet end of what it hears.
constexpr double implausibly_quiet_db = gain_law_floor_db - 10;

// Whole chunks, so blocks never straddle two reads; only the last one is short.
long read_chunk(recording& rec, int16_t* chunk) {
  long got = 0;
  for (long n;
       got < chunk_frames && (n = recording_read(rec, chunk + got * capture_channels, chunk_frames - got)) > 0;) {
    got += n;
  }
  return got;
}

// Decoding runs on a thread of its own, a chunk ahead of the metering: on two
// cores the run costs little more than decoding alone. Two slots take turns.
class chunk_pipeline {
 public:
  explicit chunk_pipeline(recording& rec) : decoder_([this, &rec] { decode(rec); }) {}
  ~chunk_pipeline() {
    {
      std::lock_guard<std::mutex> held(lock_);
      abandoned_ = true;
    }
    changed_.notify_all();
  }
  chunk_pipeline(const chunk_pipeline&) = delete;
  chunk_pipeline& operator=(const chunk_pipeline&) = delete;

  // The next decoded chunk and its frame count, 0 at the end; valid until release().
  std::pair<const int16_t*, long> next() {
    std::unique_lock<std::mutex> held(lock_);
    changed_.wait(held, [&] { return slots_[reading_].full; });
    return {slots_[reading_].frames.data(), slots_[reading_].count};
  }
  void release() {
    {
      std::lock_guard<std::mutex> held(lock_);
      slots_[reading_].full = false;
      reading_ ^= 1;
    }
    changed_.notify_all();
  }

 private:
  struct slot {
    std::vector<int16_t> frames = std::vector<int16_t>(chunk_frames * capture_channels);
    long count = 0;
    bool full = false;
  };

  void decode(recording& rec) {
    for (int writing = 0;; writing ^= 1) {
      slot& s = slots_[writing];
      {
        std::unique_lock<std::mutex> held(lock_);
        changed_.wait(held, [&] { return !s.full || abandoned_; });
        if (abandoned_) return;
      }
      const long count = read_chunk(rec, s.frames.data());
      {
        std::lock_guard<std::mutex> held(lock_);
        s.count = count;
        s.full = true;
      }
      changed_.notify_all();
      if (count == 0) return;
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  slot slots_[2];
  int reading_ = 0;
  bool abandoned_ = false;
  std::jthread decoder_;  // last: started once the slots exist, joined before they go
};

// Meters the whole recording as the capture thread meters the device: the
// windows, and how many of them there are at each evaluation time.
bool meter_recording(recording& rec, tune_result& result, std::string& error, const tune_reporter& reporter) {
  preprocessor library;
  if (!library.create()) {
    error = "the preprocessing library refused its parameters";
    return false;
  }
  result.recording = rec.path;
  auto buffers = std::make_unique<block_buffers>();
  metering_window window;
  int status = 0;
  long long frames = 0;
  double next_evaluation = evaluation_period;
  const double total_seconds = static_cast<double>(recording_output_frames(rec)) / capture_rate;

  {
    chunk_pipeline chunks(rec);
    for (auto [chunk, got] = chunks.next(); got > 0; chunks.release(), std::tie(chunk, got) = chunks.next()) {
      for (long at = 0; at < got; at += capture_frames) {
        const long n = std::min<long>(capture_frames, got - at);
        const int16_t* block = chunk + at * capture_channels;
        if (n < capture_frames) {
          // A short last block: the frames after it hold the block before, as after
          // a short read of the device (the capture buffer holds the block before
          // when it ended the previous chunk).
          if (at >= capture_frames) {
            std::copy_n(block - capture_frames * capture_channels, capture_frames * capture_channels, buffers->capture);
          }
          std::copy_n(block, n * capture_channels, buffers->capture);
          block = buffers->capture;
        }
        frames += n;
        const double now = static_cast<double>(frames) / capture_rate;
        const block_levels levels =
            metering_measure_block(library.handle.get(), block, static_cast<int>(n), *buffers, &status);
        if (metering_add_block(window, levels)) {
          const double voice_average = window.voice_sum / window_blocks;
          const window_report report = metering_take_window_report(window);
          result.windows.push_back(
              {now, report.noise_db, report.noise_gain, report.voice_db, report.history_value, voice_average});
        }
        for (; now >= next_evaluation; next_evaluation += evaluation_period) {
          result.evaluation_windows.push_back(result.windows.size());
        }
      }
      if (got >= capture_frames && got % capture_frames == 0) {
        std::copy_n(chunk + (got - capture_frames) * capture_channels, capture_frames * capture_channels,
                    buffers->capture);
      }
      if (reporter.progress) reporter.progress(static_cast<double>(frames) / capture_rate, total_seconds, false);
    }
  }  // the decoding thread has ended: what it read about the recording is complete
  result.seconds = static_cast<double>(frames) / capture_rate;
  if (reporter.progress) reporter.progress(result.seconds, total_seconds, true);
  return true;
}

std::string db_text(double db) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", db);
  return text;
}

// What a run's windows say about the recording's level against the board's: the
// warning lines (none when it is plausible). `offset_db` is named in them.
std::vector<std::string> level_warnings(const tune_result& result, const std::string& recording, bool offset_given,
                                        double offset_db) {
  std::vector<std::string> warnings;
  if (result.windows.empty()) return warnings;
  std::vector<double> levels;
  for (const window_row& w : result.windows) levels.push_back(w.noise_db);
  std::sort(levels.begin(), levels.end());
  const std::string name = "'" + recording + "'" + (offset_given ? " (with --offset " + db_text(offset_db) + ")" : "");
  const std::string remedy = offset_given
                                 ? "Check the offset: volume_tune --calibrate INTERCOM_DBFS SHORT_RECORDING."
                                 : "If the board heard it otherwise, find the offset with volume_tune --calibrate "
                                   "INTERCOM_DBFS SHORT_RECORDING and give it as --offset.";
  // The quiet tenth of the windows: a few silent moments are no verdict.
  const double quiet = levels[levels.size() / 10];
  if (quiet < implausibly_quiet_db) {
    warnings.push_back(name + " is quieter than the board's microphone hears a room: a tenth of its 0.8 s windows " +
                       "meter " + db_text(quiet) + " dBFS or less, over 10 dB below " + db_text(gain_law_floor_db) +
                       " dBFS, the quiet end of the gain law; the volume reads low. " + remedy);
  } else if (levels.front() >= gain_law_top_db) {
    warnings.push_back(name + " is loud throughout: even its quietest 0.8 s window meters " + db_text(levels.front()) +
                       " dBFS, at or above " + db_text(gain_law_top_db) +
                       " dBFS, the loud end of the gain law; the volume reads high. " + remedy);
  }
  return warnings;
}

}  // namespace

double run_evaluation_period() { return evaluation_period; }

bool run_all(recording& rec, const volume_table_t& table, volume_config config, tune_result& result, std::string& error,
             const tune_reporter& reporter) {
  if (!meter_recording(rec, result, error, reporter)) return false;
  result.table_name = tune_table_name(table);
  result.offset_given = rec.offset_given;
  result.offset_db = rec.offset_db;
  result.evaluations = run_regulate(result, table, config);
  if (reporter.warning) {
    double quietest = std::numeric_limits<double>::quiet_NaN();
    for (const window_row& w : result.windows) {
      if (std::isnan(quietest) || w.noise_db < quietest) quietest = w.noise_db;
    }
    for (const std::string& w : recording_warnings(rec, quietest)) reporter.warning(w);
    for (const std::string& w : level_warnings(result, rec.path, rec.offset_given, rec.offset_db)) reporter.warning(w);
  }
  return true;
}

std::vector<evaluation_row> run_regulate(const tune_result& metered, const volume_table_t& table,
                                         volume_config config) {
  std::vector<evaluation_row> evaluations;
  evaluations.reserve(metered.evaluation_windows.size());
  noise_history_ring history;
  std::size_t pushed = 0;
  std::size_t marked = 0;
  for (std::size_t i = 0; i < metered.evaluation_windows.size(); ++i) {
    for (; marked < metered.marks.size() && metered.marks[marked].evaluations <= i; ++marked) {
      const replay_mark& m = metered.marks[marked];
      for (; pushed < m.windows; ++pushed) history.push(metered.windows[pushed].history_value);
      if (m.clear_ring) history.clear();
      if (m.level >= 0) config.volume_level = m.level;
    }
    for (; pushed < metered.evaluation_windows[i]; ++pushed) history.push(metered.windows[pushed].history_value);
    bool mixer_set = false;
    const regulation_result r =
        regulation_evaluate(history.snapshot(), table, config, [&](int32_t) { mixer_set = true; });
    config.volume_level = r.level;
    const double time = i < metered.evaluation_times.size() ? metered.evaluation_times[i]
                                                            : static_cast<double>(i + 1) * evaluation_period;
    evaluations.push_back({time, r.trend, r.noise_gain, r.target, r.level,
                           table[static_cast<std::size_t>(volume_level_clamp(r.level))], mixer_set});
  }
  return evaluations;
}

bool run_identify_preprocessing(preprocessing_info& info, std::string& error) {
  Dl_info where{};
  // The address of the entry the tool calls, as the loader resolved it.
  if (dladdr(reinterpret_cast<void*>(&rkaudio_preprocess_short), &where) != 0 && where.dli_fname != nullptr) {
    info.library = where.dli_fname;
  }
  preprocessor probe;
  if (!probe.create()) {
    error = "the preprocessing library refused its parameters";
    return false;
  }
  // Two microphones that differ in every frame: the stand-in gives their mean,
  // rounded down; any processing that does more gives something else.
  auto buffers = std::make_unique<block_buffers>();
  uint32_t seed = 12345;
  for (int16_t& s : buffers->capture) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<int16_t>(seed >> 17);
  }
  int status = 0;
  std::vector<int16_t> frames(buffers->capture, buffers->capture + capture_frames * capture_channels);
  // Only the preprocessed samples tell; the levels of a metered block would not.
  metering_split_block(frames.data(), *buffers);
  info.standin = rkaudio_preprocess_short(probe.handle.get(), buffers->processing, buffers->processed,
                                          2 * capture_frames, &status) == 0;
  for (int i = 0; i < capture_frames; ++i) {
    const int mean = (frames[static_cast<std::size_t>(i * capture_channels)] +
                      frames[static_cast<std::size_t>(i * capture_channels + 2)]) >>
                     1;
    if (buffers->processed[i] != mean) info.standin = false;
  }
  return true;
}

bool run_calibrate(recording& rec, double intercom_dbfs, calibration& result, std::string& error,
                   const tune_reporter& reporter) {
  tune_result metered;
  if (!meter_recording(rec, metered, error, reporter)) return false;
  if (reporter.warning) {
    for (const std::string& w : recording_warnings(rec, std::numeric_limits<double>::quiet_NaN())) reporter.warning(w);
  }
  if (metered.windows.empty()) {
    error = "recording '" + rec.path + "' is shorter than one 0.8 s window; record 10 s or more";
    return false;
  }
  result = calibration{};
  result.windows = metered.windows.size();
  result.seconds = metered.seconds;
  result.quietest_db = result.loudest_db = metered.windows.front().voice_average;
  double sum = 0;
  for (const window_row& w : metered.windows) {
    sum += w.voice_average;
    result.quietest_db = std::min(result.quietest_db, w.voice_average);
    result.loudest_db = std::max(result.loudest_db, w.voice_average);
  }
  result.voice_db = sum / static_cast<double>(metered.windows.size());
  // The meter's floor: every window digital silence. An offset from it would
  // lift the silence to the board's level, not the room.
  if (result.loudest_db <= -96) {
    error = "recording '" + rec.path +
            "' is digital silence where the board's voice channel is read: there is nothing to calibrate on; "
            "check the recorder's input and record again";
    return false;
  }
  // The field holds the average cut toward zero to a whole dB: the level itself
  // lies up to 1 dB below, half a dB on the average.
  result.board_db = intercom_dbfs - 0.5;
  result.offset_db = result.board_db - result.voice_db;
  return true;
}
