#include "bus_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "device_paths.h"

namespace {
// The process's link of the functions without a link argument. Module-level
// because button_daemon, whose code this module does not decide, reaches its link
// only through those functions (bus_set_process_link, bus_try_transaction, ...);
// volume_daemon keeps its link in its own record and passes it. Never freed, so a
// thread still inside a command while another one ends the process (exit runs the
// destructors of static objects) finds it whole.
bus_link* process_link = nullptr;

// The hook and its context change together, so they share a lock rather than
// being two atomics a waiting thread could read half-changed. Module-level for
// the same reason as process_link: button_daemon sets it through
// bus_set_wait_hook, which takes no link.
struct wait_hook_record {
  std::mutex lock;
  bus_wait_hook hook = nullptr;
  void* context = nullptr;
};
wait_hook_record& wait_hook() {
  static wait_hook_record& r = *new wait_hook_record;
  return r;
}

void call_wait_hook() {
  wait_hook_record& r = wait_hook();
  bus_wait_hook hook;
  void* context;
  {
    std::lock_guard<std::mutex> held(r.lock);
    hook = r.hook;
    context = r.context;
  }
  if (hook != nullptr) hook(context);
}

// The longest a command waits for its reply between two calls of the hook.
constexpr std::chrono::milliseconds wait_slice{100};

timeval to_timeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}
}  // namespace

redis_context_ptr bus_connect_unix(const std::string& path, std::chrono::milliseconds command_timeout,
                                   std::chrono::milliseconds connect_timeout) {
  // A connect with a time-out is made without blocking, so a server whose
  // backlog is full fails it at once instead of holding it.
  redis_context_ptr c(redisConnectUnixWithTimeout(path.c_str(), to_timeval(connect_timeout)));
  if (!c) return c;
  // hiredis opens its socket without close-on-exec. A program started between
  // the socket call and this one is covered by process_run closing everything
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
  link->context = bus_connect_unix(link->socket_path, bus_command_timeout);
  link->last_used = std::time(nullptr);
  return link;
}

