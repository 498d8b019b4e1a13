/*
 * Turns one message text into a stored volume level and has the configuration applied again; each
 * rejected message returns before the level is touched.
 */
#include "base_volume.h"

#include <algorithm>
#include <cstdio>

#include "json_message.h"
#include "volume_state.h"
#include "workers.h"

namespace {

constexpr double lowest_level = 0.0;
constexpr double highest_level = 30.0;

}  // namespace

void base_volume_handle_message(volume_daemon_state& volume_state, const char* text) {
  if (volume_state.debug.load() != 0) std::printf("Msg [%s]\n", text);
  const json_ptr json = json_parse(text);
  if (!json) {
    std::printf("parse failed!\n");
    return;
  }
  // The item belongs to the tree `json` owns, and the key matches in any letter case.
  const cJSON* out = cJSON_GetObjectItem(json.get(), "volume_out");
  if (out == nullptr) return;
  if (!cJSON_IsNumber(out)) {
    std::printf("volume_out is not a number, ignored\n");
    return;
  }
  // Clamped as a double first, so no value is out of range for the int.
  const double level = std::clamp(out->valuedouble, lowest_level, highest_level);
  // The cast drops the fraction: 12.9 gives 12, while 45 was already clamped to 30.
  volume_state.volume_config.volume_level.store(static_cast<int32_t>(level));
  apply_config(volume_state);
}
