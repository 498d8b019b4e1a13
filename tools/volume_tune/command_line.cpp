/*
 * Turns the command line into a tune_options and then into the configurations a run works with.
 * tune_parse_arguments makes one getopt_long pass: take_option checks each value alone and stores
 * it, and once the words are read, check_together judges the combination and collects the
 * recordings. tune_check_outputs tests the output paths without opening them. tune_config layers
 * --set over the configuration file, and tune_candidates layers each --compare over the result, so
 * it needs the configuration from tune_config as its base. Failures come back as a sentence in
 * error, and nothing is printed here.
 */
#include "command_line.h"

#include "device.h"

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
#include "volume_law.h"
#include "volume_tables.h"

namespace {

// The keys --set may name. tune_config refuses a key outside this list even when
// volume_check_value has nothing against it.
constexpr const char* tune_keys[] = {"enc_enable", "enc_value", "max_volume_out", "min_volume_out"};
// What a candidate may set: its bounds and enc_value. The mode does not change
// what a recording shows.
constexpr const char* candidate_keys[] = {"enc_value", "max_volume_out", "min_volume_out"};

// The whole text must be one decimal number: "12x" stops strtol at the x and is refused. On
// failure value keeps what it held.
bool parse_int(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // errno catches what overflows a long, and the range test catches what fits a long but not an
  // int: where long has 64 bits, 3000000000 gets past strtol and is refused here.
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

// Works like parse_int and also refuses "inf" and "nan", which strtod reads as numbers. Callers
// can therefore compare the result with their limits without thinking of NaN.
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
  // The first '=' splits, so "a=b=c" gives the key "a" and the value "b=c". An empty value, as in
  // "a=", passes here and is left to the later check of the value.
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  setting = {text.substr(0, eq), text.substr(eq + 1)};
  return true;
}

// The tool checks levels against the law; the daemon's tables are indexed by
// the same range.
static_assert(lowest_volume_level == volume_law_lowest_level && highest_volume_level == volume_law_highest_level);

// The array is taken by reference so that its length is deduced and a list can grow without a
// count beside it. The comparison goes through std::string, so it compares characters and not
// pointers.
template <std::size_t n>
bool one_of(const std::string& key, const char* const (&keys)[n]) {
  return std::any_of(std::begin(keys), std::end(keys), [&](const char* k) { return key == k; });
}

}  // namespace

namespace {

// Codes for options without a short form. They start at 256, above the character codes, so they
// cannot collide with 'h', 'V' or getopt's own ':' and '?'. opt_config has to stay the first,
// because tune_parse_arguments recognises these options by c >= opt_config.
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
  opt_report,
  opt_recommend,
  opt_weights,
  opt_goal_changes,
  opt_goal_at_limit,
  opt_goal_band,
  opt_write_config,
  opt_device,
  opt_from,
  opt_to,
  opt_last,
  opt_watch,
};

// A null flag makes getopt_long return the last field, which take_option switches on. The names
// are also used in error messages, by index or by search. The row of nulls ends the table for
// getopt_long, and a search over the whole array has to skip it.
const option long_options[] = {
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
    {"report", required_argument, nullptr, opt_report},
    {"recommend", no_argument, nullptr, opt_recommend},
    {"weights", required_argument, nullptr, opt_weights},
    {"goal-changes", required_argument, nullptr, opt_goal_changes},
    {"goal-at-limit", required_argument, nullptr, opt_goal_at_limit},
    {"goal-band", required_argument, nullptr, opt_goal_band},
    {"write-config", required_argument, nullptr, opt_write_config},
    {"device", required_argument, nullptr, opt_device},
    {"from", required_argument, nullptr, opt_from},
    {"to", required_argument, nullptr, opt_to},
    {"last", required_argument, nullptr, opt_last},
    {"watch", no_argument, nullptr, opt_watch},
    {nullptr, 0, nullptr, 0},
};

