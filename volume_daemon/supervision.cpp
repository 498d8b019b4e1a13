#include "supervision.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "capture.h"
#include "service_notify.h"
#include "volume_state.h"

namespace {

// Status changes are looked for this often when the watchdog asks for no sooner.
constexpr int64_t status_poll_ms = 1000;

const char* capture_words(const supervision_view& v) {
  if (!v.capture_running) return v.sip_active ? "capture paused by a SIP call" : "not capturing";
  switch (v.capture_phase) {
    case capture_metering:
      return "capturing";
    case capture_retrying:
      return "capture device missing or lost, retried every 2 s";
    case capture_starting:
    default:
      return "opening the capture device";
  }
}

const char* regulation_words(const supervision_view& v) {
  if (v.enc_enable == 0) return "regulation disabled";
  if (v.regulating) return "regulation on";
  if (v.sip_active || v.other_service_on) return "regulation paused by a service";
  return "regulation paused";
}

}  // namespace

supervision_view supervision_snapshot() {
  supervision_view v;
  v.capture_running = volume_state.capture_running.load() != 0;
  v.capture_phase = volume_state.capture_phase.load();
  v.capture_alive_ms = volume_state.capture_alive_ms.load();
  v.sip_active = volume_state.sip_active.load() != 0;
  v.other_service_on = volume_state.broadcast_active.load() != 0 ||
                       volume_state.multicast_active.load() != 0 ||
                       volume_state.onvif_active.load() != 0;
  v.regulating = volume_state.regulating.load() != 0;
  const volume_config c = volume_state.volume_config.load();
  v.enc_enable = c.enc_enable;
  v.volume_level = c.volume_level;
  v.vol_min = c.vol_min;
  v.vol_max = c.vol_max;
  return v;
}

std::string supervision_status(const supervision_view& v) {
  char line[192];
  std::snprintf(line, sizeof line, "%s; %s; volume level %d (%d..%d)", capture_words(v),
                regulation_words(v), v.volume_level, v.vol_min, v.vol_max);
  return line;
}

bool supervision_progressing(const supervision_view& v, int64_t now_ms, int64_t limit_ms) {
  if (!v.capture_running) return true;
  return now_ms - v.capture_alive_ms < limit_ms;
}

void supervision_thread(const service_notifier& notifier) {
  const int64_t watchdog_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(notifier.watchdog).count();
  const int64_t tick_ms = watchdog_ms > 0 ? std::min(watchdog_ms / 2, status_poll_ms) : status_poll_ms;
  int64_t last_ping_ms = 0;
  std::string last_status;
  for (;;) {
    const supervision_view v = supervision_snapshot();
    const std::string status = supervision_status(v);
    if (status != last_status) {
      service_notify_status(notifier, status);
      last_status = status;
    }
    const int64_t now = capture_clock_ms();
    // Half the period less one tick: the next tick may come a whole tick late.
    if (watchdog_ms > 0 && now - last_ping_ms >= watchdog_ms / 2 - tick_ms &&
        supervision_progressing(v, now, watchdog_ms)) {
      service_notify_watchdog(notifier);
      last_ping_ms = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(tick_ms));
  }
}
