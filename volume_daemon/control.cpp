#include "control.h"

#include <cstdio>

#include "capture.h"
#include "config.h"
#include "regulation.h"
#include "thread_util.h"
#include "volume_state.h"
#include "volume_tables.h"

void clear_service_flags() {
  volume_state.sip_active.store(0);
  volume_state.broadcast_active.store(0);
  volume_state.multicast_active.store(0);
  volume_state.onvif_active.store(0);
}

void apply_config() {
  volume_state.volume_table.store(select_volume_table());
  // Loaded into a copy and stored only when complete, so a failed reload keeps the
  // values in force.
  volume_config loaded = volume_state.volume_config.load();
  if (load_volume_config(loaded) == 1) volume_state.volume_config.store_loaded(loaded);
  start_capture();
  if (volume_state.volume_config.enc_enable.load() == 0) {
    stop_regulation();
  } else {
    start_regulation();
  }
}

void start_capture() {
  // Test and set in one step: two threads starting capture at once create one.
  int32_t none = 0;
  if (!volume_state.capture_running.compare_exchange_strong(none, 1)) return;
  if (!start_detached(capture_thread)) {
    std::printf("create capture thread failed\n");
    volume_state.capture_running.store(0);
  }
}

void start_regulation() {
  start_capture();
  if (volume_state.volume_config.enc_enable.load() == 0) {
    stop_regulation();
    return;
  }
  ensure_regulation_thread();
}