bool is_level(int level) { return level >= volume_law_lowest_level && level <= volume_law_highest_level; }

const std::string level_range =
    std::to_string(volume_law_lowest_level) + " to " + std::to_string(volume_law_highest_level);

// One --compare: KEY=VALUE[,KEY=VALUE]..., a candidate of its own.
bool take_compare(const std::string& value, tune_options& o, std::string& error) {
  tune_settings candidate;
  std::istringstream items(value);
  // An empty item between two commas fails split_setting, so "a=1,,b=2" is refused as a whole.
  for (std::string item; std::getline(items, item, ',');) {
    std::pair<std::string, std::string> setting;
    if (!split_setting(item, setting)) {
      // An empty candidate is the sign of failure tested after the loop, so the settings already
      // read are dropped too.
      candidate.clear();
      break;
    }
    candidate.push_back(setting);
  }
  // getline yields no item after a final comma, so "a=1," would otherwise pass as "a=1". The test
  // for an empty candidate has to come first: an empty value gives no items, and back() on an
  // empty string is undefined.
  if (candidate.empty() || value.back() == ',') {
    error = "--compare takes KEY=VALUE[,KEY=VALUE]..., not '" + value + "'";
    return false;
  }
  // The list grows by one candidate per call, so testing for equality is enough to stop it at the
  // limit.
  if (o.compare.size() == max_candidates) {
    error = "--compare takes at most " + std::to_string(max_candidates) + " candidates in one run";
    return false;
  }
  o.compare.push_back(candidate);
  return true;
}

// --weights W[,W]...: one positive number per recording, in their order.
bool take_weights(const std::string& value, tune_options& o, std::string& error) {
  // A second --weights replaces the first instead of adding to it. Whether the count fits the
  // recordings is left to check_together, since they are not known until the options are read.
  o.weights.clear();
  std::istringstream items(value);
  for (std::string item; std::getline(items, item, ',');) {
    double w = 0;
    // A weight of 0 is refused as well: "1,0,2" empties the list at the second item and ends in
    // the error below.
    if (!parse_double(item, w) || w <= 0) {
      o.weights.clear();
      break;
    }
    o.weights.push_back(w);
  }
  if (o.weights.empty() || value.back() == ',') {
    error = "--weights takes positive numbers separated by commas, one per recording, not '" + value + "'";
    return false;
  }
  return true;
}

// --goal-band LO-HI: the levels the volume is to stay within.
bool take_band(const std::string& value, tune_options& o, std::string& error) {
  // The search starts at the second character so that a leading minus stays with the low number:
  // "-5-10" splits into -5 and 10, and is_level then decides. "20-60" splits at the dash into 20
  // and 60.
  const auto dash = value.find('-', 1);
  int low = -1, high = -1;
  if (dash == std::string::npos || !parse_int(value.substr(0, dash), low) || !parse_int(value.substr(dash + 1), high) ||
      !is_level(low) || !is_level(high) || low > high) {
    error = "--goal-band is two levels LOW-HIGH from " + level_range + ", the lower first, not '" + value + "'";
    return false;
  }
  // The goals are written once both ends have passed, so a refused band leaves the earlier one in
  // place.
  o.goals.band_low = low;
  o.goals.band_high = high;
  return true;
}

