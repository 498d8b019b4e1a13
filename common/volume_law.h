// The volume law that volume_daemon regulates by and that volume_tune, the
// daemon's --check and the demo reason about: where the gain law begins and
// ends, the range of volume levels, and the configuration's defaults. Each
// number is written here once so that the daemon, the checks that warn about a
// configuration and the installers' tool cannot drift apart; scripts read this
// file rather than copy it (scripts/lib/demo.py).
//
// Errors: this header declares constants only.
#pragma once

#include <cstdint>

// The gain law maps a window's noise level to a gain of 60 to 90 by thresholds
// that fall from the loud end to the quiet end. The microphone array on the
// board delivers a room's noise within about this span; the daemon's gain table
// (volume_daemon/levels.cpp) holds the steps in between.
inline constexpr double volume_law_top_dbfs = -44.5;    // gain 90 from here up
inline constexpr double volume_law_floor_dbfs = -73.7;  // gain 60; quieter is 58 and an empty history slot

// Volume levels index a table of 31 mixer values: 0 is silent, 30 the top.
inline constexpr int32_t volume_law_lowest_level = 0;
inline constexpr int32_t volume_law_highest_level = 30;

// What the daemon takes for a key of volctrl.conf's "volume" section that is
// missing.
inline constexpr int32_t volume_law_default_enc_value = 5;
inline constexpr int32_t volume_law_default_max_volume_out = 26;
inline constexpr int32_t volume_law_default_min_volume_out = 15;
