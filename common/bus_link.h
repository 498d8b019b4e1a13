// The message-bus link: one reconnect-on-demand Redis command connection per
// process, for one-way commands (hash writes, list pushes, log records).
//
// A broken link is repaired at the next command, with one connection attempt;
// while the server is away a command is dropped without a message. A command
// whose connection breaks under it (the server restarted since the last one) is
// sent once more on a fresh connection at once, so a restart loses nothing; only
// when that fails too is it dropped, with one line on standard error. Nothing is
// queued. The link has no lock: only one thread of a process sends commands
// through it.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include <hiredis/hiredis.h>

struct redis_context_deleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using redis_context_ptr = std::unique_ptr<redisContext, redis_context_deleter>;

struct redis_reply_deleter {
  void operator()(void* r) const { freeReplyObject(r); }
};
using redis_reply_ptr = std::unique_ptr<redisReply, redis_reply_deleter>;

struct bus_link {
  redis_context_ptr context;  // current connection; null or err != 0 when broken
  std::string socket_path;    // where every reconnection goes
  std::time_t last_used = 0;  // time of opening and of every successful ensure
};

// Opens a link on socket_path. Always returns a link, connected or not.
std::unique_ptr<bus_link> bus_link_open(const std::string& socket_path);

// 0 when the link is usable (reconnecting once if it was broken), -1 when not.
int bus_link_ensure(bus_link& link);

// The process's link, on which the command functions act. Null until set.
bus_link* bus_process_link();
// Makes `link` the process's link. The record is never freed: threads may still
// send through it while the process exits. Setting it again (tests, benchmarks)
// moves the new link into the same record, which only the setting thread may be
// using then.
void bus_set_process_link(std::unique_ptr<bus_link> link);

// One command with exactly one %s / %d in `format`, on the process's link.
// Each placeholder travels as one whole argument. Dropped silently when the link
// cannot be made usable; sent a second time, on a new connection, when the
// connection breaks during the first (an I/O error or the end of the stream, not
// an error reply). The reply is released unread.
void bus_command_str(const char* format, const char* text);
void bus_command_int(const char* format, int number);

// Opens the process's link on the device's Redis socket. 0 when opened, 1 when
// the connection failed (after printing one line on standard output). The link is
// stored either way, so later commands reconnect on demand.
int bus_init();

// Pushes the record "kind,text,detail" (cut at 1023 characters) as one element
// onto the head of the list "writelog-channel".
void bus_write_log(const char* kind, const char* text, const char* detail);
