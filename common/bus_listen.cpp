#include "bus_listen.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "device_paths.h"

namespace {

constexpr auto reconnect_pause = std::chrono::seconds(1);
// A server that answers a pop with an error does so at once: asking again
// straight away would spin.
constexpr auto error_pause = std::chrono::seconds(1);

// A new connection to the device's Redis socket. Null only when hiredis could
// not make a connection record; otherwise err tells whether it is connected.
redis_context_ptr listen_connect() {
  const std::string socket = device_paths::resolve(device_paths::redis_socket);
  // No command time-out: a blocking pop and a subscription wait as long as it takes.
  return bus_connect_unix(socket);
}

// The start-up rule: ends the process with status 255 after the connection's
// error text on standard output (no text without a record). That text alone
// ("No such file or directory") is all a log shows of the end, so standard error
// names the server and the socket too. When several listeners of the process
// (`shared`) fail at once only the first prints and ends the process; the others
// wait for the end.
[[noreturn]] void exit_unconnected(bus_listen_shared& shared, const redisContext* connection,
                                   const std::string& socket) {
  if (shared.ending.test_and_set()) {
    for (;;) pause();
  }
  if (connection != nullptr) std::printf("%s\n", connection->errstr);
  std::fflush(stdout);
  std::fprintf(stderr, "%s: cannot connect to Redis at %s (%s); ending with status 255\n",
               program_invocation_short_name, socket.c_str(),
               connection != nullptr ? connection->errstr : "cannot allocate a connection context");
  std::fflush(nullptr);
  // No exit handlers: the detached threads go on using the process's records
  // until the very end.
  std::_Exit(255);
}

// One line naming `what` (a channel or list) and the error.
void report_lost(const char* what, const redisContext* lost) {
  const char* error = lost != nullptr && lost->errstr[0] != '\0' ? lost->errstr : "no reply";
  std::printf("%s: connection lost (%s), reconnecting\n", what, error);
}

// Waits one second, then connects; again and again until connected. While the
// server is away the caller sleeps instead of spinning.
redis_context_ptr reconnect() {
  for (;;) {
    std::this_thread::sleep_for(reconnect_pause);
    redis_context_ptr connection = listen_connect();
    if (connection && connection->err == 0) return connection;
  }
}

redis_context_ptr connect_or_exit(bus_listen_shared& shared) {
  redis_context_ptr connection = listen_connect();
  if (!connection || connection->err != 0) {
    exit_unconnected(shared, connection.get(), device_paths::resolve(device_paths::redis_socket));
  }
  return connection;
}

// True when the server confirmed the subscription to `channel`.
bool subscribe(redisContext* connection, const char* channel) {
  if (connection == nullptr || connection->err != 0) return false;
  const redis_reply_ptr confirmation(static_cast<redisReply*>(redisCommand(connection, "SUBSCRIBE %s", channel)));
  return confirmation != nullptr && confirmation->type == REDIS_REPLY_ARRAY;
}

// The payload of a published message: element 2 of a three-element reply, when
// it is text. Anything else carries nothing for the handler.
const char* message_payload(const redisReply* reply) {
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) return nullptr;
  const redisReply* payload = reply->element[2];
  if (payload == nullptr || payload->type != REDIS_REPLY_STRING || payload->str == nullptr) return nullptr;
  return payload->str;
}

// Tells the listener that its connection is made, when it asked to be told.
void tell_connected(const bus_listener& listener) {
  if (listener.connected != nullptr) listener.connected(listener.context);
}

}  // namespace

void bus_listen_channel(const char* channel, const bus_listener& listener) {
  redis_context_ptr connection = connect_or_exit(*listener.shared);
  bool subscribed = subscribe(connection.get(), channel);
  if (subscribed) tell_connected(listener);
  for (;;) {
    void* raw = nullptr;
    if (subscribed && redisGetReply(connection.get(), &raw) == REDIS_OK) {
      const redis_reply_ptr reply(static_cast<redisReply*>(raw));
      if (const char* payload = message_payload(reply.get())) listener.handle(listener.context, payload);
      continue;
    }
    report_lost(channel, connection.get());
    connection.reset();
    do {
      connection = reconnect();
    } while (!subscribe(connection.get(), channel));
    subscribed = true;
    tell_connected(listener);
  }
}

void bus_listen_list(const char* list, int timeout_s, const bus_listener& listener) {
  redis_context_ptr connection = connect_or_exit(*listener.shared);
  tell_connected(listener);
  // A refusal lasts (a key of the wrong type stays until someone deletes it):
  // said at its first reply, not every second; the first pop that is not refused
  // ends it silently, and the next refusal is said again.
  bool refused = false;
  for (;;) {
    redis_reply_ptr reply(static_cast<redisReply*>(redisCommand(connection.get(), "BRPOP %s %d", list, timeout_s)));
    if (!reply) {
      report_lost(list, connection.get());
      connection.reset();
      connection = reconnect();
      refused = false;
      tell_connected(listener);
      continue;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      if (!refused) {
        std::fprintf(stderr, "%s: the server refuses BRPOP (%.*s); asking again every second\n", list,
                     static_cast<int>(reply->len), reply->str != nullptr ? reply->str : "");
        refused = true;
      }
      std::this_thread::sleep_for(error_pause);
      continue;
    }
    refused = false;
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) continue;
    const redisReply* value = reply->element[1];
    if (value == nullptr || value->type != REDIS_REPLY_STRING || value->str == nullptr) continue;
    listener.handle(listener.context, value->str);
  }
}
