#include "recommend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "config.h"
#include "config_check.h"
#include "file_handle.h"
#include "regulation.h"
#include "volume_law.h"
#include "volume_tables.h"

namespace {

// enc_value beyond this lifts every target past the top of a quiet room's range:
// no installer wants it, and the search stays small.
constexpr int32_t highest_enc_value = 15;

// Mean levels closer than this count as the same loudness, so that calm and
// range decide between them.
constexpr double loudness_step = 0.5;

// What an evaluation asks of the mixer does not depend on the setting: the
// trend and its gain come from the room alone. Worked out once per recording.
std::vector<int32_t> asked_values(const tune_result& metered) {
  std::vector<int32_t> values;
  values.reserve(metered.evaluations.size());
  for (const evaluation_row& e : metered.evaluations) values.push_back(regulation_mixer_value(e.noise_gain));
  return values;
}

// The run of `config` over one recording, by the daemon's own step rule.
void regulate(const std::vector<int32_t>& asked, const tune_result& metered, const volume_table_t& table,
              volume_config config, std::vector<evaluation_row>& rows) {
  rows.resize(asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const volume_step step = volume_tables_plan_step(table, asked[i], config);
    config.volume_level = step.level;
    rows[i] = metered.evaluations[i];
    rows[i].level = step.level;
    rows[i].mixer_set = step.set_mixer;
  }
}

struct prepared_input {
  const tune_result* metered;
  double weight;
  std::vector<int32_t> asked;
};

recommend_figures figures_of(const std::vector<prepared_input>& inputs, const volume_table_t& table,
                             const volume_config& config, std::vector<evaluation_row>& rows) {
  recommend_figures f;
  double weights = 0;
  for (const prepared_input& in : inputs) {
    regulate(in.asked, *in.metered, table, config, rows);
    const tune_summary s = report_summary(rows, in.metered->seconds, config);
    f.changes_per_minute += in.weight * s.changes_per_minute;
    f.share_at_min += in.weight * s.share_at_min;
    f.share_at_max += in.weight * s.share_at_max;
    f.mean_level += in.weight * s.mean_level;
    weights += in.weight;
  }
  if (weights > 0) {
    f.changes_per_minute /= weights;
    f.share_at_min /= weights;
    f.share_at_max /= weights;
    f.mean_level /= weights;
  }
  return f;
}

std::vector<prepared_input> prepare(const std::vector<recommend_input>& inputs) {
  std::vector<prepared_input> prepared;
  for (const recommend_input& in : inputs) prepared.push_back({in.metered, in.weight, asked_values(*in.metered)});
  return prepared;
}

// How far outside the goals, each excess relative to its goal (a goal of 0 as if
// a little above, so that every excess counts).
double miss_of(const recommend_figures& f, const tune_goals& goals) {
  auto excess = [](double value, double goal) { return std::max(0.0, value - goal) / std::max(goal, 0.1); };
  return excess(f.changes_per_minute, goals.changes_per_minute) + excess(100 * f.share_at_max, goals.percent_at_limit) +
         excess(100 * f.share_at_min, goals.percent_at_limit);
}

std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string why_of(const recommend_proposal& p, const tune_goals& goals, double base_mean) {
  const recommend_figures& f = p.figures;
  std::vector<std::string> missed;
  if (f.changes_per_minute > goals.changes_per_minute) {
    missed.push_back(fixed(f.changes_per_minute, 2) + " changes a minute, over " + fixed(goals.changes_per_minute, 2));
  }
  if (100 * f.share_at_max > goals.percent_at_limit) {
    missed.push_back(fixed(100 * f.share_at_max, 1) + "% at max_volume_out, over " + fixed(goals.percent_at_limit, 1) +
                     "%");
  }
  if (100 * f.share_at_min > goals.percent_at_limit) {
    missed.push_back(fixed(100 * f.share_at_min, 1) + "% at min_volume_out, over " + fixed(goals.percent_at_limit, 1) +
                     "%");
  }
  std::string why = missed.empty() ? "meets every goal" : "misses";
  for (std::size_t i = 0; i < missed.size(); ++i) why += (i == 0 ? " " : "; ") + missed[i];
  why += "; mean level " + fixed(f.mean_level, 2) + " against " + fixed(base_mean, 2) + " as configured; range " +
         std::to_string(p.config.vol_min) + "-" + std::to_string(p.config.vol_max) + " (" +
         std::to_string(p.config.vol_max - p.config.vol_min + 1) + " levels)";
  return why;
}

// The order of the proposals: the goals, the loudness kept, range, calm,
// nearness. The goals already say how much movement the site takes; within
// them, the wider range follows more of the room.
auto rank_of(const recommend_proposal& p, double base_mean, const volume_config& base) {
  const int distance = std::abs(p.config.enc_value - base.enc_value) + std::abs(p.config.vol_min - base.vol_min) +
                       std::abs(p.config.vol_max - base.vol_max);
  return std::make_tuple(p.miss, std::round(std::abs(p.figures.mean_level - base_mean) / loudness_step),
                         -(p.config.vol_max - p.config.vol_min), std::round(p.figures.changes_per_minute * 100),
                         distance);
}

// Whether a proposal tells the installer something the one before did not:
// other bounds, or other figures. enc_value alone, with the same figures, does not.
bool apart(const recommend_proposal& a, const recommend_proposal& b) {
  const recommend_figures& x = a.figures;
  const recommend_figures& y = b.figures;
  const bool other_bounds =
      std::abs(a.config.vol_min - b.config.vol_min) + std::abs(a.config.vol_max - b.config.vol_max) >= 2;
  const bool other_figures =
      std::abs(x.mean_level - y.mean_level) >= 0.25 || std::abs(x.changes_per_minute - y.changes_per_minute) >= 0.1 ||
      std::abs(x.share_at_min - y.share_at_min) >= 0.01 || std::abs(x.share_at_max - y.share_at_max) >= 0.01;
  return other_bounds || other_figures;
}

}  // namespace

