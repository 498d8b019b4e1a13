#include "bus_link.h"

#include <cstdio>

#include "device_paths.h"

namespace {
std::unique_ptr<bus_link> process_link;
}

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

bus_link* bus_process_link() { return process_link.get(); }

void bus_set_process_link(std::unique_ptr<bus_link> link) { process_link = std::move(link); }

namespace {
template <typename Arg>
void bus_command(const char* format, Arg arg) {
  bus_link* link = process_link.get();
  if (link == nullptr || bus_link_ensure(*link) != 0) return;
  // A null reply means the connection broke; hiredis leaves err set, so the next
  // command reconnects first.
  redis_reply_ptr reply(static_cast<redisReply*>(redisCommand(link->context.get(), format, arg)));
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
