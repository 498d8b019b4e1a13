/*
 * Turns messages from the call and service channels into pause or resume requests, service flags
 * and wireless microphone switching. For each channel a decision function maps the payload or its
 * strings to an action without touching the daemon's state, and a handler applies that action to
 * the shared volume_daemon_state. Requests are recorded in that state first, and workers_reconcile
 * is called afterwards to act on them. The two listen functions at the end connect the handlers to
 * the bus, passing the state through as an untyped context pointer.
 */
#include "listeners.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "board.h"
#include "bus_listen.h"
#include "config.h"
#include "device_paths.h"
#include "json_message.h"
#include "supervision.h"
#include "volume_state.h"
#include "workers.h"

namespace {

// A rule of the call table; a null direction matches any direction.
struct call_rule {
  const char* direction;
  const char* type;
  regulation_change action;
};

// First match wins. A call itself never pauses the daemon: that comes with the
// "SIP" service event.
constexpr call_rule call_rules[] = {
    {"incoming", "CALL_CLOSED", regulation_change::none},   {"outgoing", "CALL_CLOSED", regulation_change::none},
    {"incoming", "CALL_INCOMING", regulation_change::none}, {"outgoing", "CALL_OUTGOING", regulation_change::none},
    {nullptr, "LOOP_TEST_START", regulation_change::stop},  {nullptr, "LOOP_TEST_STOP", regulation_change::start},
};

// Index into service_names, and so into service_flags; the assertion below stops the build if SIP
// moves from the front.
constexpr int sip_service = 0;
static_assert(std::string_view(service_names[sip_service]) == "SIP");

// Each service's flag, in the order of service_names.
constexpr std::atomic<int32_t> volume_daemon_state::*service_flags[] = {
    &volume_daemon_state::sip_active,
    &volume_daemon_state::broadcast_active,
    &volume_daemon_state::multicast_active,
    &volume_daemon_state::onvif_active,
};
// find_service's result indexes service_flags, so both tables need the same length. Only the count
// is checked here: a reordering of service_names must be repeated by hand in service_flags.
static_assert(std::size(service_flags) == std::size(service_names));

// Exact, case-sensitive match. Null is accepted because json_string_member gives null for an
// absent or non-string name; -1 stands for both that and an unknown name.
int find_service(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < static_cast<int>(std::size(service_names)); ++i) {
    if (std::strcmp(name, service_names[i]) == 0) return i;
  }
  return -1;
}

bool any_service_on(const volume_daemon_state& volume_state) {
  for (const auto flag : service_flags) {
    if ((volume_state.*flag).load() != 0) return true;
  }
  return false;
}

// What the rules decided, as inputs of the workers: a pause or a resume.
void request_regulation_change(volume_daemon_state& volume_state, regulation_change change) {
  // regulation_change::none matches neither test, so callers may pass a decision on unfiltered.
  if (change == regulation_change::stop) volume_state.request_pause();
  if (change == regulation_change::start) volume_state.request_resume();
}

void echo_if_debug(const volume_daemon_state& volume_state, const char* payload) {
  if (volume_state.debug.load() != 0) std::printf("Msg [%s]\n", payload);
}

// The record a listener's handlers get back as their context.
volume_daemon_state& state_of(void* context) { return *static_cast<volume_daemon_state*>(context); }

}  // namespace

// Both strings must be present, even for the rows that match any direction: LOOP_TEST_START
// without a direction gives none. With direction "incoming" it passes over four rows on type, then
// matches the fifth and gives stop.
regulation_change listeners_call_event_action(const char* direction, const char* type) {
  if (direction == nullptr || type == nullptr) return regulation_change::none;
  for (const call_rule& rule : call_rules) {
    if (std::strcmp(type, rule.type) != 0) continue;
    if (rule.direction != nullptr && std::strcmp(direction, rule.direction) != 0) continue;
    return rule.action;
  }
  return regulation_change::none;
}

void listeners_handle_call_event(volume_daemon_state& volume_state, const char* payload) {
  echo_if_debug(volume_state, payload);
  const json_ptr event = json_parse(payload);
  if (!event) {
    std::printf("parse failed!\n");
    return;
  }
  // The two strings point into the tree owned by `event`, which therefore has to stay alive
  // through this call.
  const regulation_change action = listeners_call_event_action(json_string_member(event.get(), "direction"),
                                                               json_string_member(event.get(), "type"));
  if (action != regulation_change::none) {
    request_regulation_change(volume_state, action);
    workers_reconcile(volume_state);
  }
}

