/*
 * Turns the daemon's shared record into what the service manager hears: readiness, a status line
 * and watchdog pings. Each turn of the supervision thread copies the atomics into a plain view,
 * and the status text and the decision to ping are both worked out from that copy. Worker threads
 * feed the record through busy_mark and supervision_connected, and the latter can wake the thread
 * early. Everything else is polled, so a change shows up at the next tick.
 */
#include "supervision.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "capture.h"
#include "service_notify.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Status changes are looked for this often when the watchdog asks for no sooner.
constexpr microseconds status_poll = milliseconds(1000);
// However short the manager's period, the loop never turns faster than this.
constexpr microseconds shortest_tick = milliseconds(50);

// What each busy_thread slot is called in the status line.
constexpr const char* busy_names[] = {"regulation", "call events", "service events", "base-volume messages"};
// Names are found by enum value, so their order must follow busy_thread; this check catches only a
// wrong count.
static_assert(std::size(busy_names) == busy_thread_count);

// What start-up waits for, by startup_connection bit.
constexpr struct {
  startup_connection bit;
  const char* name;
} startup_names[] = {
    {call_subscription, "session-channel"},
    {service_subscription, "volume-event-channel"},
    {base_volume_connection, "volume-value-update"},
};

// While it sends a window the thread reads nothing, whatever the microphone does.
int64_t supervision_publish_allowance(const supervision_view& v) {
  return v.capture_phase == capture_publishing ? capture_publish_allowance_ms : 0;
}

// The limit is 3000 ms as a rule and 3000 + 4000 = 7000 ms while a window is being published.
// Without a running thread there is nothing to stall, so old timestamps are ignored.
bool supervision_capture_stalled(const supervision_view& v, int64_t now_ms) {
  return v.capture_running &&
         now_ms - v.capture_alive_ms >= capture_stalled_after_ms + supervision_publish_allowance(v);
}

bool supervision_microphone_silent(const supervision_view& v, int64_t now_ms) {
  // A thread on its way out for a call delivers nothing on purpose.
  return v.capture_running && !v.sip_active &&
         now_ms - v.capture_frames_ms >= capture_silent_after_ms + supervision_publish_allowance(v);
}

// The order of the tests matters: a stalled thread delivers no blocks either, so the stall is
// tested before silence, and both before the phase, which may be left from before the trouble.
const char* capture_words(const supervision_view& v, int64_t now_ms) {
  if (!v.capture_running) return v.sip_active ? "capture paused by a SIP call" : "not capturing";
  if (supervision_capture_stalled(v, now_ms)) return "capture stalled (no sign of life for over 3 s)";
  // Whatever the thread does meanwhile (waiting, releasing, opening again), one
  // line for as long as the silence lasts.
  if (supervision_microphone_silent(v, now_ms))
    return "microphone silent (no audio for over 3 s), opened again every 4 s";
  switch (v.capture_phase) {
    case capture_metering:
    case capture_publishing:
      return "capturing";
    case capture_retrying:
      return "capture device missing or lost, retried every 2 s";
    case capture_starting:
    default:
      return "opening the capture device";
  }
}

// The disabled mode is tested first, so it is reported whatever the service flags say.
const char* regulation_words(const supervision_view& v) {
  if (regulation_mode_of(v.enc_enable) == regulation_mode::disabled) return "regulation disabled";
  if (v.regulating) return "regulation on";
  if (v.sip_active || v.other_service_on) return "regulation paused by a service";
  return "regulation paused";
}

// Zero means idle and has to be ruled out first; taken as a time it would look like work begun at
// the clock's epoch.
bool handler_stalled(const supervision_view& v, int thread, int64_t now_ms) {
  const int64_t since = v.busy_since_ms[thread];
  return since != 0 && now_ms - since >= handler_stalled_after_ms;
}

// Each word is loaded on its own, so the view may mix moments a few instructions apart, but every
// decision of one turn then rests on the same values.
supervision_view supervision_snapshot(const volume_daemon_state& volume_state) {
  supervision_view v;
  v.capture_running = volume_state.capture_running.load() != 0;
  v.capture_phase = volume_state.capture_phase.load();
  v.capture_alive_ms = volume_state.capture_alive_ms.load();
  v.capture_frames_ms = volume_state.capture_frames_ms.load();
  v.sip_active = volume_state.sip_active.load() != 0;
  v.other_service_on = volume_state.broadcast_active.load() != 0 || volume_state.multicast_active.load() != 0 ||
                       volume_state.onvif_active.load() != 0;
  v.regulating = volume_state.regulating.load() != 0;
  const volume_config c = volume_state.volume_config.load();
  v.enc_enable = c.enc_enable;
  v.volume_level = c.volume_level;
  v.vol_min = c.vol_min;
  v.vol_max = c.vol_max;
  for (int i = 0; i < busy_thread_count; ++i) v.busy_since_ms[i] = volume_state.busy_since_ms[i].load();
  v.connections_up = volume_state.connections_up.load();
  return v;
}

}  // namespace

