#include "listeners.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "config.h"
#include "control.h"
#include "device_paths.h"
#include "json_message.h"
#include "process_util.h"
#include "regulation.h"
#include "volume_state.h"

namespace {

constexpr auto reconnect_pause = std::chrono::seconds(1);

// A rule of the call table; a null direction matches any direction.
struct call_rule {
  const char* direction;
  const char* type;
  call_action action;
};

// First match wins. A call itself never pauses the daemon: that comes with the
// "SIP" service event.
constexpr call_rule call_rules[] = {
    {"incoming", "CALL_CLOSED", call_action::none},
    {"outgoing", "CALL_CLOSED", call_action::none},
    {"incoming", "CALL_INCOMING", call_action::none},
    {"outgoing", "CALL_OUTGOING", call_action::none},
    {nullptr, "LOOP_TEST_START", call_action::stop_regulation},
    {nullptr, "LOOP_TEST_STOP", call_action::start_regulation},
};

// A service of "volume-event-channel" and the flag it keeps.
struct service {
  const char* name;
  std::atomic<int32_t> volume_daemon_state::*flag;
  // Its "on" pauses regulation with echo cancellation on, whatever the mode
  // (otherwise only in preprocessing mode).
  bool stops_with_echocancel;
};

const service services[] = {
    {"SIP", &volume_daemon_state::sip_active, true},
    {"BROADCAST", &volume_daemon_state::broadcast_active, false},
    {"MULTICAST", &volume_daemon_state::multicast_active, false},
    {"ONVIF", &volume_daemon_state::onvif_active, false},
};

const service* find_service(const char* name) {
  if (name == nullptr) return nullptr;
  for (const service& s : services) {
    if (std::strcmp(name, s.name) == 0) return &s;
  }
  return nullptr;
}

bool any_service_on() {
  for (const service& s : services) {
    if ((volume_state.*s.flag).load() != 0) return true;
  }
  return false;
}

void echo_if_debug(const char* payload) {
  if (volume_state.debug.load() != 0) std::printf("Msg [%s]\n", payload);
}

// True when the server confirmed the subscription to `channel`.
bool subscribe(redisContext* connection, const char* channel) {
  if (connection == nullptr || connection->err != 0) return false;
  const redis_reply_ptr confirmation(
      static_cast<redisReply*>(redisCommand(connection, "SUBSCRIBE %s", channel)));
  return confirmation != nullptr && confirmation->type == REDIS_REPLY_ARRAY;
}

// The payload of a published message: element 2 of a three-element reply, when
// it is text. Anything else carries nothing for the handlers.
const char* message_payload(const redisReply* reply) {
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) return nullptr;
  const redisReply* payload = reply->element[2];
  if (payload == nullptr || payload->type != REDIS_REPLY_STRING || payload->str == nullptr)
    return nullptr;
  return payload->str;
}

using event_handler = void (*)(const char* payload);

[[noreturn]] void serve_channel(const char* channel, event_handler handle) {
  redis_context_ptr connection = connect_redis();
  if (!connection || connection->err != 0) exit_unconnected(connection.get());
  bool subscribed = subscribe(connection.get(), channel);
  for (;;) {
    void* raw = nullptr;
    if (subscribed && redisGetReply(connection.get(), &raw) == REDIS_OK) {
      const redis_reply_ptr reply(static_cast<redisReply*>(raw));
      if (const char* payload = message_payload(reply.get())) handle(payload);
      continue;
    }
    // A restarted server must not leave the daemon deaf to calls and services
    // for the rest of its life.
    report_lost_connection(channel, connection.get());
    connection.reset();
    do {
      connection = connect_again();
    } while (!subscribe(connection.get(), channel));
    subscribed = true;
  }
}

}  // namespace

call_action call_event_action(const char* direction, const char* type) {
  if (direction == nullptr || type == nullptr) return call_action::none;
  for (const call_rule& rule : call_rules) {
    if (std::strcmp(type, rule.type) != 0) continue;
    if (rule.direction != nullptr && std::strcmp(direction, rule.direction) != 0) continue;
    return rule.action;
  }
  return call_action::none;
}

call_action handle_call_event(const char* payload) {
  echo_if_debug(payload);
  const json_ptr event = parse_json(payload);
  if (!event) {
    std::printf("parse failed!\n");
    return call_action::none;
  }
  const call_action action = call_event_action(json_string_member(event.get(), "direction"),
                                               json_string_member(event.get(), "type"));
  switch (action) {
    case call_action::stop_regulation:
      stop_regulation();
      break;
    case call_action::start_regulation:
      start_regulation();
      break;
    case call_action::none:
      break;
  }
  return action;
}

mic_request handle_service_event(const char* payload) {
  echo_if_debug(payload);
  const json_ptr event = parse_json(payload);
  if (!event) return mic_request::none;
  const service* s = find_service(json_string_member(event.get(), "name"));
  if (s == nullptr) return mic_request::none;
  const char* action = json_string_member(event.get(), "action");
  if (action == nullptr) return mic_request::none;

  if (std::strcmp(action, "on") == 0) {
    (volume_state.*s->flag).store(1);
    const auto& config = volume_state.volume_config;
    if (config.enc_enable.load() == 1 ||
        (s->stops_with_echocancel && config.echocancel.load() == 1)) {
      stop_regulation();
    }
    set_wireless_mic(0);
    return mic_request::stop;
  }
  if (std::strcmp(action, "off") == 0) {
    (volume_state.*s->flag).store(0);
    // Whatever else is still on: a service that ends always lets regulation and
    // capture resume (capture ends again at once while a SIP call is on).
    start_regulation();
    set_wireless_mic(1);
    return mic_request::start;
  }
  return mic_request::none;
}

void set_wireless_mic(int start) {
  if (volume_state.volume_config.is_t5.load() == 0) return;
  char mode[16];
  ini_get_string(device_paths::resolve(device_paths::volctrl_conf), "volume:wl_microphone_mode",
                 mode, sizeof mode);
  if (std::strcmp(mode, "interrupt") != 0) return;
  if (start != 0 && any_service_on()) return;
  // Run directly, as the mixer tool is: a resolved path never reaches a shell.
  // The status is of no use here; a missing script simply does not start.
  run_program(
      {device_paths::resolve(device_paths::wireless_mic_script), start != 0 ? "start" : "stop"});
}

void baresip_status() {
  serve_channel(call_channel, [](const char* payload) { handle_call_event(payload); });
}

void service_status_listen() {
  serve_channel(service_channel, [](const char* payload) { handle_service_event(payload); });
}

redis_context_ptr connect_redis() {
  const std::string socket = device_paths::resolve(device_paths::redis_socket);
  return redis_context_ptr(redisConnectUnix(socket.c_str()));
}

void exit_unconnected(const redisContext* connection) {
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set()) {
    for (;;) pause();
  }
  if (connection != nullptr) std::printf("%s\n", connection->errstr);
  std::fflush(nullptr);
  // No exit handlers: the detached threads go on using the process's records
  // until the very end.
  std::_Exit(255);
}

void report_lost_connection(const char* what, const redisContext* lost) {
  const char* error = lost != nullptr && lost->errstr[0] != '\0' ? lost->errstr : "no reply";
  std::printf("%s: connection lost (%s), reconnecting\n", what, error);
}

redis_context_ptr connect_again() {
  for (;;) {
    std::this_thread::sleep_for(reconnect_pause);
    redis_context_ptr connection = connect_redis();
    if (connection && connection->err == 0) return connection;
  }
}