// A payload that does not parse, an unknown service or an action other than "on" and "off" returns
// the default service_action, which the handler drops by its negative service.
service_action listeners_service_event_action(const char* payload, int32_t enc_enable, int32_t echocancel) {
  service_action a;
  const json_ptr event = json_parse(payload);
  if (!event) return a;
  const int service = find_service(json_string_member(event.get(), "name"));
  if (service < 0) return a;
  const char* action = json_string_member(event.get(), "action");
  if (action == nullptr) return a;

  if (std::strcmp(action, "on") == 0) {
    a.service = service;
    a.on = true;
    // In preprocessing mode any service stops regulation. In other modes only SIP does, and only
    // with echocancel at 1; another service then still stops the microphone below but asks for no
    // regulation stop.
    if (regulation_mode_of(enc_enable) == regulation_mode::preprocessing ||
        (service == sip_service && echocancel == 1)) {
      a.regulation = regulation_change::stop;
    }
    a.mic = mic_request::stop;
  } else if (std::strcmp(action, "off") == 0) {
    a.service = service;
    a.on = false;
    // Whatever else is still on: a service that ends always lets regulation and
    // capture resume (capture ends again at once while a SIP call is on).
    a.regulation = regulation_change::start;
    a.mic = mic_request::start;
  }
  return a;
}

void listeners_handle_service_event(volume_daemon_state& volume_state, const char* payload) {
  echo_if_debug(volume_state, payload);
  const auto& config = volume_state.volume_config;
  const service_action a = listeners_service_event_action(payload, config.enc_enable.load(), config.echocancel.load());
  // Has to come before the flag store, since the service number is used there as an array index.
  if (a.service < 0) return;
  (volume_state.*service_flags[a.service]).store(a.on ? 1 : 0);
  request_regulation_change(volume_state, a.regulation);
  workers_reconcile(volume_state);
  // Runs after the flag store because set_wireless_mic reads the flags: on an "off" event the
  // ending service's own flag would otherwise still count as on and block the start.
  if (a.mic != mic_request::none) set_wireless_mic(volume_state, a.mic == mic_request::start ? 1 : 0);
}

void set_wireless_mic(const volume_daemon_state& volume_state, int start) {
  if (volume_state.volume_config.is_t5.load() == 0) return;
  // Room for "interrupt" and its terminator, 10 bytes. The mode is asked for on each call rather
  // than held in volume_state.
  char mode[16];
  // A file that cannot be read names no mode.
  if (ini_get_string(device_paths::resolve(device_paths::volctrl_conf), "volume:wl_microphone_mode", mode,
                     sizeof mode) != 1 ||
      std::strcmp(mode, "interrupt") != 0) {
    return;
  }
  // Only a start is held back; a stop goes through whatever the flags say. With two services on,
  // the first to end finds the other's flag set and returns here, and the second one's end starts
  // the microphone.
  if (start != 0 && any_service_on(volume_state)) return;
  board_wireless_mic_script(start != 0);
}

void baresip_status(volume_daemon_state& volume_state) {
  // The handlers capture nothing and get the state back from the context pointer, so volume_state
  // must outlive the listening.
  bus_listen_channel(call_channel,
                     {&volume_state.listening, &volume_state,
                      [](void* context, const char* payload) {
                        volume_daemon_state& state = state_of(context);
                        // A named object, so the mark lasts until the handler returns and covers
                        // the whole event, the reconcile included.
                        const busy_mark handling(state, busy_call_events);
                        listeners_handle_call_event(state, payload);
                      },
                      [](void* context) { supervision_connected(state_of(context), call_subscription); }});
}

void service_status_listen(volume_daemon_state& volume_state) {
  bus_listen_channel(service_channel,
                     {&volume_state.listening, &volume_state,
                      [](void* context, const char* payload) {
                        volume_daemon_state& state = state_of(context);
                        // Marked separately from call events; this span also covers the wireless
                        // microphone script call.
                        const busy_mark handling(state, busy_service_events);
                        listeners_handle_service_event(state, payload);
                      },
                      [](void* context) { supervision_connected(state_of(context), service_subscription); }});
}
