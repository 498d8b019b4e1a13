// The message-bus link: one reconnect-on-demand Redis command connection per
// process, for one-way commands (hash writes, list pushes, log records).
// button_daemon reaches its link as the process's link (bus_set_process_link and
// the functions without a link argument); volume_daemon keeps its own in its
// record (bus_init) and hands it to the functions that take one.
//
// A broken link is repaired at the next command, with one connection attempt;
// while the server is away a command is not sent (bus_command_* drop it without
// a message; bus_try_transaction tells its caller, who may keep it). A command
// whose connection breaks under it (the server restarted since the last one) is
// sent once more on a fresh connection at once, so a restart loses nothing; only
// when that fails too is it dropped, with one line on standard error. A link
// has no lock: only one thread sends commands through it.
//
// No command waits without end: a server that stops answering (stopped, hung)
// costs a command at most bus_command_timeout, after which the command counts as
// sent (the server may still apply it: it is not sent again) and one line says
// so. The link is then stalled: every command fails at once, without touching
// the server, until a probe is answered (a PING on a new connection, made at
// most once a second), so a hung server holds a caller once per outage, not once
// per command.
//
// The lines of an outage come once per key: after a line about a key, further
// failures on it are quiet until a command has gone through again. An error
// reply (a key of the wrong type, no memory left, a read-only replica) changes
// nothing that is sent, but is reported with the command's key and the server's
// text: once, and again only after a command on that key has succeeded in
// between.
//
// Errors: (d) for the commands: void, the link reports its own failures as said
// above; bus_link_up and bus_reply_is_passing answer yes or no. (c)
// bus_process_link and bus_connect_unix may give null, bus_link_problem nothing.
// Kept as documented, this module's own: bus_init 0 / 1 (1 = failure, its line
// printed), bus_link_ensure 0 / -1, and bus_try_transaction's
// bus_transaction_result, which tells what became of its commands and says
// nothing itself.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hiredis/hiredis.h>

struct redis_context_deleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using redis_context_ptr = std::unique_ptr<redisContext, redis_context_deleter>;

struct redis_reply_deleter {
  void operator()(void* r) const { freeReplyObject(r); }
};
using redis_reply_ptr = std::unique_ptr<redisReply, redis_reply_deleter>;

// How long a connection attempt of the daemons may take, and how long the link
// waits for the server's reply to a command.
inline constexpr std::chrono::milliseconds redis_connect_timeout{1000};
inline constexpr std::chrono::milliseconds bus_command_timeout{1000};

// A connection to the Redis server on the Unix socket at `path`, for every
// connection the daemons open: the descriptor is close-on-exec (no program we
// start keeps it), and the attempt itself waits at most connect_timeout.
// command_timeout bounds each later read and write on the connection (a reply
// that does not come within it fails the command with REDIS_ERR_IO and errno
// EAGAIN, and leaves the context broken); zero, the default, waits as long as it
// takes, as a blocking pop or a subscription must. Null only when hiredis cannot
// allocate a context; a failed connection is a context with err set.
redis_context_ptr bus_connect_unix(const std::string& path, std::chrono::milliseconds command_timeout = {},
                                   std::chrono::milliseconds connect_timeout = redis_connect_timeout);

// How often a broken link is tried again when no command asks for it
// (bus_link_up), and how often a stalled one is probed.
inline constexpr std::chrono::milliseconds bus_retry_interval{1000};

struct bus_link {
  redis_context_ptr context;              // current connection; null or err != 0 when broken
  std::string socket_path;                // where every reconnection goes
  std::time_t last_used = 0;              // time of opening and of every successful ensure
  std::vector<std::string> refused_keys;  // keys whose last command got an error reply, reported
  std::vector<std::string> outage_keys;   // keys whose failure this outage has reported
  bool stalled = false;                   // a command went unanswered; no command goes out until the probe is answered
  redis_context_ptr probe;                // a new connection with its PING sent; null when none is under way
  std::chrono::steady_clock::time_point last_attempt{};  // of the last probe or background reconnection
};

// Opens a link on socket_path. Always returns a link, connected or not.
std::unique_ptr<bus_link> bus_link_open(const std::string& socket_path);

// 0 when the link is usable (reconnecting once if it was broken), -1 when not.
// A stalled link is usable only once its probe has been answered; this never
// waits for the probe.
int bus_link_ensure(bus_link& link);

// Whether commands on the process's link go out now, without waiting: a stalled
// link looks for its probe's answer (making a new probe at most once a second), a
// broken one makes one connection attempt at most once a second. For a caller
// with commands kept back, to learn when to send them.
bool bus_link_up();

// Why the process's link is not usable: the connection's error text, or that
// the server does not answer. Nothing when it is usable.
std::optional<std::string> bus_link_problem();

// Called at least every 100 ms while a command waits for the server's reply,
// with the `context` it was set with (null hook: nothing is called): a
// single-threaded caller keeps its own duties, such as the service manager's
// watchdog, while it waits. Process-wide.
using bus_wait_hook = void (*)(void* context);
void bus_set_wait_hook(bus_wait_hook hook, void* context = nullptr);

