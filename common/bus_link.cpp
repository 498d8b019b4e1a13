#include "bus_link.h"

#include <fcntl.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "device_paths.h"

namespace {
// Never freed, so a thread still inside a command while another one ends the
// process (exit runs the destructors of static objects) finds it whole.
bus_link* process_link = nullptr;

timeval to_timeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}
}  // namespace

redis_context_ptr redis_connect_unix_cloexec(const std::string& path, std::chrono::milliseconds command_timeout,
                                             std::chrono::milliseconds connect_timeout) {
  // A connect with a time-out is made without blocking, so a server whose
  // backlog is full fails it at once instead of holding it.
  redis_context_ptr c(redisConnectUnixWithTimeout(path.c_str(), to_timeval(connect_timeout)));
  if (!c) return c;
  // hiredis opens its socket without close-on-exec. A program started between
  // the socket call and this one is covered by run_program closing everything
  // in the child.
  if (c->fd >= 0) {
    const int flags = fcntl(c->fd, F_GETFD);
    if (flags >= 0) fcntl(c->fd, F_SETFD, flags | FD_CLOEXEC);
  }
  // Set either way: some hiredis versions keep the connect time-out for reads.
  if (c->err == 0) redisSetTimeout(c.get(), to_timeval(command_timeout));
  return c;
}

std::unique_ptr<bus_link> bus_link_open(const std::string& socket_path) {
  auto link = std::make_unique<bus_link>();
  link->socket_path = socket_path;
  link->context = redis_connect_unix_cloexec(link->socket_path, bus_command_timeout);
  link->last_used = std::time(nullptr);
  return link;
}

int bus_link_ensure(bus_link& link) {
  if (link.context && link.context->err == 0) {
    link.last_used = std::time(nullptr);
    return 0;
  }
  link.context = redis_connect_unix_cloexec(link.socket_path, bus_command_timeout);
  if (!link.context || link.context->err != 0) return -1;
  link.last_used = std::time(nullptr);
  return 0;
}

bus_link* bus_process_link() { return process_link; }

void bus_set_process_link(std::unique_ptr<bus_link> link) {
  if (process_link == nullptr) {
    process_link = link.release();
  } else {
    *process_link = std::move(*link);
  }
}

namespace {

// The key a command format names: its second word ("LPUSH bluetooth-channel %s").
std::string_view command_key(std::string_view format) {
  const size_t begin = format.find_first_not_of(' ', format.find(' '));
  if (begin == std::string_view::npos) return format;
  return format.substr(begin, format.find(' ', begin) - begin);
}

// The server closed the connection (it stopped or restarted): an I/O error on the
// write, or the end of the stream where the reply should be. Hiredis has then
// set err and gives no reply.
bool connection_broke(const redisContext& c) { return c.err == REDIS_ERR_IO || c.err == REDIS_ERR_EOF; }

void report_drop(const char* format, const redisContext* c) {
  const std::string_view key = command_key(format);
  std::fprintf(stderr, "redis: command on %.*s dropped: %s\n", static_cast<int>(key.size()), key.data(),
               c != nullptr ? c->errstr : "no connection context");
}

// An error reply is news once per key: reported, then quiet until a command on
// the key has gone through again.
void note_reply(bus_link& link, const char* format, const redisReply& reply) {
  const std::string_view key = command_key(format);
  const auto known = std::find(link.refused_keys.begin(), link.refused_keys.end(), key);
  if (reply.type != REDIS_REPLY_ERROR) {
    if (known != link.refused_keys.end()) link.refused_keys.erase(known);
    return;
  }
  if (known != link.refused_keys.end()) return;
  link.refused_keys.emplace_back(key);
  std::fprintf(stderr, "redis: command on %.*s refused: %.*s\n", static_cast<int>(key.size()), key.data(),
               static_cast<int>(reply.len), reply.str != nullptr ? reply.str : "");
}

// One formatted command with its single argument.
struct command {
  const char* format;
  const char* text;  // the argument of a %s format; null for a %d format
  int number;        // the argument of a %d format
};

int append(redisContext* c, const command& cmd) {
  if (cmd.text != nullptr) return redisAppendCommand(c, cmd.format, cmd.text);
  return redisAppendCommand(c, cmd.format, cmd.number);
}

// The commands from `from` on are dropped: one line per key, so a pipelined pair
// on one key is one line of an outage, as a single command is.
template <size_t count>
void report_drops(const command (&commands)[count], size_t from, const redisContext* c) {
  for (size_t j = from; j < count; ++j) {
    bool reported = false;
    for (size_t k = from; k < j; ++k) {
      reported = reported || command_key(commands[k].format) == command_key(commands[j].format);
    }
    if (!reported) report_drop(commands[j].format, c);
  }
}

// Sends the commands in one round trip and reads their replies in order.
template <size_t count>
void send_commands(const command (&commands)[count]) {
  bus_link* link = process_link;
  if (link == nullptr || bus_link_ensure(*link) != 0) return;
  size_t answered = 0;
  for (bool again = false;; again = true) {
    redisContext* c = link->context.get();
    for (size_t i = answered; i < count; ++i) {
      if (append(c, commands[i]) != REDIS_OK) {
        report_drops(commands, answered, c);
        return;
      }
    }
    int error = 0;
    for (; answered < count; ++answered) {
      void* raw = nullptr;
      errno = 0;
      const int status = redisGetReply(c, &raw);
      error = errno;
      redis_reply_ptr reply(static_cast<redisReply*>(raw));
      if (status != REDIS_OK || !reply) break;
      note_reply(*link, commands[answered].format, *reply);
    }
    if (answered == count) return;
    // A reply that did not come in time may still come, and the server may
    // have the command: it is not sent again. The context is broken either way
    // (hiredis keeps no half-read reply), so the next command reconnects.
    const bool timed_out = c->err == REDIS_ERR_IO && (error == EAGAIN || error == EWOULDBLOCK);
    if (c->err == 0) c->err = REDIS_ERR_OTHER;
    // A connection that broke since the last command is found broken only now,
    // by this command, which the new server has not seen: it goes once more.
    if (again || timed_out || !connection_broke(*c) || bus_link_ensure(*link) != 0) {
      report_drops(commands, answered, link->context.get());
      return;
    }
  }
}

}  // namespace

void bus_command_str(const char* format, const char* text) { send_commands({command{format, text, 0}}); }

void bus_command_int(const char* format, int number) { send_commands({command{format, nullptr, number}}); }

void bus_command_int_pair(const char* format1, int number1, const char* format2, int number2) {
  send_commands({command{format1, nullptr, number1}, command{format2, nullptr, number2}});
}

int bus_init() {
  bus_set_process_link(bus_link_open(device_paths::resolve(device_paths::redis_socket)));
  const redisContext* c = process_link->context.get();
  if (c != nullptr && c->err != REDIS_ERR_IO) return 0;
  if (c != nullptr) {
    std::printf("%s\n", c->errstr);
  } else {
    std::printf("redis: cannot allocate a connection context\n");
  }
  std::fflush(stdout);
  return 1;
}

void bus_write_log(const char* kind, const char* text, const char* detail) {
  char record[1024];
  std::snprintf(record, sizeof record, "%s,%s,%s", kind, text, detail);
  bus_command_str("LPUSH writelog-channel %s", record);
}
