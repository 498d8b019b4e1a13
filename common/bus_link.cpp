#include "bus_link.h"

#include <cstdio>
#include <string_view>

#include "device_paths.h"

namespace {
// Never freed, so a thread still inside a command while another one ends the
// process (exit runs the destructors of static objects) finds it whole.
bus_link* process_link = nullptr;
}  // namespace

std::unique_ptr<bus_link> bus_link_open(const std::string& socket_path) {
  auto link = std::make_unique<bus_link>();
  link->socket_path = socket_path;
  link->context.reset(redisConnectUnix(link->socket_path.c_str()));
  link->last_used = std::time(nullptr);
  return link;
}

int bus_link_ensure(bus_link& link) {
  if (link.context && link.context->err == 0) {
    link.last_used = std::time(nullptr);
    return 0;
  }
  link.context.reset(redisConnectUnix(link.socket_path.c_str()));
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

template <typename Arg>
void bus_command(const char* format, Arg arg) {
  bus_link* link = process_link;
  if (link == nullptr || bus_link_ensure(*link) != 0) return;
  for (bool again = false;; again = true) {
    redis_reply_ptr reply(static_cast<redisReply*>(redisCommand(link->context.get(), format, arg)));
    if (reply) return;
    // A connection that broke since the last command is found broken only now,
    // by this command, which the new server has not seen: it goes once more.
    if (again || !connection_broke(*link->context)) {
      report_drop(format, link->context.get());
      return;
    }
    if (bus_link_ensure(*link) != 0) {
      report_drop(format, link->context.get());
      return;
    }
  }
}

}  // namespace

void bus_command_str(const char* format, const char* text) { bus_command(format, text); }

void bus_command_int(const char* format, int number) { bus_command(format, number); }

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