namespace {

bool usable(const bus_link& link) { return !link.stalled && link.context && link.context->err == 0; }

bool attempt_due(const bus_link& link) {
  return std::chrono::steady_clock::now() - link.last_attempt >= bus_retry_interval;
}

// A stalled link's way back: a new connection that sends PING and is taken as
// the link once the server answers it, looked at without waiting. A probe that
// fails is made again, at most once a second.
bool probe_answered(bus_link& link) {
  if (!link.probe) {
    if (!attempt_due(link)) return false;
    link.last_attempt = std::chrono::steady_clock::now();
    link.probe = bus_connect_unix(link.socket_path, bus_command_timeout);
    int written = 0;
    if (!link.probe || link.probe->err != 0 || redisAppendCommand(link.probe.get(), "PING") != REDIS_OK) {
      link.probe.reset();
      return false;
    }
    // A PING fits in an empty socket buffer: this does not wait.
    while (written == 0) {
      if (redisBufferWrite(link.probe.get(), &written) != REDIS_OK) {
        link.probe.reset();
        return false;
      }
    }
  }
  redisContext* c = link.probe.get();
  pollfd p{c->fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  void* raw = nullptr;
  if (redisBufferRead(c) != REDIS_OK || redisGetReplyFromReader(c, &raw) != REDIS_OK) {
    link.probe.reset();
    return false;
  }
  if (raw == nullptr) return false;
  freeReplyObject(raw);  // any answer, even an error, shows a server that answers
  link.context = std::move(link.probe);
  link.stalled = false;
  link.outage_keys.clear();
  return true;
}

}  // namespace

int bus_link_ensure(bus_link& link) {
  if (link.stalled) {
    if (!probe_answered(link)) return -1;
    link.last_used = std::time(nullptr);
    return 0;
  }
  if (link.context && link.context->err == 0) {
    link.last_used = std::time(nullptr);
    return 0;
  }
  link.context = bus_connect_unix(link.socket_path, bus_command_timeout);
  if (!link.context || link.context->err != 0) return -1;
  link.last_used = std::time(nullptr);
  return 0;
}

bool bus_link_up() {
  bus_link* link = process_link;
  if (link == nullptr) return false;
  if (usable(*link)) return true;
  if (link->stalled) return bus_link_ensure(*link) == 0;
  if (!attempt_due(*link)) return false;
  link->last_attempt = std::chrono::steady_clock::now();
  return bus_link_ensure(*link) == 0;
}

namespace {

std::optional<std::string> link_problem(const bus_link* link) {
  if (link == nullptr) return "no link";
  if (link->stalled) return "the server does not answer";
  if (!link->context) return "no connection context";
  if (link->context->err == 0) return std::nullopt;
  return link->context->errstr;
}

}  // namespace

std::optional<std::string> bus_link_problem() { return link_problem(process_link); }

void bus_set_wait_hook(bus_wait_hook hook, void* context) {
  wait_hook_record& r = wait_hook();
  std::lock_guard<std::mutex> held(r.lock);
  r.hook = hook;
  r.context = context;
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

// A failure on a key is news once an outage: false when already told.
bool first_of_outage(bus_link& link, std::string_view key) {
  if (std::find(link.outage_keys.begin(), link.outage_keys.end(), key) != link.outage_keys.end()) return false;
  link.outage_keys.emplace_back(key);
  return true;
}

void report_drop(bus_link& link, const char* format, const redisContext* c) {
  const std::string_view key = command_key(format);
  if (!first_of_outage(link, key)) return;
  std::fprintf(stderr, "redis: command on %.*s dropped: %s\n", static_cast<int>(key.size()), key.data(),
               c != nullptr ? c->errstr : "no connection context");
}

void report_unanswered(bus_link& link, const char* format) {
  const std::string_view key = command_key(format);
  if (!first_of_outage(link, key)) return;
  std::fprintf(stderr, "redis: command on %.*s: no reply within %lld s; the server may still apply it\n",
               static_cast<int>(key.size()), key.data(),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(bus_command_timeout).count()));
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

// One formatted command with at most one argument.
struct command {
  const char* format;
  const char* text;  // the argument of a %s format; null for a %d format or none
  int number;        // the argument of a %d format
  bool bare;         // a format without an argument (MULTI, EXEC)
  // A command given as its words instead (`format` then only names it, "XADD key",
  // for the lines about it): any number of arguments, each sent whole. It rides
  // along with the formatted ones, whose line tells an outage: only its error
  // replies are its own to report.
  const std::vector<std::string>* words = nullptr;
};

int append(redisContext* c, const command& cmd) {
  if (cmd.words != nullptr) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& w : *cmd.words) {
      argv.push_back(w.data());
      lengths.push_back(w.size());
    }
    return redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data());
  }
  if (cmd.bare) return redisAppendCommand(c, cmd.format);
  if (cmd.text != nullptr) return redisAppendCommand(c, cmd.format, cmd.text);
  return redisAppendCommand(c, cmd.format, cmd.number);
}

// The commands from `from` on are dropped, each key said once an outage, so a
// pipelined pair on one key is one line, as a single command is.
void report_drops(bus_link& link, std::span<const command> commands, size_t from, const redisContext* c) {
  for (size_t j = from; j < commands.size(); ++j) {
    if (commands[j].words == nullptr) report_drop(link, commands[j].format, c);
  }
}

void report_unanswered(bus_link& link, std::span<const command> commands, size_t from) {
  for (size_t j = from; j < commands.size(); ++j) {
    if (commands[j].words == nullptr) report_unanswered(link, commands[j].format);
  }
}

enum class exchange_end { answered, broke, timed_out };

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Writes what is buffered on `c`, then reads the replies from replies[answered]
// on, in order, until all are in, the connection breaks, or
// bus_command_timeout has passed; the wait hook is called in between.
exchange_end exchange(redisContext* c, std::span<redis_reply_ptr> replies, size_t& answered) {
  const auto deadline = std::chrono::steady_clock::now() + bus_command_timeout;
  for (int written = 0; written == 0;) {
    errno = 0;
    if (redisBufferWrite(c, &written) != REDIS_OK) {
      // A full socket buffer for the whole time-out: part of it may be in.
      return c->err == REDIS_ERR_IO && would_block(errno) ? exchange_end::timed_out : exchange_end::broke;
    }
  }
  while (answered < replies.size()) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return exchange_end::broke;
    if (raw != nullptr) {
      replies[answered++].reset(static_cast<redisReply*>(raw));
      continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return exchange_end::timed_out;
    pollfd p{c->fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min(left, wait_slice).count()) + 1);
    call_wait_hook();
    if (ready < 0 && errno != EINTR) {
      c->err = REDIS_ERR_IO;
      std::snprintf(c->errstr, sizeof c->errstr, "%s", "poll failed");
      return exchange_end::broke;
    }
    if (ready > 0 && redisBufferRead(c) != REDIS_OK) return exchange_end::broke;
  }
  return exchange_end::answered;
}

