/*
 * Replays a recording through the daemon's metering and regulation and shows what came of it, as a
 * text report, CSV rows or a gnuplot drawing. Arguments are parsed into tune_options, tune_config
 * turns those and the configuration file into a volume_config, and run_tune fills a tune_result,
 * which summarize, print_tune_report, write_tune_csv and plot_tune read afterwards. run_tune steps
 * the volume level in its own copy of the configuration, so the reporting functions expect the
 * configuration as it was given to run_tune, with volume_level still the start level. Failures
 * come back as a return value with one line in error.
 */
#include "tune.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "config.h"
#include "config_check.h"
#include "config_finding.h"
#include "file_handle.h"
#include "metering.h"
#include "process_util.h"
#include "regulation.h"
#include "volume_tables.h"

namespace {

// Seconds of audio between evaluations, as the daemon's regulation thread waits.
constexpr double evaluation_period = noise_history_period_ms / 1000.0;
// The keys --set accepts. tune_config refuses any other key, even one the daemon itself would read
// without complaint.
constexpr const char* tune_keys[] = {"enc_enable", "enc_value", "max_volume_out",
                                     "min_volume_out"};

// Decimal integers only, with value left untouched on failure. The empty text is refused up front
// because strtol would turn it into 0 with nothing left over.
bool parse_int(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Three ways to fail: errno reports a number outside long, a leftover character refuses text
  // such as "5x", and the INT32 limits catch what fits a 64-bit long but not an int.
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

// A folder under /tmp, removed with its contents when the owner goes.
struct scratch_dir {
  // Empty when the folder could not be made; the owner must test it before building file names
  // from it.
  std::filesystem::path path;
  scratch_dir() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and it
    // becomes the path only after success.
    std::string pattern = (std::filesystem::temp_directory_path() / "volume_tune.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~scratch_dir() {
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// A gnuplot string literal: single quotes, a quote inside doubled.
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q + "'";
}

// Seconds as a clock shows them: 7:05, 1:02:30 (0:07:05 with `hours`).
std::string clock_text(double seconds, bool hours = false) {
  // Rounded to whole seconds before it is split, so 59.6 gives 1:00 and not 0:60. With s = 3725
  // the parts are 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, shown as 1:02:05.
  const long s = std::lround(seconds);
  char text[32];
  if (s >= 3600 || hours) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

// The first executable match in PATH order, or "" when there is none. Without a PATH the two usual
// system folders are searched.
std::string find_in_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current folder, by the shell's convention.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

// Fills o option by option and stops at the first error, so after false o may hold part of the
// command line. When a single-valued option is repeated the last one wins, while --set collects
// its pairs in the order given.
bool parse_tune_arguments(int argc, char** argv, tune_options& o, std::string& error) {
  // Long options without a letter are numbered from 256, above any character code, so they cannot
  // be mistaken for 'h', 'V', ':' or '?' in the switch.
  enum : int { opt_config = 256, opt_set, opt_table, opt_start_level, opt_csv, opt_plot, opt_summary };
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"config", required_argument, nullptr, opt_config},
      {"set", required_argument, nullptr, opt_set},
      {"table", required_argument, nullptr, opt_table},
      {"start-level", required_argument, nullptr, opt_start_level},
      {"csv", required_argument, nullptr, opt_csv},
      {"plot", required_argument, nullptr, opt_plot},
      {"summary", no_argument, nullptr, opt_summary},
      {nullptr, 0, nullptr, 0},
  };
  // getopt keeps its place in globals: start afresh on every call, and say
  // nothing itself (the caller prints the error with the usage).
  optind = 0;
  // Silences getopt's own messages; the cases ':' and default below word the errors instead.
  opterr = 0;
  for (;;) {
    // Where getopt stood before this call. Inside a group of short options optind does not move
    // on, so the default case needs both positions to find the word.
    const int previous = optind;
    // The leading colon in the option string makes a missing value come back as ':' and not as
    // '?', which is what separates "needs a value" from an unknown option.
    const int c = getopt_long(argc, argv, ":hV", long_options, nullptr);
    if (c == -1) break;
    const std::string value = optarg != nullptr ? optarg : "";
    switch (c) {
      case 'h':
        o.help = true;
        break;
      case 'V':
        o.version = true;
        break;
      case opt_config:
        o.config_path = value;
        break;
      case opt_set: {
        // Splits at the first '=', so a value may contain more of them: "a=b=c" gives key "a" and
        // value "b=c". An empty value passes here and is judged by tune_config; an empty key is
        // refused.
        const auto eq = value.find('=');
        if (eq == std::string::npos || eq == 0) {
          error = "--set takes KEY=VALUE, not '" + value + "'";
          return false;
        }
        o.settings.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        break;
      }
      case opt_table:
        // The lookup serves as the check, so the names accepted here cannot drift from those
        // tune_table knows.
        if (tune_table(value) == nullptr) {
          error = "--table is default, 139 or 143, not '" + value + "'";
          return false;
        }
        o.table = value;
        break;
      case opt_start_level:
        if (!parse_int(value, o.start_level) || o.start_level < 0 || o.start_level > 30) {
          error = "--start-level is a level from 0 to 30, not '" + value + "'";
          return false;
        }
        break;
      case opt_csv:
        o.csv_path = value;
        break;
      case opt_plot:
        o.plot_path = value;
        break;
      case opt_summary:
        o.summary = true;
        break;
      case ':':
        error = "option " + std::string(argv[optind - 1]) + " needs a value";
        return false;
      default: {
        // The word refused: a long option stands whole in argv, a short one is optopt.
        const std::string word = argv[std::min(std::max(optind - 1, previous), argc - 1)];
        // getopt also reports a known option that was given an unwanted value as '?'. For
        // "--summary=x" the name is cut to "--summary", found in the table, and the message says
        // it takes no value; a name not in the table is called unknown.
        if (word.rfind("--", 0) == 0) {
          const std::string name = word.substr(0, word.find('='));
          const bool known = std::any_of(std::begin(long_options), std::end(long_options), [&](const option& l) {
            return l.name != nullptr && name == std::string("--") + l.name;
          });
          error = known ? "option " + name + " takes no value" : "unknown option " + name;
        } else {
          error = std::string("unknown option -") + static_cast<char>(optopt);
        }
        return false;
      }
    }
  }
  // Comes before the checks of the recording, so --help and --version work without one. An error
  // in an option ahead of them has already returned false.
  if (o.help || o.version) return true;
  if (optind >= argc) {
    error = "no recording given";
    return false;
  }
  if (argc - optind > 1) {
    error = "one recording only, not also '" + std::string(argv[optind + 1]) + "'";
    return false;
  }
  o.recording = argv[optind];
  if (o.recording.empty()) {
    error = "the recording's name is empty";
    return false;
  }
  return true;
}

// The level range, table names and --set keys are written out here by hand; a change to
// parse_tune_arguments, tune_table or tune_keys needs the same change in this text.
std::string tune_help() {
  return "usage: volume_tune [OPTION]... RECORDING\n"
         "Shows what volume_daemon would do with a recording of a room: the noise it\n"
         "meters, and the volume level it sets every 3 s of audio.\n"
         "\n"
         "RECORDING is any file libsndfile reads (WAV, FLAC, ...) of 1, 2 or 4 channels at\n"
         "any rate; - reads it from standard input. Use -- before a name that starts with -.\n"
         "\n"
         "  --config FILE      volctrl.conf to use (default: the daemon's defaults); its\n"
         "                     suspect values are shown as volume_daemon --check shows\n"
         "                     them, then used as the daemon uses them\n"
         "  --set KEY=VALUE    override one key of the \"volume\" section: enc_enable,\n"
         "                     enc_value, max_volume_out or min_volume_out; a value the\n"
         "                     daemon would take otherwise than written is refused\n"
         "  --table NAME       volume table: default, 139 or 143 (the GPIO line that\n"
         "                     reads 0 on the device)\n"
         "  --start-level N    volume level before the first evaluation, 0 to 30\n"
         "                     (default: min_volume_out, as at start-up)\n"
         "  --csv FILE         every window and evaluation as CSV; - for standard output\n"
         "                     (the report then goes to standard error)\n"
         "  --plot FILE        draw the run with gnuplot; the format follows the\n"
         "                     extension: .png, .svg or .pdf\n"
         "  --summary          the figures only, without the table of evaluations\n"
         "  -h, --help         this text\n"
         "  -V, --version      the version\n"
         "\n"
         "The report has one line per evaluation:\n"
         "  time_s    seconds of audio at the evaluation\n"
         "  trend_db  the noise level the daemon condenses from the last 10 windows, dBFS\n"
         "  gain      the noise gain: the daemon's index of that noise level, 60 (quiet,\n"
         "            -73.7 dBFS) to 90 (loud, -44.5 dBFS and above), 58 below the range\n"
         "  target    the volume level the gain asks for (its mixer value's level in the\n"
         "            volume table) plus enc_value; the level moves toward it\n"
         "  level     the volume level after the step, between min_volume_out and\n"
         "            max_volume_out; mixer is its raw value, \"set\" when the mixer is set\n"
         "\n"
         "Exit status: 0 done, 1 an input cannot be read (or an output cannot be\n"
         "written), 2 a command line the tool does not take.\n";
}

namespace {

// Whether a file can be made or replaced at `path`; the reason when not.
bool writable_path(const std::string& option, const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  // With an error code the filesystem calls do not throw; a status that cannot be read counts as
  // not existing and falls through to the check of the folder.
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status)) {
    error = option + " '" + path + "' is a folder; it needs a file name";
    return false;
  }
  if (fs::exists(status)) {
    // For a file that exists its own write permission decides, since it is overwritten in place
    // and the folder is not changed.
    if (access(path.c_str(), W_OK) != 0) {
      error = option + " '" + path + "' cannot be written: " + std::strerror(errno);
      return false;
    }
    return true;
  }
  const fs::path parent = fs::path(path).parent_path();
  // A bare name such as "out.csv" has an empty parent, which stands for the current folder.
  const std::string folder = parent.empty() ? "." : parent.string();
  if (!fs::is_directory(fs::status(folder, ec))) {
    error = option + " '" + path + "': no folder '" + folder + "'";
    return false;
  }
  // Making a new file takes both write and search permission on the folder.
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    error = option + " '" + path + "': cannot write in folder '" + folder + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// Tests the output paths without creating or changing anything, so a mistake can show before a
// long run is spent. "-" is standard output for the CSV and needs no test; for the plot it has no
// such meaning and fails on its missing extension.
bool check_tune_outputs(const tune_options& o, std::string& error) {
  if (!o.csv_path.empty() && o.csv_path != "-" && !writable_path("--csv", o.csv_path, error)) return false;
  if (!o.plot_path.empty()) {
    if (plot_terminal_for(o.plot_path) == nullptr) {
      error = "--plot draws .png, .svg or .pdf files, not '" + o.plot_path + "'";
      return false;
    }
    if (!writable_path("--plot", o.plot_path, error)) return false;
  }
  return true;
}

// Returns tune_ok, tune_unreadable for a file that cannot be used, or tune_usage for a refused
// --set. Suspect values in the file become warnings, while suspect values from --set are errors.
// The settings go into the same dictionary as the file's keys, so both are read by
// volume_keys_taken in one way.
int tune_config(const tune_options& o, volume_config& config, std::vector<std::string>& warnings,
                std::string& error) {
  dictionary_ptr dict;
  config_report report;
  if (o.config_path.empty()) {
    // Without a file the dictionary starts empty, and volume_keys_taken then supplies its values
    // for absent keys.
    dict.reset(dictionary_new(0));
  } else {
    if (const std::string reason = unreadable_reason(o.config_path); !reason.empty()) {
      error = "cannot read configuration '" + o.config_path + "': " + reason;
      return tune_unreadable;
    }
    dict = load_ini(o.config_path);
    if (!dict) {
      error = "cannot parse configuration '" + o.config_path + "'";
      return tune_unreadable;
    }
    check_volctrl(dict.get(), o.config_path, report);
  }
  // Reached with no dictionary only when dictionary_new failed, as load_ini's failure has returned
  // above.
  if (!dict) {
    error = "out of memory";
    return tune_unreadable;
  }
  // The file's bounds are judged before any --set touches the dictionary. This is needed to
  // recognise the file's own bounds finding in the report further down, once the settings may have
  // changed the pair.
  const volume_config from_file = volume_keys_taken(dict.get());
  const auto file_bounds = check_volume_bounds(o.config_path, from_file);
  bool bounds_set = false;
  // An entry without a value is how iniparser holds a section; it is made first so the keys set
  // below have their section in an empty dictionary too.
  iniparser_set(dict.get(), "volume", nullptr);
  // Not a structured binding: clang before 16 cannot capture one in the lambda.
  for (const auto& setting : o.settings) {
    const std::string& key = setting.first;
    const std::string& value = setting.second;
    const bool known = std::any_of(std::begin(tune_keys), std::end(tune_keys),
                                   [&](const char* k) { return key == k; });
    // A key outside tune_keys always ends in an error: when the check itself finds nothing wrong
    // with it, a finding is made up for it. A known key is refused only when the check has
    // something to say about its value.
    auto finding = check_volume_value("--set", key, value);
    if (!known) {
      // wl_microphone_mode included: the daemon reads it, but nothing here uses it.
      if (!finding) finding = config_finding{"--set", "volume:" + key, value, "nothing: volume_tune does not use it", "", false, false};
      finding->accepted = "enc_enable, enc_value, max_volume_out or min_volume_out";
    }
    if (finding) {
      error = format_finding(*finding);
      return tune_usage;
    }
    // Remembers that the command line gave at least one bound, which decides below between an
    // error and a warning.
    bounds_set = bounds_set || key == "max_volume_out" || key == "min_volume_out";
    // Settings are applied in order, so a key given twice keeps the later value.
    iniparser_set(dict.get(), ("volume:" + key).c_str(), value.c_str());
  }
  for (const config_finding& f : report.findings) {
    // Settings override the file's keys; the bounds are looked at below, as set.
    const bool overridden = std::any_of(o.settings.begin(), o.settings.end(),
                                        [&](const auto& s) { return f.key == "volume:" + s.first; });
    // Matched by key and by the value taken, so that only the finding about the pair of bounds is
    // held back. Another finding on the same key is still passed on.
    const bool bounds = file_bounds && f.key == file_bounds->key && f.taken == file_bounds->taken;
    if (!overridden && !bounds) warnings.push_back(format_finding(f));
  }
  // Read again, now with the settings over the file's keys; this is the configuration the run
  // uses.
  config = volume_keys_taken(dict.get());
  // The bounds are judged as the pair that results. If --set gave either of them the command line
  // is refused, even when the other came from the file; if both came from the file or the defaults
  // it is a warning and the run goes on.
  if (auto bounds = check_volume_bounds(o.config_path.empty() ? "--set" : o.config_path, config)) {
    if (bounds_set) {
      bounds->file = "--set";
      error = format_finding(*bounds);
      return tune_usage;
    }
    warnings.push_back(format_finding(*bounds));
  }
  // A negative start_level means none was asked for, as the parser accepts only 0 to 30. The level
  // then starts at the lower bound, taken after the settings, so --set min_volume_out moves it as
  // well.
  config.volume_level = o.start_level >= 0 ? o.start_level : config.vol_min;
  return tune_ok;
}

// Returns the address of the shared table and not a copy. run_tune compares addresses to find the
// table's name, so callers must pass on this same object.
const volume_table_t* tune_table(const std::string& name) {
  if (name == "default") return &volume_table_default;
  if (name == "139") return &volume_table_gpio139;
  if (name == "143") return &volume_table_gpio143;
  return nullptr;
}

namespace {

// A whole multiple of capture_frames, so that run_tune can cut a chunk into blocks from its start
// and meet a short block only at the end of the recording.
constexpr long chunk_frames = 64 * capture_frames;  // decoded at once

// Whole chunks, so blocks never straddle two reads; only the last one is short.
long read_chunk(recording& rec, int16_t* chunk) {
  long got = 0;
  // A read may give fewer frames than asked, so it is repeated until the chunk is full. Zero or a
  // negative count ends it, and a chunk of 0 frames is what tells the pipeline that the recording
  // is over.
  for (long n; got < chunk_frames &&
               (n = recording_read(rec, chunk + got * capture_channels, chunk_frames - got)) > 0;) {
    got += n;
  }
  return got;
}

// Decoding runs on a thread of its own, a chunk ahead of the metering: on two
// cores the run costs little more than decoding alone. Two slots take turns.
class chunk_pipeline {
 public:
  // The thread starts here and reads rec until the pipeline is destroyed. The recording must
  // outlive the pipeline, and nobody else may use it meanwhile; run_tune asks for its length
  // before and for its warnings after.
  explicit chunk_pipeline(recording& rec) : decoder_([this, &rec] { decode(rec); }) {}
  ~chunk_pipeline() {
    {
      // Set under the lock so the decoder cannot miss it between testing its condition and going
      // to sleep. The wake-up frees a decoder waiting for a slot; a read already under way is
      // finished before the join.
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
    // Sleeps while the metering is ahead of the decoder. After a count of 0 the decoder has ended
    // and fills no more slots, so a caller must stop there: release() followed by another next()
    // would wait forever.
    changed_.wait(held, [&] { return slots_[reading_].full; });
    // The pointer can be used without the lock because the decoder does not write to a slot that
    // is marked full.
    return {slots_[reading_].frames.data(), slots_[reading_].count};
  }
  void release() {
    {
      // Hands the slot back and moves to the other one in a single step. The chunk's pointer must
      // not be read afterwards, as the decoder may already be overwriting it.
      std::lock_guard<std::mutex> held(lock_);
      slots_[reading_].full = false;
      reading_ ^= 1;
    }
    changed_.notify_all();
  }

 private:
  struct slot {
    // Allocated once at full size and not resized, so the address next() hands out stays valid and
    // decoding allocates no further chunk buffers.
    std::vector<int16_t> frames = std::vector<int16_t>(chunk_frames * capture_channels);
    long count = 0;
    bool full = false;
  };

  void decode(recording& rec) {
    // Starts at slot 0, as reading_ does, and alternates like it, which keeps the chunks in the
    // recording's order without a queue.
    for (int writing = 0;; writing ^= 1) {
      slot& s = slots_[writing];
      {
        std::unique_lock<std::mutex> held(lock_);
        // Waits until the reader has released this slot, or until the pipeline is being destroyed.
        changed_.wait(held, [&] { return !s.full || abandoned_; });
        if (abandoned_) return;
      }
      // Decoded without the lock held, so the metering can work on the other slot and release it
      // at the same time. The slot is not full, so the reader does not look at its frames.
      const long count = read_chunk(rec, s.frames.data());
      {
        std::lock_guard<std::mutex> held(lock_);
        s.count = count;
        s.full = true;
      }
      changed_.notify_all();
      // The empty chunk is published before the thread ends; without it next() would wait for a
      // slot that never fills.
      if (count == 0) return;
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  slot slots_[2];
  // The slot the reader is at. It must start at the slot decode() fills first.
  int reading_ = 0;
  bool abandoned_ = false;
  std::jthread decoder_;  // last: started once the slots exist, joined before they go
};

}  // namespace

// Warnings go to standard error in any case. The progress function is set only when standard error
// is a terminal, so a log file gets no control sequences; callers must therefore test it before
// calling.
tune_reporter stderr_reporter() {
  tune_reporter report;
  report.warning = [](const std::string& text) { std::fprintf(stderr, "volume_tune: warning: %s\n", text.c_str()); };
  if (isatty(STDERR_FILENO) == 0) return report;
  struct progress_line {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point shown{};
    bool showing = false;
  };
  // Shared, since a std::function may be copied and the copies must agree on whether a line is on
  // the screen.
  auto line = std::make_shared<progress_line>();
  report.progress = [line](double done, double total, bool finished) {
    const auto now = std::chrono::steady_clock::now();
    if (finished) {
      // Returns to the line's start and erases it, so what is printed next does not run into the
      // progress text. Nothing is written when no progress was shown.
      if (line->showing) std::fputs("\r\033[K", stderr);
      line->showing = false;
      return;
    }
    // Runs done within a second show nothing, and after that the line is redrawn at most five
    // times a second however often chunks arrive.
    if (now - line->started < std::chrono::seconds(1) || now - line->shown < std::chrono::milliseconds(200)) return;
    line->shown = now;
    line->showing = true;
    if (total > 0) {
      // The position takes the hours form when the total has hours, so the two read alike: 425 s
      // of 3750 s gives "0:07:05 of 1:02:30 analysed (11%)". The ratio is capped at 1 in case more
      // audio arrives than the total promised.
      std::fprintf(stderr, "\rvolume_tune: %s of %s analysed (%d%%)\033[K", clock_text(done, total >= 3600).c_str(),
                   clock_text(total).c_str(), static_cast<int>(100 * std::min(done / total, 1.0)));
    } else {
      std::fprintf(stderr, "\rvolume_tune: %s analysed\033[K", clock_text(done).c_str());
    }
  };
  return report;
}

// Cuts the decoded chunks into capture blocks, meters them into windows, and evaluates the
// regulation each time the audio clock passes a multiple of evaluation_period. Time is counted in
// frames, so the result does not depend on how fast the machine is. Rows are appended to result,
// which should come in empty. The config is a copy that carries the level from one evaluation to
// the next.
bool run_tune(recording& rec, const volume_table_t& table, volume_config config,
              tune_result& result, std::string& error, const tune_reporter& reporter) {
  preprocessor library;
  if (!library.create()) {
    error = "the preprocessing library refused its parameters";
    return false;
  }
  result.recording = rec.path;
  for (const char* name : {"default", "139", "143"}) {
    // Found by address; a table that is not one of the three shared objects leaves the name empty.
    if (tune_table(name) == &table) result.table_name = name;
  }
  auto buffers = std::make_unique<block_buffers>();
  metering_window window;
  noise_history_ring history;
  int status = 0;
  long long frames = 0;
  double next_evaluation = evaluation_period;
  const double total_seconds = static_cast<double>(recording_output_frames(rec)) / capture_rate;

  {
    chunk_pipeline chunks(rec);
    // The order in the step matters: the finished chunk is released before the next is asked for,
    // and chunk is reassigned at once because the old pointer is no longer valid. The end chunk
    // leaves the loop without being released.
    for (auto [chunk, got] = chunks.next(); got > 0; chunks.release(), std::tie(chunk, got) = chunks.next()) {
      for (long at = 0; at < got; at += capture_frames) {
        // Less than a whole block only at the very end of the recording.
        const long n = std::min<long>(capture_frames, got - at);
        const int16_t* block = chunk + at * capture_channels;
        if (n < capture_frames) {
          // A short last block: the frames after it hold the block before, as after
          // a short read of the device (the capture buffer holds the block before
          // when it ended the previous chunk).
          if (at >= capture_frames) {
            std::copy_n(block - capture_frames * capture_channels, capture_frames * capture_channels,
                        buffers->capture);
          }
          // Only the first n frames are replaced. With n = 100 the buffer holds frames 0 to 99 of
          // the new block and, from 100 on, those of the block before.
          std::copy_n(block, n * capture_channels, buffers->capture);
          block = buffers->capture;
        }
        frames += n;
        // Computed from the running frame count and not by adding up block lengths, so no rounding
        // error builds up over a long recording.
        const double now = static_cast<double>(frames) / capture_rate;
        const block_levels levels =
            measure_block(library.handle.get(), block, static_cast<int>(n), *buffers, &status);
        // True when this block completes a window. A window left incomplete at the end of the
        // recording gives no row.
        if (meter_block(window, levels)) {
          const window_report report = take_window_report(window);
          // Pushed before the evaluations below, so one that falls due in the same block already
          // sees this window.
          history.push(report.history_value);
          result.windows.push_back({now, report.noise_db, report.noise_gain, report.voice_db});
        }
        // An evaluation runs after the first block that ends at or past its time, but its row
        // carries the due time. With 50 blocks to a 0.8 s window a block is 16 ms, so the
        // evaluation due at 3 s runs at 3.008 s and sees the windows that ended at 0.8, 1.6 and
        // 2.4 s.
        for (; now >= next_evaluation; next_evaluation += evaluation_period) {
          bool mixer_set = false;
          // The callback takes the place of running the mixer tool and only notes that it was
          // asked for.
          const regulation_result r = regulation_evaluate(
              history.snapshot(), table, config, [&](int32_t) { mixer_set = true; });
          // The next evaluation steps from this level; without this line each one would start
          // again from the start level.
          config.volume_level = r.level;
          result.evaluations.push_back(
              {next_evaluation, r.trend, r.noise_gain, r.target, r.level,
               table[static_cast<std::size_t>(clamp_volume_level(r.level))], mixer_set});
        }
      }
      // The chunk is gone after release(), so its last block is kept here in case the next chunk
      // begins with a short one. A chunk that itself ends in a short block is the last, and
      // nothing after it needs the copy.
      if (got >= capture_frames && got % capture_frames == 0) {
        std::copy_n(chunk + (got - capture_frames) * capture_channels,
                    capture_frames * capture_channels, buffers->capture);
      }
      if (reporter.progress) reporter.progress(static_cast<double>(frames) / capture_rate, total_seconds, false);
    }
  }  // the decoding thread has ended: what it read about the recording is complete
  result.seconds = static_cast<double>(frames) / capture_rate;
  if (reporter.progress) reporter.progress(result.seconds, total_seconds, true);
  if (reporter.warning) {
    // NaN stands for a recording without a whole window. It is tested for explicitly because a
    // comparison with NaN is false and no level would ever replace it.
    double quietest = std::numeric_limits<double>::quiet_NaN();
    for (const window_row& w : result.windows) {
      if (std::isnan(quietest) || w.noise_db < quietest) quietest = w.noise_db;
    }
    for (const std::string& w : recording_warnings(rec, quietest)) reporter.warning(w);
  }
  return true;
}

// Expects the start level in config.volume_level, so a first evaluation that moves away from it
// counts as a change. Start 10, then levels 12, 12 and 14 at 3, 6 and 9 s in 12 s of audio, make 2
// changes, or 2 / (12 / 60) = 10 per minute; with vol_max 14 the time at the maximum is 12 - 9 = 3
// s.
tune_summary summarize(const tune_result& result, const volume_config& config) {
  tune_summary s;
  const auto& e = result.evaluations;
  // Without evaluations the summary keeps its initial values; print_tune_report returns before it
  // gets here in that case.
  if (e.empty()) return s;
  s.lowest_level = s.highest_level = e.front().level;
  // Clamped like a level, so that a vol_max outside the level range is compared as the level it
  // amounts to.
  const int32_t top = static_cast<int32_t>(clamp_volume_level(config.vol_max));
  int changes = 0;
  int32_t previous = config.volume_level;
  for (std::size_t i = 0; i < e.size(); ++i) {
    s.lowest_level = std::min(s.lowest_level, e[i].level);
    s.highest_level = std::max(s.highest_level, e[i].level);
    // A level holds until the next evaluation, and the last one until the end of the audio. The
    // time before the first evaluation is not counted.
    const double until = i + 1 < e.size() ? e[i + 1].time : result.seconds;
    if (e[i].level == top) s.seconds_at_max += until - e[i].time;
    if (e[i].level != previous) ++changes;
    previous = e[i].level;
  }
  if (result.seconds > 0) s.changes_per_minute = changes / (result.seconds / 60.0);
  return s;
}

// Writes to the stream given, so the report can go to standard error while the CSV takes standard
// output. With summary_only the table is left out but the figures stay.
void print_tune_report(const tune_result& result, const volume_config& config, std::FILE* out,
                       bool summary_only) {
  if (!summary_only) {
    std::fprintf(out, "%8s %9s %5s %7s %6s %6s\n", "time_s", "trend_db", "gain", "target", "level", "mixer");
    for (const evaluation_row& e : result.evaluations) {
      std::fprintf(out, "%8.1f %9.2f %5d %7d %6d %6d%s\n", e.time, e.trend, e.noise_gain, e.target, e.level,
                   e.mixer_value, e.mixer_set ? " set" : "");
    }
  }
  if (result.evaluations.empty()) {
    std::fprintf(out, "no evaluation: the recording is shorter than %.0f s\n", evaluation_period);
    return;
  }
  const tune_summary s = summarize(result, config);
  std::fprintf(out, "%.1f s of audio, %zu windows, %zu evaluations\n", result.seconds, result.windows.size(),
               result.evaluations.size());
  std::fprintf(out, "levels reached: lowest %d, highest %d (vol_min %d, vol_max %d)\n", s.lowest_level,
               s.highest_level, config.vol_min, config.vol_max);
  std::fprintf(out, "at vol_max: %.1f s\n", s.seconds_at_max);
  std::fprintf(out, "level changes per minute: %.2f\n", s.changes_per_minute);
}

bool write_tune_csv(const tune_result& result, const std::string& path, std::string& error) {
  const bool to_stdout = path == "-";
  const std::string name = to_stdout ? "standard output" : "'" + path + "'";
  // Owns the file only when one was opened here; for standard output it stays empty, so that
  // stream is not closed behind the caller's back.
  file_ptr owned(to_stdout ? nullptr : std::fopen(path.c_str(), "w"));
  std::FILE* f = to_stdout ? stdout : owned.get();
  if (f == nullptr) {
    error = "cannot write " + name + ": " + std::strerror(errno);
    return false;
  }
  // Both kinds of row share these ten columns and leave empty what does not apply to them. All
  // windows come first and then all evaluations, so a reader who wants one timeline must sort by
  // time_s.
  std::fprintf(f, "kind,time_s,noise_db,noise_gain,voice_db,trend_db,target,level,mixer,mixer_set\n");
  for (const window_row& w : result.windows) {
    std::fprintf(f, "window,%.3f,%.2f,%d,%d,,,,,\n", w.time, w.noise_db, w.noise_gain, w.voice_db);
  }
  for (const evaluation_row& e : result.evaluations) {
    std::fprintf(f, "evaluation,%.3f,,%d,,%.2f,%d,%d,%d,%d\n", e.time, e.noise_gain, e.trend, e.target, e.level,
                 e.mixer_value, e.mixer_set ? 1 : 0);
  }
  // Output is buffered, so a full disk may show only when it is flushed. ferror also catches a
  // write that failed earlier.
  if (std::fflush(f) != 0 || std::ferror(f)) {
    error = "cannot write " + name + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The gnuplot terminal for the extension, or nullptr for any other, which check_tune_outputs and
// plot_tune use as their test. A file named just ".png" has no extension in std::filesystem's
// sense and is refused.
const char* plot_terminal_for(const std::string& path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  auto is = [&](const char* want) {
    // Compares lengths too, so ".pngx" does not match, and ignores case, so ".PNG" does. The cast
    // is needed because tolower is undefined for negative char values.
    return std::equal(ext.begin(), ext.end(), want, want + std::strlen(want),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  };
  if (is(".png")) return "pngcairo";
  if (is(".svg")) return "svg";
  if (is(".pdf")) return "pdfcairo";
  return nullptr;
}

namespace {

// What gnuplot said, as one line without its script's name: the message of its
// first "line N:" complaint, else its last line.
std::string gnuplot_complaint(const std::string& errors) {
  std::ifstream in(errors);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" line ");
    const auto colon = line.find(": ", at == std::string::npos ? 0 : at);
    if (at != std::string::npos && colon != std::string::npos && line.rfind('"', 0) == 0) {
      return line.substr(colon + 2);
    }
    // Lines of nothing but blanks and carets only point at a column, so they do not replace the
    // last line with words in it.
    if (line.find_first_not_of(" \t^") != std::string::npos) last = line;
  }
  const auto text = last.find_first_not_of(" \t");
  return text == std::string::npos ? "" : last.substr(text);
}


}  // namespace

// Writes the data and a gnuplot script into a scratch folder, runs gnuplot on them and reports its
// complaint on failure. config must be the one given to run_tune: its volume_level is drawn as the
// level from time 0 to the first evaluation.
bool plot_tune(const tune_result& result, const volume_config& config, const std::string& path,
               std::string& error) {
  const char* terminal = plot_terminal_for(path);
  if (terminal == nullptr) {
    error = "cannot plot to '" + path + "': the name must end in .png, .svg or .pdf";
    return false;
  }
  const std::string gnuplot = find_in_path("gnuplot");
  if (gnuplot.empty()) {
    error = "gnuplot is not installed (Debian package gnuplot-nox)";
    return false;
  }
  // Found out here, in our words, rather than from gnuplot.
  const bool existed = std::filesystem::exists(path);
  {
    // Append mode tests that the file can be written without emptying one that is there. It
    // creates a missing file, which is why existed is read before it.
    file_ptr probe(std::fopen(path.c_str(), "a"));
    if (!probe) {
      error = "cannot write the plot '" + path + "': " + std::strerror(errno);
      return false;
    }
  }
  auto fail = [&](const std::string& why) {
    error = why;
    // Removes the file the probe made, so a failed plot does not leave an empty one behind; a file
    // that was there before is not deleted.
    if (!existed) std::remove(path.c_str());
    return false;
  };
  // Must live until gnuplot has ended and its complaint has been read, since its destructor
  // deletes the data, the script and the error file.
  scratch_dir dir;
  if (dir.path.empty()) return fail(std::string("cannot make a temporary folder: ") + std::strerror(errno));
  const auto windows = dir.path / "windows.dat";
  const auto evaluations = dir.path / "evaluations.dat";
  const auto levels = dir.path / "levels.dat";
  const auto script = dir.path / "plot.gp";
  const auto errors = dir.path / "gnuplot.err";

  // Past ten minutes the time axis counts minutes.
  const bool minutes = result.seconds > 600;
  // Divides the times in all three data files and the end of the axis alike; one left out would be
  // drawn 60 times too far right.
  const double unit = minutes ? 60.0 : 1.0;
  int changes = 0;
  {
    // Closed at the end of this block, which puts the data on disk before gnuplot reads it.
    std::ofstream w(windows), e(evaluations), l(levels);
    for (const window_row& r : result.windows) w << r.time / unit << ' ' << r.noise_db << '\n';
    // time trend level target mixer mixer_set mixer_changed
    int32_t sent = -1;
    for (const evaluation_row& r : result.evaluations) {
      // Compared with the last value sent, before that is updated. Three evaluations that set 100,
      // 100 and 110 give changed 1, 0 and 1: the first and third are drawn as changes, the second
      // as sent again.
      const bool changed = r.mixer_set && r.mixer_value != sent;
      if (r.mixer_set) sent = r.mixer_value;
      e << r.time / unit << ' ' << r.trend << ' ' << r.level << ' ' << r.target << ' ' << r.mixer_value << ' '
        << (r.mixer_set ? 1 : 0) << ' ' << (changed ? 1 : 0) << '\n';
      changes += changed ? 1 : 0;
    }
    // The volume as a step line from the start level through every evaluation to the end.
    l << 0 << ' ' << config.volume_level << '\n';
    for (const evaluation_row& r : result.evaluations) l << r.time / unit << ' ' << r.level << '\n';
    l << result.seconds / unit << ' '
      << (result.evaluations.empty() ? config.volume_level : result.evaluations.back().level) << '\n';
  }

  // The mixer values themselves while they stay readable.
  const bool labelled = changes > 0 && changes <= 24;
  const std::string name = std::filesystem::path(result.recording).filename().string();
  std::ostringstream title;
  title << "volume_tune: " << (name.empty() ? "recording" : name) << " (" << clock_text(result.seconds) << ")\\n"
        << "enc_enable " << enc_enable_name(config.enc_enable) << ", enc_value " << config.enc_value
        << ", vol_min " << config.vol_min << ", vol_max " << config.vol_max << ", volume table "
        << (result.table_name.empty() ? "default" : result.table_name) << ", start level " << config.volume_level;
  // The pdfcairo terminal takes its size in inches here, the others in their own units, in nearly
  // the same proportions.
  const std::string size = std::string(terminal) == "pdfcairo" ? "11in,7.5in" : "1100,750";
  // Keeps the axis from having no width when no audio was metered, as gnuplot rejects an empty
  // range.
  const double end = std::max(result.seconds / unit, 1e-3);
  const std::string gain_law_colour = "'#fdd49e'";
  {
    std::ofstream s(script);
    // noenhanced keeps underscores in names such as enc_value from becoming subscripts. The fixed
    // screen margins give both panels the same left and right edges, so a moment in the noise
    // panel stands right above the same moment in the volume panel. Columns $1 to $7 follow the
    // order in which evaluations.dat was written above.
    s << "set terminal " << terminal << " noenhanced size " << size << " font 'sans,10'"
      << (std::string(terminal) == "svg" ? " background '#ffffff'" : "") << "\n"
      << "set output " << quoted(path) << "\n"
      << "set multiplot title " << '"' << title.str() << '"' << " font 'sans,12'\n"
      << "set lmargin at screen 0.07\nset rmargin at screen 0.72\n"
      << "set xrange [0:" << end << "]\nset grid\n"
      << "set key at screen 0.735, screen 0.88 left top Left reverse samplen 2 spacing 1.1\n"
      // Above: the room.
      << "set tmargin at screen 0.88\nset bmargin at screen 0.51\n"
      << "set format x ''\nunset xlabel\n"
      << "set ylabel 'room noise (dBFS)'\nset yrange [-100:0]\nset ytics 10\n"
      << "set object 1 rect from graph 0, first -73.7 to graph 1, first -44.5 fc rgb " << gain_law_colour
      << " fs solid 0.45 noborder behind\n"
      << "set label 1 'within it the gain runs from 60 to 90;' at screen 0.737, screen 0.76 tc rgb '#555555'\n"
      << "set label 2 'louder windows give 90, quieter ones' at screen 0.737, screen 0.735 tc rgb '#555555'\n"
      << "set label 3 'count as no value in the history' at screen 0.737, screen 0.71 tc rgb '#555555'\n"
      << "plot " << quoted(windows.string()) << " using 1:2 with steps lc rgb '#1f77b4' title 'noise level, each 0.8 s window', \\\n"
      << "     " << quoted(evaluations.string()) << " using 1:2 with steps lw 2 lc rgb '#08306b' title 'noise trend, each evaluation (3 s)', \\\n"
      << "     NaN with boxes fs solid 0.45 noborder fc rgb " << gain_law_colour
      << " title 'the gain law: -73.7 to -44.5 dBFS'\n"
      << "unset object 1\nunset label\n"
      // Below: the volume.
      << "set tmargin at screen 0.49\nset bmargin at screen 0.08\n"
      << "set key at screen 0.735, screen 0.49\n"
      << "set format x '%g'\nset xlabel 'time (" << (minutes ? "min" : "s") << ")'\n"
      << "set ylabel 'volume level (0-30)'\nset yrange [0:31]\nset ytics 5\n"
      << "set arrow 1 from graph 0, first " << config.vol_max << " to graph 1, first " << config.vol_max
      << " nohead dt 2 lw 1.5 lc rgb '#d62728'\n"
      << "set arrow 2 from graph 0, first " << config.vol_min << " to graph 1, first " << config.vol_min
      << " nohead dt 2 lw 1.5 lc rgb '#1f77b4'\n"
      << "set label 1 'vol_max " << config.vol_max << "' at graph 0.995, first " << config.vol_max
      << " right offset 0,0.7 tc rgb '#d62728'\n"
      << "set label 2 'vol_min " << config.vol_min << "' at graph 0.995, first " << config.vol_min
      << " right offset 0,-0.8 tc rgb '#1f77b4'\n"
      << "plot " << quoted(levels.string()) << " using 1:2 with steps lw 2.5 lc rgb '#2ca02c' title 'volume level', \\\n"
      << "     " << quoted(evaluations.string()) << " using 1:4 with steps dt 3 lc rgb '#7f7f7f' title 'target level (the trend as a level)', \\\n"
      << "     " << quoted(evaluations.string()) << " using 1:($7 > 0 ? $3 : NaN) with points pt 9 ps 1.3 lc rgb '#d62728' title '" << (labelled ? "mixer changed, with its value" : "mixer changed") << "', \\\n"
      << "     " << quoted(evaluations.string()) << " using 1:($6 > 0 && $7 == 0 ? $3 : NaN) with points pt 1 ps 0.8 lc rgb '#d62728' title 'mixer sent again (rise capped)'";
    // The plot command above ends without a newline so that this can add one more curve to it:
    // column 5, the mixer value, written beside the points where it changed.
    if (labelled) {
      s << ", \\\n     " << quoted(evaluations.string())
        << " using 1:($7 > 0 ? $3 : NaN):(sprintf('%d', $5)) with labels left offset 0.7,0.2 font 'sans,8' tc rgb '#d62728' notitle";
    }
    // The newline ends the plot command, and unset multiplot finishes the page.
    s << "\nunset multiplot\n";
  }
  // gnuplot's messages go to the errors file, from which the complaint is taken below. A negative
  // status means the program did not start.
  const int status = run_program({gnuplot, script.string()}, errors.string());
  if (status != 0) {
    std::string said = gnuplot_complaint(errors.string());
    const std::string folder = dir.path.string();
    // Takes the scratch folder and the slash after it out of the message, so it names
    // "windows.dat" and not a path that is gone by the time it is read.
    for (auto at = said.find(folder); at != std::string::npos; at = said.find(folder)) said.erase(at, folder.size() + 1);
    return fail("gnuplot could not draw the plot '" + path + "'" +
                (status < 0 ? ": it did not start" : said.empty() ? " (status " + std::to_string(status) + ")" : ": " + said));
  }
  return true;
}