// Takes the value of the option `c` into `o`. False with `error` for a value it
// does not take.
bool take_option(int c, const std::string& value, tune_options& o, std::string& error) {
  // When an option is repeated, the last value wins, except for --set and --compare, which add to
  // their lists.
  switch (c) {
    case 'h':
      o.help = true;
      return true;
    case 'V':
      o.version = true;
      return true;
    case opt_config:
      o.config_path = value;
      return true;
    case opt_device:
      // An empty device path means "not given" in check_together, so an empty value has to be
      // refused here or the option would be silently ignored.
      if (value.empty()) {
        error = "--device takes the path of the device's Redis socket";
        return false;
      }
      o.device = value;
      return true;
    case opt_from:
    case opt_to:
      // Both ends of the span share this parser, and c picks the field that receives the time.
      // check_together takes a time of 0 or more as given.
      if (!device_parse_time(value, c == opt_from ? o.from_ms : o.to_ms)) {
        error = std::string(c == opt_from ? "--from" : "--to") +
                " takes seconds since 1970 or a local time YYYY-MM-DD HH:MM[:SS], not '" + value + "'";
        return false;
      }
      return true;
    case opt_last:
      // Zero must not pass: check_together recognises a given --last by last_minutes > 0.
      if (!parse_double(value, o.last_minutes) || !(o.last_minutes > 0)) {
        error = "--last takes minutes above 0, not '" + value + "'";
        return false;
      }
      return true;
    case opt_watch:
      o.watch = true;
      return true;
    case opt_set: {
      std::pair<std::string, std::string> setting;
      if (!split_setting(value, setting)) {
        error = "--set takes KEY=VALUE, not '" + value + "'";
        return false;
      }
      o.settings.push_back(setting);
      return true;
    }
    case opt_table:
      // The lookup serves only as a test of the name. The name is what gets stored, and
      // table_given tells an explicit "default" from no option at all.
      if (tune_table(value) == nullptr) {
        error = "--table is default, 139 or 143, not '" + value + "'";
        return false;
      }
      o.table_given = true;
      o.table = value;
      return true;
    case opt_start_level:
      // tune_config and tune_candidates read a start_level of 0 or more as given, and otherwise
      // start from the minimum volume.
      if (!parse_int(value, o.start_level) || !is_level(o.start_level)) {
        error = "--start-level is a level from " + level_range + ", not '" + value + "'";
        return false;
      }
      return true;
    case opt_csv:
      o.csv_path = value;
      return true;
    case opt_plot:
      o.plot_path = value;
      return true;
    case opt_report:
      o.report_path = value;
      return true;
    case opt_write_config:
      o.write_config_path = value;
      return true;
    case opt_summary:
      o.summary = true;
      return true;
    case opt_recommend:
      o.recommend = true;
      return true;
    case opt_offset:
      // Beyond 60 dB a recording and the board hear different rooms.
      if (!parse_double(value, o.offset_db) || std::abs(o.offset_db) > 60) {
        error = "--offset is a number of dB from -60 to 60, not '" + value + "'";
        return false;
      }
      // -0 is 0: given, and printed as such.
      o.offset_db += 0.0;
      // The number alone cannot show that the option was used, because 0 is a valid offset.
      // check_together needs the flag to refuse --offset 0 together with --device too.
      o.offset_given = true;
      return true;
    case opt_compare:
      return take_compare(value, o, error);
    case opt_weights:
      return take_weights(value, o, error);
    case opt_goal_changes:
      if (!parse_double(value, o.goals.changes_per_minute) || o.goals.changes_per_minute < 0) {
        error = "--goal-changes is a number of level changes a minute, 0 or more, not '" + value + "'";
        return false;
      }
      return true;
    case opt_goal_at_limit:
      if (!parse_double(value, o.goals.percent_at_limit) || o.goals.percent_at_limit < 0 ||
          o.goals.percent_at_limit > 100) {
        error = "--goal-at-limit is a share of the time in percent, 0 to 100, not '" + value + "'";
        return false;
      }
      return true;
    case opt_goal_band:
      return take_band(value, o, error);
    case opt_calibrate:
      // -96 is the meter's floor: digital silence, not a room.
      if (!parse_double(value, o.intercom_dbfs) || o.intercom_dbfs <= -96 || o.intercom_dbfs > 0) {
        error = "--calibrate takes the board's \"intercom\" level, a number of dBFS above -96 and at most 0, not '" +
                value + "'";
        return false;
      }
      // The flag marks the request, since 0 dBFS is itself a level this option accepts.
      o.calibrate = true;
      return true;
    default:
      // Reached when long_options has an entry without a case in this switch, so a new option
      // needs both.
      error = "unknown option";
      return false;
  }
}