recommend_figures recommend_figures_of(const std::vector<recommend_input>& inputs, const volume_table_t& table,
                                       const volume_config& config) {
  std::vector<evaluation_row> rows;
  return figures_of(prepare(inputs), table, config, rows);
}

std::vector<recommend_proposal> recommend_search(const std::vector<recommend_input>& inputs,
                                                 const volume_table_t& table, const volume_config& base,
                                                 int start_level, const tune_goals& goals, std::size_t how_many) {
  const std::vector<prepared_input> prepared = prepare(inputs);
  std::vector<evaluation_row> rows;
  const double base_mean = figures_of(prepared, table, base, rows).mean_level;
  std::vector<recommend_proposal> all;
  for (int32_t enc = 0; enc <= highest_enc_value; ++enc) {
    for (int32_t low = goals.band_low; low <= goals.band_high; ++low) {
      for (int32_t high = low; high <= goals.band_high; ++high) {
        recommend_proposal p;
        p.config = base;
        p.config.enc_value = enc;
        p.config.vol_min = low;
        p.config.vol_max = high;
        p.config.volume_level = start_level >= 0 ? start_level : low;
        p.figures = figures_of(prepared, table, p.config, rows);
        p.miss = miss_of(p.figures, goals);
        all.push_back(p);
      }
    }
  }
  std::sort(all.begin(), all.end(), [&](const recommend_proposal& a, const recommend_proposal& b) {
    return rank_of(a, base_mean, base) < rank_of(b, base_mean, base);
  });
  std::vector<recommend_proposal> best;
  for (const recommend_proposal& p : all) {
    if (best.size() == how_many) break;
    if (std::all_of(best.begin(), best.end(), [&](const recommend_proposal& b) { return apart(b, p); })) {
      best.push_back(p);
    }
  }
  for (recommend_proposal& p : best) p.why = why_of(p, goals, base_mean);
  return best;
}

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A line as iniparser reads it: a section's name, a key, or neither.
struct ini_line {
  std::string section;  // lower case, for "[name]"
  std::string key;      // lower case, for "key = value"
};

ini_line read_line(const std::string& line) {
  const std::string t = trimmed(line);
  ini_line l;
  if (t.empty() || t[0] == ';' || t[0] == '#') return l;
  if (t[0] == '[' && t.back() == ']') {
    l.section = lower(trimmed(t.substr(1, t.size() - 2)));
    return l;
  }
  const auto eq = t.find('=');
  if (eq != std::string::npos) l.key = lower(trimmed(t.substr(0, eq)));
  return l;
}

// `line`, a key's, with its value replaced: the text up to the value and any
// comment after it kept.
std::string with_value(const std::string& line, const std::string& value) {
  const auto eq = line.find('=');
  auto at = line.find_first_not_of(" \t", eq + 1);
  if (at == std::string::npos) return line.substr(0, eq + 1) + " " + value;
  std::size_t end = at;
  if (line[at] == '"' || line[at] == '\'') {
    const auto close = line.find(line[at], at + 1);
    end = close == std::string::npos ? line.size() : close + 1;
  } else {
    end = std::min(line.find_first_of(";#", at), line.size());
    while (end > at && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  }
  return line.substr(0, at) + value + line.substr(end);
}

}  // namespace