// How send_commands treats its commands.
enum class send_mode {
  commands,     // each on its own: replies noted, failures said, a broken rest sent again
  transaction,  // MULTI ... EXEC: judged whole by the caller, nothing said, sent again whole
};

// Sends the commands in one round trip and reads their replies, in order, into
// `replies`. `problem` gets what kept them from going out or from being
// answered: the connection's error text, or that the server does not answer.
bus_outcome send_commands(bus_link* link, std::span<const command> commands, std::span<redis_reply_ptr> replies,
                          send_mode mode, std::string& problem) {
  const bool say = mode == send_mode::commands;
  if (link == nullptr || bus_link_ensure(*link) != 0) {
    problem = link_problem(link).value_or("");
    return bus_outcome::not_sent;
  }
  size_t answered = 0;
  size_t noted = 0;
  const auto note_replies = [&] {
    for (; say && noted < answered; ++noted) note_reply(*link, commands[noted].format, *replies[noted]);
  };
  for (bool again = false;; again = true) {
    redisContext* c = link->context.get();
    for (size_t i = answered; i < commands.size(); ++i) {
      if (append(c, commands[i]) != REDIS_OK) {
        note_replies();
        if (say) report_drops(*link, commands, answered, c);
        problem = c->errstr;
        return bus_outcome::not_sent;
      }
    }
    const exchange_end end = exchange(c, replies, answered);
    note_replies();
    if (end == exchange_end::answered) {
      link->outage_keys.clear();
      return bus_outcome::sent;
    }
    if (end == exchange_end::timed_out) {
      // A reply that did not come in time may still come, and the server may
      // have the command: it is not sent again. Until the server answers again
      // every command fails at once, rather than waiting out its own time-out.
      if (say) report_unanswered(*link, commands, answered);
      link->context.reset();
      link->stalled = true;
      link->probe.reset();
      link->last_attempt = std::chrono::steady_clock::time_point{};
      probe_answered(*link);  // the first probe at once; it is looked at later
      problem = "no reply within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bus_command_timeout).count()) + " s";
      return bus_outcome::unknown;
    }
    if (c->err == 0) c->err = REDIS_ERR_OTHER;
    problem = c->errstr;
    // A transaction that a server answered in part may have been applied by it
    // (its EXEC read, the reply lost): it is not sent again.
    if (mode == send_mode::transaction && answered > 0) return bus_outcome::unknown;
    // A connection that broke since the last command is found broken only now,
    // by this command, which the new server has not seen: it goes once more.
    if (again || !connection_broke(*c) || bus_link_ensure(*link) != 0) {
      if (say) report_drops(*link, commands, answered, link->context.get());
      if (link->context && link->context->err != 0) problem = link->context->errstr;
      return bus_outcome::not_sent;
    }
  }
}

void send_and_note(bus_link* link, std::span<const command> commands) {
  std::vector<redis_reply_ptr> replies(commands.size());
  std::string problem;
  send_commands(link, commands, replies, send_mode::commands, problem);
}

// The first word of an error reply names its kind.
bool passing_error(const redisReply& reply) {
  return reply.type == REDIS_REPLY_ERROR && reply.str != nullptr &&
         bus_reply_is_passing(std::string_view(reply.str, reply.len));
}

std::string reply_text(const redisReply& reply) {
  if (reply.type == REDIS_REPLY_NIL) return "transaction aborted";
  return std::string(reply.str != nullptr ? reply.str : "", reply.str != nullptr ? reply.len : 0);
}

}  // namespace

bool bus_reply_is_passing(std::string_view error_text) {
  const std::string_view word = error_text.substr(0, error_text.find(' '));
  for (const std::string_view passing : bus_passing_errors) {
    if (word == passing) return true;
  }
  return false;
}