std::string supervision_status(const supervision_view& v, int64_t now_ms) {
  std::string line;
  if ((v.connections_up & all_startup_connections) != all_startup_connections) {
    line = "waiting for Redis:";
    const char* separator = " ";
    for (const auto& s : startup_names) {
      if ((v.connections_up & s.bit) != 0) continue;
      line += separator;
      line += s.name;
      separator = ", ";
    }
    line += "; ";
  }
  for (int i = 0; i < busy_thread_count; ++i) {
    if (!handler_stalled(v, i, now_ms)) continue;
    line += busy_names[i];
    line += " stalled (busy for over 7 s); ";
  }
  // The buffer bounds only this last part, which snprintf would cut rather than overrun; the parts
  // of varying number before it grow in the string.
  char rest[192];
  std::snprintf(rest, sizeof rest, "%s; %s; volume level %d (%d..%d)", capture_words(v, now_ms), regulation_words(v),
                v.volume_level, v.vol_min, v.vol_max);
  return line + rest;
}

bool supervision_progressing(const supervision_view& v, int64_t now_ms) {
  if (supervision_capture_stalled(v, now_ms)) return false;
  for (int i = 0; i < busy_thread_count; ++i) {
    if (handler_stalled(v, i, now_ms)) return false;
  }
  return true;
}

// The slot holds one start time and no count, so marks on the same slot must not nest: the inner
// one's end would show the thread idle.
busy_mark::busy_mark(volume_daemon_state& volume_state, busy_thread thread)
    : slot_(volume_state.busy_since_ms[thread]) {
  // Never 0, which means idle: the steady clock is far past its epoch.
  slot_.store(std::max<int64_t>(capture_clock_ms(), 1));
}

busy_mark::~busy_mark() { slot_.store(0); }

// fetch_or returns the earlier bits, so just one caller sees the set become complete. With 3 set,
// adding 4 gives 7 and wakes the thread; adding 4 again finds 7 already there and returns.
void supervision_connected(volume_daemon_state& volume_state, startup_connection which) {
  const uint32_t before = volume_state.connections_up.fetch_or(which);
  if ((before | which) != all_startup_connections || before == all_startup_connections) return;
  supervision_wake& w = volume_state.supervision;
  // Under the lock, so the thread cannot miss it between its test and its wait.
  std::lock_guard<std::mutex> held(w.lock);
  w.wake.notify_all();
}

void supervision_thread(volume_daemon_state& volume_state) {
  const service_notifier& notifier = volume_state.notifier;
  const microseconds interval = service_notify_watchdog_interval(notifier);
  // An interval of 10 s gives a tick of 1 s, one of 20 ms gives 50 ms, and zero, meaning no pings,
  // leaves the plain 1 s status poll.
  const microseconds tick = interval.count() > 0 ? std::clamp(interval, shortest_tick, status_poll) : status_poll;
  bool ready_told = false;
  bool pinged = false;
  std::chrono::steady_clock::time_point last_ping;
  std::string last_status;
  supervision_wake& w = volume_state.supervision;
  const auto all_connected = [&] { return volume_state.connections_up.load() == all_startup_connections; };
  for (;;) {
    const supervision_view v = supervision_snapshot(volume_state);
    // Read after the snapshot, so times already in the view are not later than this one and the
    // ages do not come out negative.
    const int64_t now_ms = capture_clock_ms();
    if (!ready_told && v.connections_up == all_startup_connections) {
      service_notify_ready(notifier);
      ready_told = true;
    }
    const std::string status = supervision_status(v, now_ms);
    if (status != last_status) {
      service_notify_status(notifier, status);
      last_status = status;
    }
    const auto now = std::chrono::steady_clock::now();
    // Half the period less one tick: the next turn may come a whole tick late.
    if (interval.count() > 0 && (!pinged || now - last_ping >= interval - tick) && supervision_progressing(v, now_ms)) {
      service_notify_watchdog(notifier);
      pinged = true;
      last_ping = now;
    }
    std::unique_lock<std::mutex> held(w.lock);
    // The predicate ends the wait at once if the last connection came after the snapshot. Once
    // READY=1 is sent it stays false, so the thread sleeps whole ticks; without the ready_told
    // test it would spin.
    w.wake.wait_for(held, tick, [&] { return !ready_told && all_connected(); });
  }
}