// The error for the word getopt refused: a long option stands whole in argv, a
// short one is optopt.
std::string refused_option(int argc, char** argv, int previous) {
  // After a refused long option optind stands just past it, hence optind - 1. Inside a group of
  // short options such as -xh optind has not moved yet, and the maximum with previous keeps the
  // index from falling behind the word where the call began. The minimum keeps it inside argv.
  const std::string word = argv[std::min(std::max(optind - 1, previous), argc - 1)];
  if (word.rfind("--", 0) != 0) return std::string("unknown option -") + static_cast<char>(optopt);
  const std::string name = word.substr(0, word.find('='));
  // A known name can be refused for carrying a value: "--summary=1" is cut to "--summary", found
  // in the table and reported as taking no value. An ambiguous abbreviation such as --re, which
  // fits --report and --recommend, is not a full name and counts as unknown.
  const bool known = std::any_of(std::begin(long_options), std::end(long_options), [&](const option& l) {
    return l.name != nullptr && name == std::string("--") + l.name;
  });
  return known ? "option " + name + " takes no value" : "unknown option " + name;
}

// What the options ask for together, and the recordings after them.
bool check_together(int argc, char** argv, tune_options& o, const std::string& analysis_option,
                    const std::string& recommend_option, std::string& error) {
  // Both strings hold the first option of their kind that was given, or nothing, so they serve as
  // the test and as the name in the message.
  if (o.calibrate && !analysis_option.empty()) {
    error = "--calibrate takes the board's level and a recording only, not also " + analysis_option;
    return false;
  }
  if (!o.recommend && !recommend_option.empty()) {
    error = recommend_option + " belongs to --recommend, which is not given";
    return false;
  }
  if (!o.write_config_path.empty() && o.config_path.empty()) {
    error = "--write-config rewrites the device's volctrl.conf: give it with --config";
    return false;
  }
  // The three fields have no flags of their own. Times from 0 up and minutes above 0 are what
  // take_option leaves when the option was given.
  const bool span_given = o.from_ms >= 0 || o.to_ms >= 0 || o.last_minutes > 0;
  if (o.device.empty() && (span_given || o.watch)) {
    error = std::string(o.watch ? "--watch" : "--from, --to and --last") + " belong to --device, which is not given";
    return false;
  }
  // A device run takes its data from the socket, so this branch returns before the checks on
  // recordings and leaves o.recordings alone.
  if (!o.device.empty()) {
    if (optind < argc) {
      error = "--device reads the device's history, not also the recording '" + std::string(argv[optind]) + "'";
      return false;
    }
    // --weights, the goals and --write-config need no entry here: without --recommend they were
    // refused above, and with it this loop refuses the run.
    for (const auto& [given, name] : {std::pair{o.recommend, "--recommend"}, std::pair{o.calibrate, "--calibrate"},
                                      std::pair{o.offset_given, "--offset"}}) {
      if (given) {
        error = std::string(name) + " works on recordings, not with --device";
        return false;
      }
    }
    if (o.last_minutes > 0 && o.from_ms >= 0) {
      error = "--last and --from both say where the span begins: give one";
      return false;
    }
    // Equal times pass, and so does a span with one end left open.
    if (o.from_ms >= 0 && o.to_ms >= 0 && o.to_ms < o.from_ms) {
      error = "--to lies before --from";
      return false;
    }
    // The socket path takes the place of the recording's name.
    o.recording = o.device;
    return true;
  }
  if (optind >= argc) {
    error = "no recording given";
    return false;
  }
  // More than one word is left at this point, so argv[optind + 1] exists.
  if (argc - optind > 1 && !o.recommend) {
    error = "one recording only, not also '" + std::string(argv[optind + 1]) + "' (--recommend takes several)";
    return false;
  }
  // GNU getopt_long moves the words that are not options behind the others, so the range from
  // optind holds the recordings even when they stood between options. Their order is kept, which
  // is what ties each weight to its recording.
  o.recordings.assign(argv + optind, argv + argc);
  for (const std::string& r : o.recordings) {
    if (r.empty()) {
      error = "the recording's name is empty";
      return false;
    }
  }
  // Standard input can be read through only once, so a second "-" would find nothing left.
  if (std::count(o.recordings.begin(), o.recordings.end(), "-") > 1) {
    error = "standard input (-) is one recording only";
    return false;
  }
  // An empty list means that no weights were given. Otherwise the counts must match exactly: two
  // weights for three recordings are refused, not filled up.
  if (!o.weights.empty() && o.weights.size() != o.recordings.size()) {
    error = "--weights gives " + std::to_string(o.weights.size()) + " weights for " +
            std::to_string(o.recordings.size()) + (o.recordings.size() == 1 ? " recording" : " recordings");
    return false;
  }
  // The first recording also goes into the single field; with --recommend the whole list is in
  // o.recordings.
  o.recording = o.recordings.front();
  return true;
}

}  // namespace

