/*
 * Rebuilds a device's past from the entries of its Redis history stream, or follows that stream
 * live beside the --compare candidates. For the past, device_read_history pages through the span
 * with device_ask, take_reply unpacks the replies, and device_history_from_entries folds the
 * entries into windows, evaluations, marks and a configuration. For the live view, device_watch
 * replays the recent entries and then blocks for new ones, handing them to watch_take, which keeps
 * one watch_state. In both folds the name of an entry's first field tells its kind, and entries
 * must come oldest first, because levels, window counts and pauses carry over from one entry to
 * the next.
 */
#include "device.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>

#include "bus_link.h"
#include "config.h"
#include "history.h"
#include "metering.h"
#include "noise_history.h"
#include "regulation.h"
#include "volume_law.h"
#include "volume_tables.h"

namespace {

// A forwarded socket crosses a network: a long range takes a while to come.
constexpr std::chrono::milliseconds read_timeout{30000};
// Entries asked for at once; an hour is about 5,700.
constexpr int entries_per_read = 2000;

// The length comes from the reply, so bytes after an embedded zero are kept. A null reply, or one
// without a string such as an array, gives "".
std::string text_of(const redisReply* r) {
  return r != nullptr && r->str != nullptr ? std::string(r->str, r->len) : std::string();
}

// The whole text must be one finite number: "1.5x" is refused by the end check, "inf" and "nan" by
// isfinite. `value` may have been written even when this returns false, so callers must not use it
// then.
bool number(const std::string& text, double& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// A value outside int32_t fails through `ec` instead of wrapping, and from_chars takes neither
// leading blanks nor a plus sign.
bool integer(const std::string& text, int32_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The field's value in `e`, or null.
const std::string* field(const device_entry& e, const char* name) {
  // The first field of that name wins. The pointer reaches into `e` and holds only while its
  // fields stay unchanged.
  for (const auto& [n, v] : e.fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Fills the targets in order, the doubles first, and stops at the first field that is missing or
// malformed; targets before it are already overwritten by then. Fields not asked for are ignored,
// so an entry may carry more than the caller knows.
bool read_numbers(const device_entry& e, std::initializer_list<std::pair<const char*, double*>> doubles,
                  std::initializer_list<std::pair<const char*, int32_t*>> ints, std::string& error) {
  for (const auto& [name, to] : doubles) {
    const std::string* v = field(e, name);
    if (v == nullptr || !number(*v, *to)) {
      error = "history entry at " + std::to_string(e.ms) + " ms: field " + name + " is no number";
      return false;
    }
  }
  for (const auto& [name, to] : ints) {
    const std::string* v = field(e, name);
    if (v == nullptr || !integer(*v, *to)) {
      error = "history entry at " + std::to_string(e.ms) + " ms: field " + name + " is no whole number";
      return false;
    }
  }
  return true;
}

// "1765000000123-4": the milliseconds.
long long id_ms(const std::string& id) { return std::strtoll(id.c_str(), nullptr, 10); }

// XRANGE's or XREVRANGE's reply into entries, appended; the last ID seen in `last_id`.
void take_reply(const redisReply& reply, std::vector<device_entry>& entries, std::string& last_id) {
  for (std::size_t i = 0; i < reply.elements; ++i) {
    const redisReply* item = reply.element[i];
    // An item of another shape is skipped without touching `last_id`, so a page made up of such
    // items leaves it as the caller set it.
    if (item->type != REDIS_REPLY_ARRAY || item->elements != 2) continue;
    device_entry e;
    last_id = text_of(item->element[0]);
    e.ms = id_ms(last_id);
    const redisReply* fields = item->element[1];
    // Names and values alternate in one flat array; `f + 1` drops a last name without a value.
    // When the fields are no array the loop does not run and the entry is kept without fields,
    // which is why the readers check for empty fields before front().
    for (std::size_t f = 0; fields->type == REDIS_REPLY_ARRAY && f + 1 < fields->elements; f += 2) {
      e.fields.emplace_back(text_of(fields->element[f]), text_of(fields->element[f + 1]));
    }
    entries.push_back(std::move(e));
  }
}

}  // namespace

// Folds the entries in one pass, oldest first, with `h` reset to the law's defaults beforehand. An
// unreadable number in a noise, trend or enc_enable entry ends the pass with false and leaves `h`
// partly filled. No entries at all is a success without windows, which device_read_history then
// reports itself.
bool device_history_from_entries(const std::vector<device_entry>& entries, device_history& h, std::string& error) {
  h = device_history{};
  h.config.enc_value = volume_law_default_enc_value;
  h.config.vol_max = volume_law_default_max_volume_out;
  h.config.vol_min = volume_law_default_min_volume_out;
  h.config.volume_level = h.config.vol_min;
  if (entries.empty()) return true;
  h.first_ms = entries.front().ms;
  h.last_ms = entries.back().ms;
  tune_result& r = h.result;
  // Times are seconds from the first entry of the span, whatever its kind: with first_ms 1000, an
  // entry at 3500 ms stands at 2.5.
  const auto seconds = [&](const device_entry& e) { return static_cast<double>(e.ms - h.first_ms) / 1000.0; };
  int32_t device_level = -1;
  bool level_known = false;
  for (const device_entry& e : entries) {
    if (e.fields.empty()) continue;
    const std::string& kind = e.fields.front().first;
    if (kind == "noise") {
      double noise = 0;
      double voice = 0;
      int32_t gain = 0;
      int32_t intercom = 0;
      if (!read_numbers(e, {{"noise", &noise}, {"voice", &voice}}, {{"gain", &gain}, {"intercom", &intercom}}, error)) {
        return false;
      }
      // The window keeps the measured noise and, beside it, the value for the evaluation, where
      // anything below the floor becomes 0.0. watch_take maps noise the same way before it fills
      // the models' rings.
      r.windows.push_back({seconds(e), noise, gain, intercom, noise < history_floor_dbfs ? 0.0 : noise, voice});
    } else if (kind == "trend") {
      double trend = 0;
      int32_t gain = 0;
      int32_t target = 0;
      int32_t level = 0;
      int32_t mixer = 0;
      int32_t times = 1;
      if (!read_numbers(e, {{"trend", &trend}},
                        {{"gain", &gain}, {"target", &target}, {"level", &level}, {"mixer", &mixer}}, error)) {
        return false;
      }
      // `times` is optional: missing, malformed or below 1 it counts as 1, so a trend entry yields
      // at least one evaluation.
      if (const std::string* t = field(e, "times"); t != nullptr && (!integer(*t, times) || times < 1)) times = 1;
      // The windows before the entry that the evaluation had not seen yet.
      int32_t unseen = 0;
      if (const std::string* u = field(e, "unseen"); u != nullptr && (!integer(*u, unseen) || unseen < 0)) unseen = 0;
      // How many windows the evaluation had to go on. With 12 windows read and 2 unseen it is 10;
      // with 3 read and 5 unseen, the min makes it 0 where the unsigned subtraction would wrap
      // round.
      std::size_t seen = r.windows.size() - std::min<std::size_t>(static_cast<std::size_t>(unseen), r.windows.size());
      // Never fewer than the evaluation before had, so that evaluation_windows does not decrease.
      if (!r.evaluation_windows.empty()) seen = std::max(seen, r.evaluation_windows.back());
      // One entry can stand for several equal evaluations: `times` 3 adds three rows with the same
      // time and window count. Only the first can be flagged as a level change, as device_level
      // equals `level` from then on.
      for (int32_t i = 0; i < times; ++i) {
        // The first evaluation of a span cut from the middle: its level before is
        // unknown, so the model starts where the device stood.
        if (!level_known) {
          h.config.volume_level = level;
          level_known = true;
        }
        r.evaluation_windows.push_back(seen);
        r.evaluation_times.push_back(seconds(e));
        h.device_evaluations.push_back({seconds(e), trend, gain, target, level, mixer, level != device_level});
        device_level = level;
      }
    } else if (kind == "resumed") {
      if (e.fields.front().second == "capture") {
        // Marks where capture began again, by the number of windows and evaluations so far. The -1
        // stands where a configuration mark carries its level.
        r.marks.push_back({r.windows.size(), r.evaluation_windows.size(), true, -1});
      }
    } else if (kind == "paused") {
      ++h.pauses;
    } else if (kind == "enc_enable") {
      volume_config c;
      int32_t level = 0;
      if (!read_numbers(e, {},
                        {{"enc_enable", &c.enc_enable},
                         {"enc_value", &c.enc_value},
                         {"max_volume_out", &c.vol_max},
                         {"min_volume_out", &c.vol_min},
                         {"level", &level}},
                        error)) {
        return false;
      }
      c.volume_level = level;
      // The level in a configuration entry becomes the one to compare with, so a following
      // evaluation at the same level is not flagged as a change.
      device_level = level;
      // Until the first evaluation, a later configuration entry replaces an earlier one as the
      // starting configuration. After it, h.config stays as it is and the entry only leaves a mark
      // with its level.
      if (r.evaluation_windows.empty()) {
        h.config = c;
        h.has_config = true;
        level_known = true;
        if (const std::string* t = field(e, "table")) h.table = *t;
      } else {
        r.marks.push_back({r.windows.size(), r.evaluation_windows.size(), false, level});
      }
    } else if (kind == "dropped") {
      int32_t n = 0;
      if (read_numbers(e, {}, {{"dropped", &n}}, error) && n > 0) h.dropped += static_cast<uint64_t>(n);
      // A malformed count is passed over, and its message must not stay behind when the function
      // returns true.
      error.clear();
    }
  }
  r.seconds = static_cast<double>(h.last_ms - h.first_ms) / 1000.0;
  if (!r.windows.empty()) r.seconds = std::max(r.seconds, r.windows.back().time);
  return true;
}

// Works in a fixed order: settle the span's start, look for the last configuration before it, page
// through the span, fold the entries, then fill in that earlier configuration if needed. The look
// back must come before the paging, which overwrites `start`. On false, `history` may be partly
// filled.
bool device_read_history(const std::string& socket, const device_span& span, device_history& history,
                         std::string& error) {
  redis_context_ptr c = bus_connect_unix(socket, read_timeout, std::chrono::milliseconds(5000));
  if (!c || c->err != 0) {
    error = "cannot reach the device's Redis at '" + socket + "': " + (c ? c->errstr : "out of memory");
    return false;
  }
  // "-" and "+" are the lowest and highest IDs of a stream. A bare millisecond value covers the
  // whole of that millisecond at either end, as Redis completes it with the lowest sequence number
  // for a start and the highest for an end.
  std::string start = span.from_ms >= 0 ? std::to_string(span.from_ms) : "-";
  const std::string end = span.to_ms >= 0 ? std::to_string(span.to_ms) : "+";
  // The minutes count back from the newest entry up to `end`, not from the clock, and replace
  // from_ms. With a newest ID of 1765000000123-4 and 2 minutes, the start is 1764999880123. If no
  // entry is found, the start stays as set above.
  if (span.last_minutes > 0) {
    redis_reply_ptr newest = device_ask(c.get(), {"XREVRANGE", history_stream, end, "-", "COUNT", "1"});
    if (newest && newest->type == REDIS_REPLY_ARRAY && newest->elements == 1) {
      const long long last = id_ms(text_of(newest->element[0]->element[0]));
      start = std::to_string(last - static_cast<long long>(span.last_minutes * 60000.0));
    }
  }
  std::vector<device_entry> entries;
  // A span cut from the middle: the configuration in force at its start is the
  // last one before it (its level is not: the model starts where the device stood).
  std::vector<device_entry> config_before;
  if (start != "-") {
    // XREVRANGE takes the end first and answers newest first, so the first match below is the
    // latest configuration before the span. The "(" leaves out the start itself, which the span's
    // own read covers. A failed look back is no error here.
    redis_reply_ptr back = device_ask(c.get(), {"XREVRANGE", history_stream, "(" + start, "-", "COUNT", "10000"});
    if (back && back->type == REDIS_REPLY_ARRAY) {
      std::vector<device_entry> earlier;
      std::string ignored;
      take_reply(*back, earlier, ignored);
      const auto config = std::find_if(earlier.begin(), earlier.end(), [](const device_entry& e) {
        return !e.fields.empty() && e.fields.front().first == "enc_enable";
      });
      if (config != earlier.end()) config_before.push_back(*config);
    }
  }
  for (;;) {
    redis_reply_ptr reply =
        device_ask(c.get(), {"XRANGE", history_stream, start, end, "COUNT", std::to_string(entries_per_read)});
    if (!reply) {
      error = "the device's Redis at '" + socket + "' did not answer: " + c->errstr;
      return false;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      error = "the device's Redis refused to read '" + std::string(history_stream) + "': " + text_of(reply.get());
      return false;
    }
    std::string last_id;
    take_reply(*reply, entries, last_id);
    // A page that is not full is the last one: 4,500 entries take reads of 2,000, 2,000 and 500,
    // and exactly 4,000 take a third, empty read. A full page that gave no ID also ends the loop,
    // as there is nothing to continue from.
    if (reply->elements < static_cast<std::size_t>(entries_per_read) || last_id.empty()) break;
    start = "(" + last_id;  // exclusive: the next read begins after it
  }
  if (!device_history_from_entries(entries, history, error)) return false;
  device_history earlier;
  // Only a span without a configuration entry ahead of its first evaluation borrows the earlier
  // one. The level is saved and put back because the assignment replaces the whole configuration,
  // and the earlier entry's level belongs to its own time.
  if (!history.has_config && !config_before.empty() && device_history_from_entries(config_before, earlier, error) &&
      earlier.has_config) {
    const int32_t level = history.config.volume_level;  // the device's first, or the default's
    history.config = earlier.config;
    history.config.volume_level = level;
    history.table = earlier.table;
    history.has_config = true;
  }
  if (history.result.windows.empty()) {
    error = entries.empty() ? "the device holds no history in '" + std::string(history_stream) +
                                  "' (history_minutes 0, or an older volume_daemon)"
                            : "the history read holds no metering window";
    return false;
  }
  // device_describe takes what follows the first space as the socket, so the prefix must stay a
  // single word.
  history.result.recording = "device " + socket;
  history.result.table_name = history.table;
  return true;
}

// The mean distance in levels between evaluations at the same position; rows beyond the shorter
// list are left out. Levels 10, 12, 14 against 10, 11, 16 give (0 + 1 + 2) / 3 = 1. A result of 0
// can also mean there was nothing to compare.
double device_replay_difference(const std::vector<evaluation_row>& model, const std::vector<evaluation_row>& device) {
  const std::size_t n = std::min(model.size(), device.size());
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += std::abs(model[i].level - device[i].level);
  return sum / static_cast<double>(n);
}

namespace {

// Uses the time zone of the machine the tool runs on and drops the milliseconds. watch_take cuts
// off the first 11 characters, the date and its space, so the format must keep that width.
std::string local_time(long long ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

std::string device_describe(const device_history& history, const tune_result& result) {
  // Without a space in the name, find gives npos, and npos + 1 wraps to 0, so the whole name is
  // shown.
  return "the device's history on " + result.recording.substr(result.recording.find(' ') + 1) + ": " +
         std::to_string(result.windows.size()) + " windows, " + std::to_string(result.evaluation_windows.size()) +
         " evaluations, from " + local_time(history.first_ms) + " to " + local_time(history.last_ms);
}

// Takes whole seconds since the epoch, or a local date and time: "1765000000" becomes
// 1765000000000 ms. `ms` is written only on success.
bool device_parse_time(const std::string& text, long long& ms) {
  char* end = nullptr;
  const long long seconds = std::strtoll(text.c_str(), &end, 10);
  // The emptiness check is needed because strtoll on "" also stops at the final zero. A date stops
  // at its first "-" and goes on to the formats below.
  if (!text.empty() && *end == '\0') {
    ms = seconds * 1000;
    return true;
  }
  for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M"}) {
    // Cleared for each format, so a failed attempt leaves nothing behind and a time without
    // seconds gets 0.
    std::tm t{};
    const char* rest = strptime(text.c_str(), format, &t);
    if (rest == nullptr || *rest != '\0') continue;
    // Lets mktime work out whether daylight saving time holds on that date; 0 would put summer
    // times an hour off.
    t.tm_isdst = -1;
    const std::time_t when = std::mktime(&t);
    if (when == -1) return false;
    ms = static_cast<long long>(when) * 1000;
    return true;
  }
  return false;
}

namespace {

// One model beside the device in --watch.
struct live_model {
  // `candidate` stays as given, while `config` is the working copy whose volume_level moves with
  // the model's evaluations.
  explicit live_model(const tune_candidate& c) : candidate(c), config(c.config) {}
  tune_candidate candidate;
  noise_history_ring ring;
  volume_config config;
};

// The state --watch keeps between entries.
struct watch_state {
  // -1 means not known yet, for the level and the mixer alike, and is printed as "?".
  int32_t level = -1;
  int32_t mixer = -1;
  std::string paused_regulation;  // why, "" while it runs
  bool capture_paused = false;
  std::deque<live_model> models;  // a ring does not move
};

// Applies one entry to the state; only noise entries and capture pauses print a line. An entry
// with an unreadable number is skipped and the view goes on, where device_history_from_entries
// gives up.
void watch_take(watch_state& w, const device_entry& e, const volume_table_t& table) {
  if (e.fields.empty()) return;
  const std::string& kind = e.fields.front().first;
  const std::string& value = e.fields.front().second;
  std::string ignored;
  if (kind == "noise") {
    double noise = 0;
    double voice = 0;
    int32_t gain = 0;
    int32_t intercom = 0;
    if (!read_numbers(e, {{"noise", &noise}, {"voice", &voice}}, {{"gain", &gain}, {"intercom", &intercom}}, ignored)) {
      return;
    }
    for (live_model& m : w.models) m.ring.push(noise < history_floor_dbfs ? 0.0 : noise);
    // Levels are rounded to one decimal: -43.27 becomes -432.7, then -433, then -43.3. The device
    // and model levels in the line are those after the latest evaluation, since a noise entry only
    // feeds the rings.
    std::string line =
        local_time(e.ms).substr(11) + "  noise " + history_number(std::round(noise * 10) / 10) + " dBFS (gain " +
        std::to_string(gain) + ")  voice " + history_number(std::round(voice * 10) / 10) + " dBFS  level " +
        (w.level >= 0 ? std::to_string(w.level) : "?") + "  mixer " + (w.mixer >= 0 ? std::to_string(w.mixer) : "?");
    if (!w.paused_regulation.empty()) line += "  regulation paused (" + w.paused_regulation + ")";
    for (std::size_t i = 0; i < w.models.size(); ++i) {
      line += "  [" + std::to_string(i + 1) + "] " + std::to_string(w.models[i].config.volume_level);
    }
    std::printf("%s\n", line.c_str());
    // Standard output is buffered when it goes to a pipe or a file, so without this the lines
    // would come late and in blocks.
    std::fflush(stdout);
  } else if (kind == "trend") {
    int32_t level = 0;
    int32_t mixer = 0;
    if (!read_numbers(e, {}, {{"level", &level}, {"mixer", &mixer}}, ignored)) return;
    w.level = level;
    w.mixer = mixer;
    for (live_model& m : w.models) {
      // The models evaluate when the device does, each from its own ring and its own last level,
      // which the result then replaces. The empty callback means that nothing but the model's
      // volume_level changes here.
      m.config.volume_level = regulation_evaluate(m.ring.snapshot(), table, m.config, [](int32_t) {}).level;
    }
  } else if (kind == "paused") {
    const std::string* why = field(e, "why");
    // A missing reason becomes "?", because an empty text means that regulation is running.
    if (value == "regulation") w.paused_regulation = why != nullptr ? *why : "?";
    if (value == "capture") {
      w.capture_paused = true;
      std::printf("%s  capture paused (%s)\n", local_time(e.ms).substr(11).c_str(),
                  why != nullptr ? why->c_str() : "?");
      std::fflush(stdout);
    }
  } else if (kind == "resumed") {
    if (value == "regulation") w.paused_regulation.clear();
    if (value == "capture") {
      w.capture_paused = false;
      // Windows from before the gap must not count in the evaluations after it.
      for (live_model& m : w.models) m.ring.clear();
    }
  } else if (kind == "enc_enable") {
    int32_t level = 0;
    if (read_numbers(e, {}, {{"level", &level}}, ignored)) {
      w.level = level;
      // The models take over the device's level at this point but keep their own candidate
      // settings.
      for (live_model& m : w.models) m.config.volume_level = level;
    }
  }
}

}  // namespace

// Runs until it is interrupted and returns only on failure: tune_unreadable for trouble with
// Redis, or the status tune_candidates gives for a bad candidate.
int device_watch(const tune_options& options, const volume_config& config) {
  redis_context_ptr c = bus_connect_unix(options.device, {}, std::chrono::milliseconds(5000));
  if (!c || c->err != 0) {
    std::fprintf(stderr, "volume_tune: cannot reach the device's Redis at '%s': %s\n", options.device.c_str(),
                 c ? c->errstr : "out of memory");
    return tune_unreadable;
  }
  // The table name must have been checked by now, as tune_table gives null for one it does not
  // know.
  const volume_table_t& table = *tune_table(options.table);
  std::vector<tune_candidate> candidates;
  std::string error;
  if (const int status = tune_candidates(options, config, candidates, error); status != tune_ok) {
    std::fprintf(stderr, "volume_tune: %s\n", error.c_str());
    return status;
  }
  watch_state w;
  // The recent past, backwards, for where the device stands now: its level and
  // the last ten windows, which the candidates start from.
  std::string last_id = "$";
  {
    redis_reply_ptr recent = device_ask(c.get(), {"XREVRANGE", history_stream, "+", "-", "COUNT", "40"});
    std::vector<device_entry> back;
    if (recent && recent->type == REDIS_REPLY_ARRAY) {
      std::string oldest;
      take_reply(*recent, back, oldest);
      // The newest ID comes first in this reply, and the live read continues right after it, so
      // nothing added in between is missed. With an empty stream "$" stays, which asks for new
      // entries only.
      if (recent->elements > 0) last_id = text_of(recent->element[0]->element[0]);
    }
    // The models must exist before the replay, or the past windows would have no rings to go into.
    for (const tune_candidate& k : candidates) w.models.emplace_back(k);
    // The reply is newest first; walking it backwards restores the order watch_take needs.
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
      if (it->fields.empty()) continue;
      const std::string& kind = it->fields.front().first;
      // The past windows feed the candidates quietly; the rest sets the state.
      if (kind == "noise") {
        double noise = 0;
        if (number(it->fields.front().second, noise)) {
          for (live_model& m : w.models) m.ring.push(noise < history_floor_dbfs ? 0.0 : noise);
        }
      } else {
        watch_take(w, *it, table);
      }
    }
    for (live_model& m : w.models) {
      // Without --start-level the models begin at the level the device has now, whatever the
      // replayed evaluations left in them.
      if (w.level >= 0 && options.start_level < 0) m.config.volume_level = w.level;
    }
  }
  std::printf("watching %s on %s; Ctrl-C ends\n", history_stream, options.device.c_str());
  for (std::size_t i = 0; i < w.models.size(); ++i) {
    std::printf("[%zu] %s\n", i + 1, w.models[i].candidate.settings.c_str());
  }
  std::fflush(stdout);
  for (;;) {
    // Waits up to 5 seconds for entries after last_id. A quiet spell gives a nil reply, which is
    // not an error; a null pointer means the connection failed.
    redis_reply_ptr reply = device_ask(c.get(), {"XREAD", "BLOCK", "5000", "STREAMS", history_stream, last_id});
    if (!reply) {
      std::fprintf(stderr, "volume_tune: the device's Redis went away: %s\n", c->errstr);
      return tune_unreadable;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      std::fprintf(stderr, "volume_tune: the device's Redis refused to read %s: %s\n", history_stream,
                   text_of(reply.get()).c_str());
      return tune_unreadable;
    }
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) continue;  // no window for 5 s: asked again
    std::vector<device_entry> entries;
    // XREAD nests deeper than XRANGE: the first element is the stream, and its second part holds
    // the entries. take_reply moves last_id on, so the next read starts after what was taken here.
    take_reply(*reply->element[0]->element[1], entries, last_id);
    for (const device_entry& e : entries) watch_take(w, e, table);
  }
}

// Sends the words with their lengths, so blanks or percent signs in them need no quoting. The
// pointers reach into `words`, which outlives the call. A null result is a failed connection, with
// the reason in c->errstr; a refusal by Redis comes back as a reply of type REDIS_REPLY_ERROR,
// which callers check for themselves.
redis_reply_ptr device_ask(redisContext* c, const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const std::string& w : words) {
    argv.push_back(w.c_str());
    lengths.push_back(w.size());
  }
  return redis_reply_ptr(
      static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data())));
}
