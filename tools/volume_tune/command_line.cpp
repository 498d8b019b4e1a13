#include "command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "config.h"
#include "config_check.h"
#include "config_finding.h"
#include "plot.h"
#include "volume_tables.h"

namespace {

constexpr const char* tune_keys[] = {"enc_enable", "enc_value", "max_volume_out", "min_volume_out"};
// What a candidate may set: its bounds and enc_value. The mode does not change
// what a recording shows.
constexpr const char* candidate_keys[] = {"enc_value", "max_volume_out", "min_volume_out"};

bool parse_int(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

bool parse_double(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// "KEY=VALUE" into its two halves; false without a key or an '='.
bool split_setting(const std::string& text, std::pair<std::string, std::string>& setting) {
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  setting = {text.substr(0, eq), text.substr(eq + 1)};
  return true;
}

template <std::size_t n>
bool one_of(const std::string& key, const char* const (&keys)[n]) {
  return std::any_of(std::begin(keys), std::end(keys), [&](const char* k) { return key == k; });
}

}  // namespace

bool tune_parse_arguments(int argc, char** argv, tune_options& o, std::string& error) {
  enum : int {
    opt_config = 256,
    opt_set,
    opt_table,
    opt_start_level,
    opt_csv,
    opt_plot,
    opt_summary,
    opt_offset,
    opt_compare,
    opt_calibrate,
  };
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
      {"offset", required_argument, nullptr, opt_offset},
      {"compare", required_argument, nullptr, opt_compare},
      {"calibrate", required_argument, nullptr, opt_calibrate},
      {nullptr, 0, nullptr, 0},
  };
  // Options of the analysis, which a calibration does not take.
  std::string analysis_option;
  // getopt keeps its place in globals: start afresh on every call, and say
  // nothing itself (the caller prints the error with the usage).
  optind = 0;
  opterr = 0;
  for (;;) {
    const int previous = optind;
    int index = -1;
    const int c = getopt_long(argc, argv, ":hV", long_options, &index);
    if (c == -1) break;
    const std::string value = optarg != nullptr ? optarg : "";
    if (c >= opt_config && c != opt_calibrate && index >= 0 && analysis_option.empty()) {
      analysis_option = std::string("--") + long_options[index].name;
    }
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
        std::pair<std::string, std::string> setting;
        if (!split_setting(value, setting)) {
          error = "--set takes KEY=VALUE, not '" + value + "'";
          return false;
        }
        o.settings.push_back(setting);
        break;
      }
      case opt_table:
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
      case opt_offset:
        // Beyond 60 dB a recording and the board hear different rooms.
        if (!parse_double(value, o.offset_db) || std::abs(o.offset_db) > 60) {
          error = "--offset is a number of dB from -60 to 60, not '" + value + "'";
          return false;
        }
        break;
      case opt_compare: {
        tune_settings candidate;
        std::istringstream items(value);
        for (std::string item; std::getline(items, item, ',');) {
          std::pair<std::string, std::string> setting;
          if (!split_setting(item, setting)) {
            candidate.clear();
            break;
          }
          candidate.push_back(setting);
        }
        if (candidate.empty() || value.back() == ',') {
          error = "--compare takes KEY=VALUE[,KEY=VALUE]..., not '" + value + "'";
          return false;
        }
        if (o.compare.size() == max_candidates) {
          error = "--compare takes at most " + std::to_string(max_candidates) + " candidates in one run";
          return false;
        }
        o.compare.push_back(candidate);
        break;
      }
      case opt_calibrate:
        // -96 is the meter's floor: digital silence, not a room.
        if (!parse_double(value, o.intercom_dbfs) || o.intercom_dbfs <= -96 || o.intercom_dbfs > 0) {
          error = "--calibrate takes the board's \"intercom\" level, a number of dBFS above -96 and at most 0, not '" +
                  value + "'";
          return false;
        }
        o.calibrate = true;
        break;
      case ':':
        error = "option " + std::string(argv[optind - 1]) + " needs a value";
        return false;
      default: {
        // The word refused: a long option stands whole in argv, a short one is optopt.
        const std::string word = argv[std::min(std::max(optind - 1, previous), argc - 1)];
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
  if (o.help || o.version) return true;
  if (o.calibrate && !analysis_option.empty()) {
    error = "--calibrate takes the board's level and a recording only, not also " + analysis_option;
    return false;
  }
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

std::string tune_help() {
  return "usage: volume_tune [OPTION]... RECORDING\n"
         "       volume_tune --calibrate INTERCOM_DBFS RECORDING\n"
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
         "  --offset DB        add DB to the recording's level before metering, so that\n"
         "                     it reads as the board's microphone hears the room\n"
         "  --calibrate INTERCOM_DBFS\n"
         "                     print the --offset for recordings made like RECORDING: a\n"
         "                     short recording of a steady room, made where the board\n"
         "                     stands while its \"intercom\" level in the Redis hash\n"
         "                     \"noise_check\" read INTERCOM_DBFS\n"
         "  --compare KEY=VALUE[,KEY=VALUE]...\n"
         "                     also try a candidate setting of enc_value, max_volume_out\n"
         "                     and min_volume_out over the same decode; once per\n"
         "                     candidate, up to 6; a table compares them all\n"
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
         "The comparison of --compare has one line per setting: the share of the time at\n"
         "vol_min and at vol_max (%), the level changes per minute and the mean level.\n"
         "Lines beginning \"assumes:\" follow the figures: what the report cannot know.\n"
         "\n"
         "Exit status: 0 done, 1 an input cannot be read (or an output cannot be\n"
         "written), 2 a command line the tool does not take.\n";
}

namespace {

// Whether a file can be made or replaced at `path`; the reason when not.
bool writable_path(const std::string& option, const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status)) {
    error = option + " '" + path + "' is a folder; it needs a file name";
    return false;
  }
  if (fs::exists(status)) {
    if (access(path.c_str(), W_OK) != 0) {
      error = option + " '" + path + "' cannot be written: " + std::strerror(errno);
      return false;
    }
    return true;
  }
  const fs::path parent = fs::path(path).parent_path();
  const std::string folder = parent.empty() ? "." : parent.string();
  if (!fs::is_directory(fs::status(folder, ec))) {
    error = option + " '" + path + "': no folder '" + folder + "'";
    return false;
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    error = option + " '" + path + "': cannot write in folder '" + folder + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool tune_check_outputs(const tune_options& o, std::string& error) {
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

int tune_config(const tune_options& o, volume_config& config, std::vector<std::string>& warnings, std::string& error) {
  dictionary_ptr dict;
  config_report report;
  if (o.config_path.empty()) {
    dict.reset(dictionary_new(0));
  } else {
    if (const std::optional<std::string> reason = config_unreadable_reason(o.config_path)) {
      error = "cannot read configuration '" + o.config_path + "': " + *reason;
      return tune_unreadable;
    }
    dict = config_load_ini(o.config_path);
    if (!dict) {
      error = "cannot parse configuration '" + o.config_path + "'";
      return tune_unreadable;
    }
    volume_check_volctrl(dict.get(), o.config_path, report);
  }
  if (!dict) {
    error = "out of memory";
    return tune_unreadable;
  }
  const volume_config from_file = volume_check_keys_taken(dict.get());
  const auto file_bounds = volume_check_bounds(o.config_path, from_file);
  bool bounds_set = false;
  iniparser_set(dict.get(), "volume", nullptr);
  // Not a structured binding: clang before 16 cannot capture one in the lambda.
  for (const auto& setting : o.settings) {
    const std::string& key = setting.first;
    const std::string& value = setting.second;
    auto finding = volume_check_value("--set", key, value);
    if (!one_of(key, tune_keys)) {
      // wl_microphone_mode included: the daemon reads it, but nothing here uses it.
      if (!finding)
        finding =
            config_finding{"--set", "volume:" + key, value, "nothing: volume_tune does not use it", "", false, false};
      finding->accepted = "enc_enable, enc_value, max_volume_out or min_volume_out";
    }
    if (finding) {
      error = config_format_finding(*finding);
      return tune_usage;
    }
    bounds_set = bounds_set || key == "max_volume_out" || key == "min_volume_out";
    iniparser_set(dict.get(), ("volume:" + key).c_str(), value.c_str());
  }
  for (const config_finding& f : report.findings) {
    // Settings override the file's keys; the bounds are looked at below, as set.
    const bool overridden =
        std::any_of(o.settings.begin(), o.settings.end(), [&](const auto& s) { return f.key == "volume:" + s.first; });
    const bool bounds = file_bounds && f.key == file_bounds->key && f.taken == file_bounds->taken;
    if (!overridden && !bounds) warnings.push_back(config_format_finding(f));
  }
  config = volume_check_keys_taken(dict.get());
  if (auto bounds = volume_check_bounds(o.config_path.empty() ? "--set" : o.config_path, config)) {
    if (bounds_set) {
      bounds->file = "--set";
      error = config_format_finding(*bounds);
      return tune_usage;
    }
    warnings.push_back(config_format_finding(*bounds));
  }
  config.volume_level = o.start_level >= 0 ? o.start_level : config.vol_min;
  return tune_ok;
}

int tune_candidates(const tune_options& o, const volume_config& base, std::vector<tune_candidate>& candidates,
                    std::string& error) {
  candidates.clear();
  for (const tune_settings& settings : o.compare) {
    tune_candidate c;
    for (const auto& [key, value] : settings) c.settings += (c.settings.empty() ? "" : ",") + key + "=" + value;
    const std::string source = "--compare " + c.settings;
    // The loader's own reading of the values, on a dictionary of the candidate's keys.
    dictionary_ptr dict(dictionary_new(0));
    if (!dict) {
      error = "out of memory";
      return tune_unreadable;
    }
    iniparser_set(dict.get(), "volume", nullptr);
    for (const auto& [key, value] : settings) {
      auto finding = volume_check_value(source, key, value);
      if (!one_of(key, candidate_keys)) {
        // A key the daemon reads but a candidate does not set is named as such; an
        // unknown one keeps the check's guess at what was meant.
        if (!finding || one_of(key, volume_section_keys)) {
          finding =
              config_finding{source, "volume:" + key, value, "nothing: a candidate does not set it", "", false, false};
        }
        finding->accepted = "enc_value, max_volume_out or min_volume_out";
      }
      if (finding) {
        error = config_format_finding(*finding);
        return tune_usage;
      }
      iniparser_set(dict.get(), ("volume:" + key).c_str(), value.c_str());
    }
    const volume_config taken = volume_check_keys_taken(dict.get());
    c.config = base;
    auto has = [&](const char* key) {
      return std::any_of(settings.begin(), settings.end(), [&](const auto& s) { return s.first == key; });
    };
    if (has("enc_value")) c.config.enc_value = taken.enc_value;
    if (has("max_volume_out")) c.config.vol_max = taken.vol_max;
    if (has("min_volume_out")) c.config.vol_min = taken.vol_min;
    if (auto bounds = volume_check_bounds(source, c.config)) {
      error = config_format_finding(*bounds);
      return tune_usage;
    }
    c.config.volume_level = o.start_level >= 0 ? o.start_level : c.config.vol_min;
    candidates.push_back(c);
  }
  return tune_ok;
}

const volume_table_t* tune_table(const std::string& name) {
  if (name == "default") return &volume_table_default;
  if (name == "139") return &volume_table_gpio139;
  if (name == "143") return &volume_table_gpio143;
  return nullptr;
}

std::string tune_table_name(const volume_table_t& table) {
  for (const char* name : {"default", "139", "143"}) {
    if (tune_table(name) == &table) return name;
  }
  return "";
}