// Fills o option by option and stops at the first error, so after false o may hold part of the
// command line and should not be used.
bool tune_parse_arguments(int argc, char** argv, tune_options& o, std::string& error) {
  // Options of the analysis, which a calibration does not take, and of the
  // recommendation, which only --recommend takes.
  std::string analysis_option;
  std::string recommend_option;
  // getopt keeps its place in globals: start afresh on every call, and say
  // nothing itself (the caller prints the error with the usage).
  optind = 0;
  opterr = 0;
  for (;;) {
    // Where this call starts, kept for refused_option, because getopt_long may or may not move
    // optind when it refuses a word.
    const int previous = optind;
    // getopt_long sets the index for long options only. It stays at -1 for -h and -V, and the
    // tests below rely on that before they index the table.
    int index = -1;
    // The leading ':' in the short options makes a missing value come back as ':' instead of '?',
    // which keeps the two errors below apart.
    const int c = getopt_long(argc, argv, ":hV", long_options, &index);
    if (c == -1) break;
    if (c == ':') {
      error = "option " + std::string(argv[optind - 1]) + " needs a value";
      return false;
    }
    if (c == '?') {
      error = refused_option(argc, argv, previous);
      return false;
    }
    // Apart from --calibrate itself, the options numbered from opt_config up count as analysis,
    // --config and --device included; help and version do not. The name comes from the table, so
    // an abbreviated option is reported in full.
    if (c >= opt_config && c != opt_calibrate && index >= 0 && analysis_option.empty()) {
      analysis_option = std::string("--") + long_options[index].name;
    }
    // A new option that makes sense only with --recommend has to be added here, or it would be
    // accepted without it. Such an option is recorded as one of the analysis as well, so
    // --calibrate refuses it too.
    const bool of_recommend = c == opt_weights || c == opt_goal_changes || c == opt_goal_at_limit ||
                              c == opt_goal_band || c == opt_write_config;
    if (of_recommend && index >= 0 && recommend_option.empty()) {
      recommend_option = std::string("--") + long_options[index].name;
    }
    // optarg is null for an option without a value, and a std::string must not be built from a
    // null pointer.
    if (!take_option(c, optarg != nullptr ? optarg : "", o, error)) return false;
  }
  // Help and version need no recording, so the checks of the combination are skipped. The loop has
  // still read the remaining options, so a bad value after --help is an error.
  if (o.help || o.version) return true;
  return check_together(argc, argv, o, analysis_option, recommend_option, error);
}

namespace {

std::string db_text(double db) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", db);
  return text;
}

}  // namespace

