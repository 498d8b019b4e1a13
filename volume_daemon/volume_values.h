// The plain values of volume_daemon: the configuration, a volume table and what
// one step of the step rule decides. Nothing here belongs to the running process,
// so the pure cores, the tests and volume_tune share them.
//
// Errors: (d) nothing here can fail; volume_level_clamp gives a level,
// regulation_mode_of and volume_config_field_loaded values.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "volume_law.h"

// Volume levels index a volume table: 0 is silent, the law's highest level the
// table's top.
inline constexpr int32_t lowest_volume_level = volume_law_lowest_level;
inline constexpr int32_t highest_volume_level = volume_law_highest_level;

// One volume table: the raw values of the mixer control "Master" for the volume
// levels 0 to 30.
using volume_table_t = std::array<int32_t, highest_volume_level + 1>;

// A level from anywhere (configuration, other services) held within the table.
constexpr int64_t volume_level_clamp(int64_t level) {
  return std::clamp<int64_t>(level, lowest_volume_level, highest_volume_level);
}

// The regulation modes of "volume:enc_enable". The record below keeps the mode
// as the plain word it always was; code that decides by the mode converts it at
// that edge and compares names, never bare numbers.
enum class regulation_mode : int32_t {
  disabled = 0,       // noise is metered and published, the volume left alone
  preprocessing = 1,  // regulates; any service pauses it
  realtime = 2,       // regulates while services play; a SIP call with echo cancellation pauses it
};

// The mode an `enc_enable` word holds; any other value is disabled.
constexpr regulation_mode regulation_mode_of(int32_t enc_enable) {
  return enc_enable == static_cast<int32_t>(regulation_mode::preprocessing) ? regulation_mode::preprocessing
         : enc_enable == static_cast<int32_t>(regulation_mode::realtime)    ? regulation_mode::realtime
                                                                            : regulation_mode::disabled;
}

// Configuration and the current volume level, as plain values. The regulation
// thread hands a copy of this record to the step rule at every evaluation.
struct volume_config {
  int32_t is_t5 = 0;         // model ends in "T5": the wireless-microphone kit is switched
  int32_t echocancel = 0;    // "sip_advance:echocancel" is exactly "yes"
  int32_t enc_enable = 0;    // a regulation_mode: 0 disabled, 1 preprocessing, 2 realtime
  int32_t enc_value = 0;     // levels added to the noise-derived level
  int32_t vol_max = 0;       // highest volume level
  int32_t vol_min = 0;       // lowest volume level
  int32_t volume_level = 0;  // current volume level
};

// Whether a loaded configuration file sets `field` (load_volume_config): the four
// "volume" keys and echocancel. is_t5 (the model, read once at start-up) and
// volume_level (the base level and the regulation's steps) have writers of their
// own, so a reload leaves them as they are.
constexpr bool volume_config_field_loaded(int32_t volume_config::*field) {
  return field != &volume_config::is_t5 && field != &volume_config::volume_level;
}

// What one application of the step rule does.
struct volume_step {
  int32_t level = 0;        // the new volume level
  bool set_mixer = false;   // whether the mixer is set
  int32_t mixer_value = 0;  // the value to set when set_mixer
};