std::string recommend_config_text(const std::string& config_text, const volume_config& chosen) {
  const std::pair<const char*, int32_t> wanted[] = {
      {"enc_value", chosen.enc_value}, {"max_volume_out", chosen.vol_max}, {"min_volume_out", chosen.vol_min}};
  // Lines without their ends; a byte-order mark stays with the first.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= config_text.size();) {
    const auto end = config_text.find('\n', at);
    if (end == std::string::npos) {
      if (at < config_text.size()) lines.push_back(config_text.substr(at));
      break;
    }
    lines.push_back(config_text.substr(at, end - at));
    at = end + 1;
  }
  const bool crlf = !lines.empty() && !lines.front().empty() && lines.front().back() == '\r';
  const std::string eol = crlf ? "\r\n" : "\n";
  const std::string bom = "\xEF\xBB\xBF";

  bool found[3] = {};
  bool in_volume = false;
  std::size_t section_end = std::string::npos;  // after the last line of the last "volume" section that holds text
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    const bool cr = !line.empty() && line.back() == '\r';
    std::string body = cr ? line.substr(0, line.size() - 1) : line;
    const std::string lead = i == 0 && body.rfind(bom, 0) == 0 ? bom : "";
    body = body.substr(lead.size());
    const ini_line l = read_line(body);
    if (!l.section.empty()) {
      in_volume = l.section == "volume";
      if (in_volume) section_end = i + 1;
      continue;
    }
    if (!in_volume) continue;
    if (!trimmed(body).empty()) section_end = i + 1;
    for (std::size_t k = 0; k < std::size(wanted); ++k) {
      if (l.key == wanted[k].first) {
        found[k] = true;
        line = lead + with_value(body, std::to_string(wanted[k].second)) + (cr ? "\r" : "");
      }
    }
  }
  std::vector<std::string> added;
  for (std::size_t k = 0; k < std::size(wanted); ++k) {
    if (!found[k]) added.push_back(std::string(wanted[k].first) + " = " + std::to_string(wanted[k].second));
  }
  std::string out;
  const bool ends_open = !config_text.empty() && config_text.back() != '\n';
  if (section_end == std::string::npos && !added.empty()) {
    out = config_text + (ends_open ? eol : "") + "[volume]" + eol;
    for (const std::string& a : added) out += a + eol;
    // The untouched lines come back as they were; only the keys are new.
    return out;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || !ends_open) out += "\n";
    if (i + 1 == section_end) {
      if (i + 1 == lines.size() && ends_open && !added.empty()) out += eol;
      for (const std::string& a : added) out += a + eol;
    }
  }
  return out;
}

bool recommend_write_config(const std::string& config_text, const volume_config& chosen, const std::string& path,
                            std::string& error) {
  namespace fs = std::filesystem;
  auto fault = [&](const std::string& what) {
    error = "cannot write the configuration '" + path + "': " + what;
    return false;
  };
  const std::string text = recommend_config_text(config_text, chosen);
  struct stat before {};
  const bool existed = stat(path.c_str(), &before) == 0;
  const fs::path folder = fs::path(path).has_parent_path() ? fs::path(path).parent_path() : fs::path(".");
  std::string temporary = (folder / ".volume_tune-config.XXXXXX").string();
  unique_fd out(mkostemp(temporary.data(), O_CLOEXEC));
  if (out.get() < 0) return fault(std::strerror(errno));
  mode_t mode = before.st_mode & 07777;
  if (!existed) {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  bool written = true;
  for (std::size_t at = 0; written && at < text.size();) {
    const ssize_t n = write(out.get(), text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    at += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  }
  written = written && fchmod(out.get(), mode) == 0 && fsync(out.get()) == 0 && close(out.release()) == 0;
  if (!written) {
    const std::string why = std::strerror(errno);
    std::remove(temporary.c_str());
    return fault(why);
  }
  // Read back as the daemon reads it: a file whose values it would take
  // otherwise never replaces the one given.
  const dictionary_ptr dict = config_load_ini(temporary);
  const volume_config taken = dict ? volume_check_keys_taken(dict.get()) : volume_config{};
  if (!dict || taken.enc_value != chosen.enc_value || taken.vol_min != chosen.vol_min ||
      taken.vol_max != chosen.vol_max) {
    std::remove(temporary.c_str());
    return fault("the daemon would not read the values written into it as written; nothing was replaced");
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    std::remove(temporary.c_str());
    return fault(why);
  }
  return true;
}