std::string tune_help() {
  // The defaults in the text are read from a fresh tune_goals, so the help follows when they
  // change there.
  const tune_goals goals;
  // snprintf cuts the text at this size instead of overrunning it, so a longer goals section needs
  // a larger buffer.
  char goal_text[1024];
  std::snprintf(goal_text, sizeof goal_text,
                "  --recommend        search enc_value, min_volume_out and max_volume_out for the\n"
                "                     settings that best meet the goals over every RECORDING\n"
                "                     (several may be given), and propose the best three\n"
                "  --goal-changes N   at most N level changes a minute (default %g)\n"
                "  --goal-at-limit P  at most P %% of the time at max_volume_out, and at most P %%\n"
                "                     at min_volume_out (default %g)\n"
                "  --goal-band LOW-HIGH\n"
                "                     the volume stays within these levels (default %d-%d)\n"
                "  --weights W[,W]... how much each recording counts, in their order (default:\n"
                "                     alike)\n"
                "  --write-config FILE\n"
                "                     write --config's file with the best proposal's values;\n"
                "                     every other line kept\n",
                goals.changes_per_minute, goals.percent_at_limit, goals.band_low, goals.band_high);
  // This part is not a format string: a percent sign stands alone here but is doubled in the goals
  // text above. Adjacent literals join before + applies, so each + needs a std::string on one
  // side.
  return "usage: volume_tune [OPTION]... RECORDING\n"
         "       volume_tune --device SOCKET [--from TIME] [--to TIME | --last MINUTES] [OPTION]...\n"
         "       volume_tune --device SOCKET --watch\n"
         "       volume_tune --recommend [OPTION]... RECORDING...\n"
         "       volume_tune --calibrate INTERCOM_DBFS RECORDING\n"
         "Shows what volume_daemon would do with a recording of a room: the noise it\n"
         "meters, and the volume level it sets every 3 s of audio.\n"
         "\n"
         "RECORDING is any file libsndfile reads (WAV, FLAC, ...) of 1, 2 or 4 channels at\n"
         "any rate; - reads it from standard input. Use -- before a name that starts with -.\n"
         "\n"
         "  --device SOCKET    read the device's own recent history (the Redis stream\n"
         "                     volume_history) through its Redis socket instead of a\n"
         "                     recording: /tmp/redis.sock on the board, or a socket\n"
         "                     forwarded with ssh -L /tmp/x.sock:/tmp/redis.sock; the\n"
         "                     device's exact averages need no --offset, its own\n"
         "                     configuration is used unless --config or --set is given,\n"
         "                     and its own levels are compared with the model's\n"
         "  --from TIME, --to TIME\n"
         "                     the span of the history: seconds since 1970, or the local\n"
         "                     time YYYY-MM-DD HH:MM[:SS] (default: all of it)\n"
         "  --last MINUTES     the last MINUTES of the history\n"
         "  --watch            with --device: a live view, once a window: noise, voice,\n"
         "                     level, mixer value, pauses, and each --compare candidate's\n"
         "                     level beside the device's; Ctrl-C ends it\n"
         "  --config FILE      volctrl.conf to use (default: the daemon's defaults); its\n"
         "                     suspect values are shown as volume_daemon --check shows\n"
         "                     them, then used as the daemon uses them\n"
         "  --set KEY=VALUE    override one key of the \"volume\" section: enc_enable,\n"
         "                     enc_value, max_volume_out or min_volume_out; a value the\n"
         "                     daemon would take otherwise than written is refused\n"
         "  --table NAME       volume table: default, 139 or 143 (the GPIO line that\n"
         "                     reads 0 on the device)\n"
         "  --start-level N    volume level before the first evaluation, " +
         level_range +
         "\n"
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
         "  --report FILE      one HTML file to hand on: the plot, the figures, the\n"
         "                     settings, the recording, the offset, the version, the date\n" +
         std::string(goal_text) +
         "  --summary          the figures only, without the table of evaluations\n"
         "  -h, --help         this text\n"
         "  -V, --version      the version\n"
         "\n"
         "The report has one line per evaluation:\n"
         "  time_s    seconds of audio at the evaluation\n"
         "  trend_db  the noise level the daemon condenses from the last 10 windows, dBFS\n"
         "  gain      the noise gain: the daemon's index of that noise level, 60 (quiet,\n"
         "            " +
         db_text(volume_law_floor_dbfs) + " dBFS) to 90 (loud, " + db_text(volume_law_top_dbfs) +
         " dBFS and above), 58 below the range\n"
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
  // Passing an error code keeps status from throwing. The code itself is not read, because the
  // returned status already tells a missing path from an existing one.
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status)) {
    error = option + " '" + path + "' is a folder; it needs a file name";
    return false;
  }
  if (fs::exists(status)) {
    // access asks about permission without opening the file, so existing contents stay as they
    // are.
    if (access(path.c_str(), W_OK) != 0) {
      error = option + " '" + path + "' cannot be written: " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // A bare name such as "out.csv" has an empty parent, which stands for the current folder.
  const fs::path parent = fs::path(path).parent_path();
  const std::string folder = parent.empty() ? "." : parent.string();
  if (!fs::is_directory(fs::status(folder, ec))) {
    error = option + " '" + path + "': no folder '" + folder + "'";
    return false;
  }
  // Making a file needs both the right to write in the folder and the right to pass through it.
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    error = option + " '" + path + "': cannot write in folder '" + folder + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool tune_check_outputs(const tune_options& o, std::string& error) {
  // "-" means standard output for --csv alone. The other options treat it as an ordinary file
  // name.
  if (!o.csv_path.empty() && o.csv_path != "-" && !writable_path("--csv", o.csv_path, error)) return false;
  if (!o.plot_path.empty()) {
    // The ending is checked before the path, so an unsupported format is reported even when the
    // folder is missing too.
    if (plot_terminal_for(o.plot_path) == nullptr) {
      error = "--plot draws .png, .svg or .pdf files, not '" + o.plot_path + "'";
      return false;
    }
    if (!writable_path("--plot", o.plot_path, error)) return false;
  }
  if (!o.report_path.empty() && !writable_path("--report", o.report_path, error)) return false;
  if (!o.write_config_path.empty() && !writable_path("--write-config", o.write_config_path, error)) return false;
  return true;
}

// Returns tune_unreadable when the file or memory fails and tune_usage when a --set is refused.
// Findings about the file itself do not stop the run; they are added to warnings.
int tune_config(const tune_options& o, volume_config& config, std::vector<std::string>& warnings, std::string& error) {
  dictionary_ptr dict;
  config_report report;
  if (o.config_path.empty()) {
    // Without a file the run starts from an empty dictionary, and volume_check_keys_taken decides
    // what absent keys mean. A failed allocation is caught by the shared test below.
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
    // The check has to run before --set is applied, so that its findings speak of what the file
    // says.
    volume_check_volctrl(dict.get(), o.config_path, report);
  }
  if (!dict) {
    error = "out of memory";
    return tune_unreadable;
  }
  // The file's bounds are judged here without the settings, only to recognise the same finding in
  // the report further down.
  const volume_config from_file = volume_check_keys_taken(dict.get());
  const auto file_bounds = volume_check_bounds(o.config_path, from_file);
  bool bounds_set = false;
  // In iniparser a name without a colon is a section. This puts "volume" in place for an empty
  // dictionary or a file that lacks it.
  iniparser_set(dict.get(), "volume", nullptr);
  // Not a structured binding: clang before 16 cannot capture one in the lambda.
  for (const auto& setting : o.settings) {
    const std::string& key = setting.first;
    const std::string& value = setting.second;
    auto finding = volume_check_value("--set", key, value);
    // A key outside the list always ends as a finding. One the check already objected to keeps
    // that finding, and both kinds get this tool's own list of accepted keys.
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
    // Setting a key again replaces it, so with "--set enc_value=1 --set enc_value=3" the 3
    // remains.
    iniparser_set(dict.get(), ("volume:" + key).c_str(), value.c_str());
  }
  for (const config_finding& f : report.findings) {
    // Settings override the file's keys; the bounds are looked at below, as set.
    const bool overridden =
        std::any_of(o.settings.begin(), o.settings.end(), [&](const auto& s) { return f.key == "volume:" + s.first; });
    // The file's finding on its bounds is left out here because the bounds are judged again below
    // with the settings applied. Repeating it could warn twice, or warn of something --set has
    // just changed.
    const bool bounds = file_bounds && f.key == file_bounds->key && f.taken == file_bounds->taken;
    if (!overridden && !bounds) warnings.push_back(config_format_finding(f));
  }
  // The second reading, now with the settings in the dictionary, gives the configuration that is
  // used.
  config = volume_check_keys_taken(dict.get());
  if (auto bounds = volume_check_bounds(o.config_path.empty() ? "--set" : o.config_path, config)) {
    // Touching either bound with --set makes a finding an error, even if the other bound comes
    // from the file. With both bounds from the file it stays a warning and the run goes on.
    if (bounds_set) {
      // The finding is relabelled so that the message points at the command line and not at the
      // file.
      bounds->file = "--set";
      error = config_format_finding(*bounds);
      return tune_usage;
    }
    warnings.push_back(config_format_finding(*bounds));
  }
  // The minimum is taken after the settings: with min_volume_out set to 40 and no --start-level,
  // the run starts at 40.
  config.volume_level = o.start_level >= 0 ? o.start_level : config.vol_min;
  return tune_ok;
}

// Builds one configuration per --compare, in the order given. The base comes from tune_config, so
// candidates inherit the file and the --set values. On an error the list may hold the candidates
// finished before it.
int tune_candidates(const tune_options& o, const volume_config& base, std::vector<tune_candidate>& candidates,
                    std::string& error) {
  candidates.clear();
  for (const tune_settings& settings : o.compare) {
    tune_candidate c;
    // Joins the pairs again into text such as "enc_value=3,max_volume_out=70", which names the
    // candidate and also marks its findings as coming from that --compare.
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
    // The dictionary holds the candidate's keys alone, so the other fields of taken say nothing
    // about the base. The base is therefore copied whole, and only the fields whose keys were
    // named are replaced.
    c.config = base;
    auto has = [&](const char* key) {
      return std::any_of(settings.begin(), settings.end(), [&](const auto& s) { return s.first == key; });
    };
    if (has("enc_value")) c.config.enc_value = taken.enc_value;
    if (has("max_volume_out")) c.config.vol_max = taken.vol_max;
    if (has("min_volume_out")) c.config.vol_min = taken.vol_min;
    // The bounds are judged after merging, so a candidate that sets only the minimum is measured
    // against the base's maximum. A finding here is always an error, even if the base brought the
    // same bounds along with a mere warning.
    if (auto bounds = volume_check_bounds(source, c.config)) {
      error = config_format_finding(*bounds);
      return tune_usage;
    }
    // Without --start-level each candidate starts from its own minimum, so candidates with
    // different minimums begin at different levels.
    c.config.volume_level = o.start_level >= 0 ? o.start_level : c.config.vol_min;
    candidates.push_back(c);
  }
  return tune_ok;
}

// Gives a pointer to a shared table that the caller does not own, or null for an unknown name.
// take_option uses the null to refuse a --table value.
const volume_table_t* tune_table(const std::string& name) {
  if (name == "default") return &volume_table_default;
  if (name == "139") return &volume_table_gpio139;
  if (name == "143") return &volume_table_gpio143;
  return nullptr;
}

// The reverse of tune_table. It compares addresses and not contents, so a copy of a table has no
// name and gives an empty string. A table added to tune_table needs its name in this list too.
std::string tune_table_name(const volume_table_t& table) {
  for (const char* name : {"default", "139", "143"}) {
    if (tune_table(name) == &table) return name;
  }
  return "";
}
