// --recommend: the settings of the step rule (enc_value, min_volume_out,
// max_volume_out) searched over one or several metered recordings for the goals
// an installer states, and the chosen values written into a copy of the device's
// volctrl.conf. The mode (enc_enable) is not searched: it changes only which
// services pause regulation, which a recording does not show; the volume table
// is the board's wiring, not a setting.
//
// Errors: recommend_search cannot fail (d); recommend_write_config follows (a):
// false when not done, with one line in `error` that main, the tool's one
// boundary, prints.
#pragma once

#include <string>
#include <vector>

#include "command_line.h"
#include "report.h"
#include "run.h"

// One metered recording and how much it counts.
struct recommend_input {
  const tune_result* metered = nullptr;
  double weight = 1;
};

// A setting's figures over every recording, each recording's weighted as given.
struct recommend_figures {
  double changes_per_minute = 0;
  double share_at_min = 0;  // 0 to 1
  double share_at_max = 0;
  double mean_level = 0;
};

struct recommend_proposal {
  volume_config config;  // the base configuration with the three keys searched
  recommend_figures figures;
  double miss = 0;  // how far outside the goals, summed relative to each goal; 0 when every goal is met
  std::string why;  // one line: the goals met or missed, and what set it ahead of the next
};

// The figures of `config` over the recordings, as report_summary gives them for
// one, averaged by weight.
recommend_figures recommend_figures_of(const std::vector<recommend_input>& inputs, const volume_table_t& table,
                                       const volume_config& config);

// The best `how_many` settings for `goals`, best first. The bounds lie within the
// goal's band; enc_value runs from 0 to 15. Settings that meet every goal come
// first, the one whose mean level is nearest `base`'s (the loudness chosen for
// the site) ahead, then the wider range (the volume follows more of the room),
// then the calmer (fewer changes), then the nearer to `base`. When none meets them all, the nearest misses. Each
// proposal differs from those before it in its bounds (2 levels or more in all)
// or in its figures, so that the few shown are not one setting three times.
// `start_level` >= 0 is the start level of every run; -1 starts each at its
// min_volume_out, as the daemon starts.
std::vector<recommend_proposal> recommend_search(const std::vector<recommend_input>& inputs,
                                                 const volume_table_t& table, const volume_config& base,
                                                 int start_level, const tune_goals& goals, std::size_t how_many);

// Writes `config_text` (the file --config read) to `path` with the proposal's
// enc_value, max_volume_out and min_volume_out in its "volume" section: a key's
// line keeps its place, its spelling and any comment after the value; a key the
// section lacks is added at its end; a file without the section gets one. Every
// other line stays byte for byte. The file is replaced in one step.
[[nodiscard]] bool recommend_write_config(const std::string& config_text, const volume_config& chosen,
                                          const std::string& path, std::string& error);

// The text of the "volume" keys of `config_text` with the three values set, as
// recommend_write_config writes it.
std::string recommend_config_text(const std::string& config_text, const volume_config& chosen);