bus_transaction_result bus_try_transaction(const char* format1, const char* text1, const char* format2,
                                           const char* text2) {
  const command commands[] = {
      {"MULTI", nullptr, 0, true}, {format1, text1, 0, false}, {format2, text2, 0, false}, {"EXEC", nullptr, 0, true}};
  redis_reply_ptr replies[4];
  bus_transaction_result result;
  result.outcome = send_commands(process_link, commands, replies, send_mode::transaction, result.problem);
  if (result.outcome != bus_outcome::sent) return result;

  // MULTI taken: each command was queued or refused, and EXEC ran them all
  // (an array of their results) or none (EXECABORT, when one was refused). MULTI
  // refused: each command ran on its own, and EXEC is an error of no meaning.
  const redisReply& exec = *replies[3];
  const bool queued = replies[0]->type != REDIS_REPLY_ERROR;
  bool none_applied = true;
  bool all_passing = true;
  for (size_t i = 0; i < 2; ++i) {
    const redisReply& own = *replies[1 + i];
    const redisReply* refusal = nullptr;
    if (own.type == REDIS_REPLY_ERROR) {
      refusal = &own;
    } else if (queued) {
      if (exec.type == REDIS_REPLY_ARRAY && exec.elements == 2) {
        if (exec.element[i]->type == REDIS_REPLY_ERROR) refusal = exec.element[i];
      } else {
        refusal = &exec;
      }
    }
    result.applied[i] = refusal == nullptr;
    if (refusal == nullptr) {
      none_applied = false;
      continue;
    }
    // Discarded only because the other one was refused: that one says why.
    const bool discarded = refusal == &exec && exec.type == REDIS_REPLY_ERROR &&
                           std::string_view(exec.str, exec.len).substr(0, 9) == "EXECABORT" &&
                           (replies[1]->type == REDIS_REPLY_ERROR || replies[2]->type == REDIS_REPLY_ERROR);
    if (discarded) continue;
    result.refusals[i] = reply_text(*refusal);
    if (!passing_error(*refusal)) all_passing = false;
  }
  if (none_applied && all_passing) {
    result.outcome = bus_outcome::not_sent;
    result.problem = !result.refusals[0].empty() ? result.refusals[0] : result.refusals[1];
  } else if (!result.applied[0] || !result.applied[1]) {
    result.outcome = bus_outcome::refused;
  }
  return result;
}

void bus_command_str(const char* format, const char* text) {
  const command commands[] = {{format, text, 0, false}};
  send_and_note(process_link, commands);
}

void bus_command_int(const char* format, int number) {
  const command commands[] = {{format, nullptr, number, false}};
  send_and_note(process_link, commands);
}

void bus_command_int_pair(bus_link* link, const char* format1, int number1, const char* format2, int number2) {
  const command commands[] = {{format1, nullptr, number1, false}, {format2, nullptr, number2, false}};
  send_and_note(link, commands);
}

void bus_command_int_pair(bus_link* link, const char* format1, int number1, const char* format2, int number2,
                          const std::vector<std::vector<std::string>>& more) {
  std::vector<std::string> names;
  names.reserve(more.size());
  std::vector<command> commands{command{format1, nullptr, number1, false}, command{format2, nullptr, number2, false}};
  for (const std::vector<std::string>& words : more) {
    if (words.empty()) continue;
    names.push_back(words.front() + " " + (words.size() > 1 ? words[1] : std::string()));
  }
  size_t named = 0;
  for (const std::vector<std::string>& words : more) {
    if (!words.empty()) commands.push_back(command{names[named++].c_str(), nullptr, 0, false, &words});
  }
  // Without the pair (format1 null) only the words go out.
  const std::span<const command> sent(commands);
  send_and_note(link, format1 != nullptr ? sent : sent.subspan(2));
}

void bus_command_int_pair(const char* format1, int number1, const char* format2, int number2) {
  const command commands[] = {{format1, nullptr, number1, false}, {format2, nullptr, number2, false}};
  send_and_note(process_link, commands);
}

int bus_init(std::unique_ptr<bus_link>& bus) {
  bus = bus_link_open(device_paths::resolve(device_paths::redis_socket));
  const redisContext* c = bus->context.get();
  if (c != nullptr && c->err != REDIS_ERR_IO) return 0;
  if (c != nullptr) {
    std::printf("%s\n", c->errstr);
  } else {
    std::printf("redis: cannot allocate a connection context\n");
  }
  std::fflush(stdout);
  return 1;
}

std::string bus_log_record(const char* kind, const char* text, const char* detail) {
  char record[1024];
  std::snprintf(record, sizeof record, "%s,%s,%s", kind, text, detail);
  return record;
}

void bus_write_log(const char* kind, const char* text, const char* detail) {
  bus_command_str("LPUSH writelog-channel %s", bus_log_record(kind, text, detail).c_str());
}