// The process's link, on which the command functions act. Null until set.
bus_link* bus_process_link();
// Makes `link` the process's link. The record is never freed: threads may still
// send through it while the process exits. Setting it again (tests, benchmarks)
// moves the new link into the same record, which only the setting thread may be
// using then.
void bus_set_process_link(std::unique_ptr<bus_link> link);

// What became of a command.
enum class bus_outcome {
  sent,      // the server answered (an error reply too; a transaction: applied whole)
  unknown,   // no reply within bus_command_timeout: the server may still apply it, so it is not sent again
  not_sent,  // no connection, refused, or the link broken or stalled: the server never had it
  refused,   // a transaction the server answered with an error that sending again would not mend
};

// One command with exactly one %s / %d in `format`, on the process's link.
// Each placeholder travels as one whole argument. Dropped silently when the link
// cannot be made usable; sent a second time, on a new connection, when the
// connection breaks during the first (an I/O error or the end of the stream, not
// an error reply), except when the reply did not come in time (see above). The
// reply is released (an error reply reported first, see above). With
// bus_write_log, the link's single-command interface as the system's documents
// give it, which its tests drive; the daemons themselves now send a press as a
// transaction and the levels as a pair.
void bus_command_str(const char* format, const char* text);
void bus_command_int(const char* format, int number);

// Error replies that mean "not now" rather than "no": the server takes the same
// command once its passing state is over, so a caller that can wait keeps it.
//   LOADING     it loads its data set after a start (minutes for a large one)
//               and answers only once that is in memory;
//   BUSY        a script or module command has run past its time limit; the
//               server takes commands again once it ends or is killed;
//   TRYAGAIN    a cluster moves the slot of the keys of a multi-key command;
//               it goes through once the move is done;
//   MASTERDOWN  a replica that serves no stale data has lost its master, until
//               the link to it is back.
// Every other error reply (a key of the wrong type, no memory left, a read-only
// replica, no permission) stays the same when the command is sent again.
inline constexpr std::string_view bus_passing_errors[] = {"LOADING", "BUSY", "TRYAGAIN", "MASTERDOWN"};

// Whether an error reply's text begins with one of bus_passing_errors.
bool bus_reply_is_passing(std::string_view error_text);

// What became of the two commands of bus_try_transaction.
struct bus_transaction_result {
  bus_outcome outcome = bus_outcome::not_sent;
  // not_sent: what kept them back (the connection's error text, "the server does
  // not answer", or the server's passing error reply); unknown: why no answer
  // came ("no reply within 1 s", or the connection's error text).
  std::string problem;
  bool applied[2] = {};     // refused: which of the two the server applied
  std::string refusals[2];  // refused: the server's text for each it refused; empty for one
                            // discarded only because the other was refused
};

// Two commands of the kind bus_command_str sends, as one transaction (MULTI, the
// two, EXEC) in one round trip: the server applies both or neither, and a stalled
// or stopped server that applies it later applies both. So their fate is one:
// sent (both applied), unknown (no reply came: both or neither, maybe later),
// not_sent (neither: the link is down, or the server gave a passing error) or
// refused (some other error reply: the results say which were applied; a key of
// the wrong type refuses its own command while EXEC still runs the other). A
// transaction whose connection broke before any reply is sent once more on a new
// connection, as a single command is. Nothing is said on standard error: the
// caller words what happened to what it sent.
bus_transaction_result bus_try_transaction(const char* format1, const char* text1, const char* format2,
                                           const char* text2);

// Two commands of the kind bus_command_int sends, pipelined: both go out, then
// both replies are read, so they cost one round trip (and at most one
// bus_command_timeout) instead of two. Each is handled as bus_command_int handles
// its one: a command whose connection breaks before its reply came is sent once
// more on a new connection (when the first's reply came, only the second), and
// each error reply is reported under its own key.
void bus_command_int_pair(const char* format1, int number1, const char* format2, int number2);
// The same on `link` rather than the process's link: for a daemon that keeps its
// link in its own record (volume_daemon's capture thread). A null `link` drops
// both without a line, as the process's link does before it is set.
void bus_command_int_pair(bus_link* link, const char* format1, int number1, const char* format2, int number2);
// The same pair followed by `more` commands, each given as its words (the key
// second, every word sent whole), all pipelined in the same one round trip; each
// is handled as the pair's two are, except that an outage is told by the pair's
// line alone (an error reply is reported under the command's own key). With a
// null format1 only `more` goes out, and an outage drops it without a line.
void bus_command_int_pair(bus_link* link, const char* format1, int number1, const char* format2, int number2,
                          const std::vector<std::vector<std::string>>& more);

// Opens a link on the device's Redis socket into `bus` (volume_daemon's record;
// not the process's link). 0 when opened, 1 when the connection failed (after
// printing one line on standard output). The link is stored either way, so later
// commands reconnect on demand: the volume daemon's start-up goes on whatever it
// gives, and does not read it.
int bus_init(std::unique_ptr<bus_link>& bus);

// Pushes the record "kind,text,detail" (cut at 1023 characters) as one element
// onto the head of the list "writelog-channel".
void bus_write_log(const char* kind, const char* text, const char* detail);
// The record bus_write_log pushes, for a caller that sends it itself.
std::string bus_log_record(const char* kind, const char* text, const char* detail);
