#include "bus_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "process_util.h"
#include "test_support.h"

namespace {

using test_support::device_root_test;
using strings = std::vector<std::string>;
using namespace std::chrono_literals;

class BusLinkTest : public device_root_test {
 protected:
  void SetUp() override {
    device_root_test::SetUp();
    process_ignore_sigpipe();
  }
  // bus_init, as volume_daemon opens its link; the link then becomes the
  // process's, on which the command functions without a link argument act.
  int init_quietly() {
    testing::internal::CaptureStdout();
    std::unique_ptr<bus_link> link;
    int r = bus_init(link);
    init_output = testing::internal::GetCapturedStdout();
    if (link) bus_set_process_link(std::move(link));
    return r;
  }
  std::string init_output;
};

TEST_F(BusLinkTest, InitWithoutServerPrintsOneLineAndKeepsTheLink) {
  redis_.stop();
  EXPECT_EQ(init_quietly(), 1);
  ASSERT_FALSE(init_output.empty());
  EXPECT_EQ(init_output.find('\n'), init_output.size() - 1) << init_output;
  ASSERT_NE(bus_process_link(), nullptr);
  EXPECT_EQ(bus_process_link()->socket_path, redis_.socket_path());
}

TEST_F(BusLinkTest, InitWithServerIsSilent) {
  EXPECT_EQ(init_quietly(), 0);
  EXPECT_EQ(init_output, "");
}

TEST_F(BusLinkTest, CommandsWhileServerAwayAreDroppedAndTheFirstAfterItReturnsIsDelivered) {
  redis_.stop();
  init_quietly();
  bus_command_str("LPUSH q %s", "lost-1");
  bus_command_int("LPUSH q %d", 2);
  redis_.start();
  bus_command_str("LPUSH q %s", "kept");
  EXPECT_EQ(redis_.list("q"), std::vector<std::string>{"kept"});
}

TEST_F(BusLinkTest, EveryCommandArrivesOnceAcrossServerRestarts) {
  init_quietly();
  bus_command_str("LPUSH q %s", "before");
  bus_command_int("HSet noise_check noise %d", 61);
  EXPECT_EQ(redis_.list("q"), strings{"before"});

  // The link's connection is dead, and hiredis learns it only from the next
  // command (which must not kill the process with SIGPIPE either).
  testing::internal::CaptureStderr();
  for (int round = 0; round < 3; ++round) {
    redis_.stop();
    redis_.start();
    bus_command_str("LPUSH q %s", ("first after restart " + std::to_string(round)).c_str());
    bus_command_str("LPUSH q %s", ("second after restart " + std::to_string(round)).c_str());
    EXPECT_EQ(redis_.list("q"), (strings{"second after restart " + std::to_string(round),
                                         "first after restart " + std::to_string(round)}));
    redis_.stop();
    redis_.start();
    bus_command_int("HSet noise_check noise %d", 70 + round);
    bus_command_int("HSet noise_check intercom %d", -40 - round);
    EXPECT_EQ(redis_.hget("noise_check", "noise"), std::to_string(70 + round));
    EXPECT_EQ(redis_.hget("noise_check", "intercom"), std::to_string(-40 - round));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(BusLinkTest, CommandOnABrokenConnectionWithTheServerGoneIsDroppedWithOneLine) {
  init_quietly();
  bus_command_str("LPUSH q %s", "before");
  redis_.stop();
  testing::internal::CaptureStderr();
  bus_command_str("LPUSH bluetooth-channel %s", "lost with a line");
  // The link is known broken now: the server's absence is no news.
  bus_command_int("HSet noise_check noise %d", 60);
  bus_command_str("LPUSH q %s", "lost quietly");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "redis: command on bluetooth-channel dropped: No such file or directory\n");
  redis_.start();
  bus_command_str("LPUSH q %s", "after");
  EXPECT_EQ(redis_.list("q"), strings{"after"});
}

// A stand-in server on the link's socket: each connection it takes is served by
// `serve` on the server's thread, then closed.
class stub_server {
 public:
  stub_server(const std::string& path, std::function<void(int)> serve) : serve_(std::move(serve)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted;
        serving_ = c;
        serve_(c);
        serving_ = -1;
        close(c);
      }
    });
  }
  ~stub_server() {
    shutdown(listener_, SHUT_RDWR);
    const int serving = serving_.load();
    if (serving >= 0) shutdown(serving, SHUT_RDWR);  // a connection the link still holds
    thread_.join();
    close(listener_);
  }
  std::atomic<int> accepted{0};

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
  std::atomic<int> serving_{-1};
  std::thread thread_;
};

// Reads what comes and closes the connection without answering: every command
// sent to it finds its connection broken.
void read_and_close(int c) {
  char buffer[4096];
  (void)::read(c, buffer, sizeof buffer);
}

TEST_F(BusLinkTest, ABrokenCommandIsSentOnceMoreAndNoMore) {
  redis_.stop();
  stub_server server(redis_.socket_path(), read_and_close);
  init_quietly();
  testing::internal::CaptureStderr();
  bus_command_str("LPUSH writelog-channel %s", "never answered");
  const std::string err = testing::internal::GetCapturedStderr();
  // The connection of bus_init and one new connection for the second attempt.
  EXPECT_EQ(server.accepted.load(), 2);
  EXPECT_EQ(err.rfind("redis: command on writelog-channel dropped: ", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST_F(BusLinkTest, UsableLinkIsNotReconnected) {
  init_quietly();
  const long long connections_before = redis_.info_number("total_connections_received");
  for (int i = 0; i < 200; ++i) bus_command_int("HSet noise_check noise %d", 60 + i % 31);
  // The only new connection is the one of this INFO query.
  EXPECT_EQ(redis_.info_number("total_connections_received"), connections_before + 1);
  EXPECT_EQ(redis_.info_number("connected_clients"), 2);  // the link and this query
  EXPECT_EQ(redis_.hget("noise_check", "noise"), std::to_string(60 + 199 % 31));
}

TEST_F(BusLinkTest, LogRecordWithCommasAndBlanksIsOneElement) {
  init_quietly();
  bus_write_log("BUTTON", " Bluetooth Button Pressed ", "CardID: AA:BB:CC:DD:EE:01");
  EXPECT_EQ(redis_.list("writelog-channel"),
            std::vector<std::string>{"BUTTON, Bluetooth Button Pressed ,CardID: AA:BB:CC:DD:EE:01"});
}

TEST_F(BusLinkTest, LongLogRecordIsCutAt1023Characters) {
  init_quietly();
  const std::string detail(1500 - 4, 'x');  // "K,T," + detail = 1500 characters
  bus_write_log("K", "T", detail.c_str());
  const std::string full = "K,T," + detail;
  ASSERT_EQ(full.size(), 1500u);
  EXPECT_EQ(redis_.list("writelog-channel"), std::vector<std::string>{full.substr(0, 1023)});
}

TEST_F(BusLinkTest, AnErrorReplyIsReportedOncePerKeyUntilACommandOnItSucceeds) {
  init_quietly();
  bus_command_str("SET k %s", "string");
  const long long connections_before = redis_.info_number("total_connections_received");
  const std::string refused_k =
      "redis: command on k refused: WRONGTYPE Operation against a key holding the wrong kind of value\n";
  const std::string refused_j = "redis: command on j refused: ERR value is not an integer or out of range\n";
  bus_command_str("SET j %s", "text");
  struct step {
    const char* format;
    const char* text;
    std::string err;  // what this command adds on standard error
  } steps[] = {
      {"LPUSH k %s", "wrong type", refused_k},
      {"LPUSH k %s", "wrong type again", ""},
      {"INCRBY j %s", "1", refused_j},  // another key has its own report
      {"LPUSH q %s", "next", ""},       // success on another key changes nothing for k
      {"LPUSH k %s", "still wrong", ""},
      {"SET k %s", "fixed", ""},  // succeeds: the next refusal is news again
      {"LPUSH k %s", "wrong once more", refused_k},
  };
  for (const auto& step : steps) {
    testing::internal::CaptureStderr();
    bus_command_str(step.format, step.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), step.err) << step.format << " " << step.text;
  }
  // Nothing was sent again and the link was not reconnected: no new connection
  // but the INFO query's own.
  EXPECT_EQ(redis_.info_number("total_connections_received"), connections_before + 1);
  EXPECT_EQ(redis_.list("q"), strings{"next"});
}

TEST_F(BusLinkTest, ConnectionsAreCloseOnExecAfterEveryReconnection) {
  init_quietly();
  const auto close_on_exec = [](const redisContext* c) {
    return c != nullptr && c->err == 0 && (fcntl(c->fd, F_GETFD) & FD_CLOEXEC) != 0;
  };
  EXPECT_TRUE(close_on_exec(bus_process_link()->context.get()));
  redis_.stop();
  redis_.start();
  bus_command_str("LPUSH q %s", "after restart");
  EXPECT_EQ(redis_.list("q"), strings{"after restart"});
  EXPECT_TRUE(close_on_exec(bus_process_link()->context.get()));
  EXPECT_TRUE(close_on_exec(bus_connect_unix(redis_.socket_path()).get()));
}

// A blocking pop or a subscription waits as long as it takes: without a command
// time-out the connection does not give up on a reply that comes late.
TEST_F(BusLinkTest, AConnectionWithoutCommandTimeOutWaitsForALateReply) {
  redis_context_ptr c = bus_connect_unix(redis_.socket_path());
  ASSERT_TRUE(c && c->err == 0);
  const auto start = std::chrono::steady_clock::now();
  redis_reply_ptr reply(static_cast<redisReply*>(redisCommand(c.get(), "BRPOP nothing 1.5")));
  ASSERT_TRUE(reply) << c->errstr;
  EXPECT_EQ(reply->type, REDIS_REPLY_NIL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

// Runs `send` on a thread of its own: true when it ended within `limit`. The
// server is let go on again in any case, so the thread always ends.
bool ends_within(pid_t server, const std::function<void()>& send, std::chrono::milliseconds limit) {
  std::atomic<bool> done{false};
  std::thread sender([&] {
    send();
    done = true;
  });
  const bool in_time = test_support::wait_until([&] { return done.load(); }, limit);
  kill(server, SIGCONT);
  sender.join();
  return in_time;
}

int wait_hook_calls = 0;
void count_wait_hook(void* calls) { ++*static_cast<int*>(calls); }

TEST_F(BusLinkTest, AServerThatStopsAnsweringCostsOneBoundedWaitAnOutageThenTheLinkComesBack) {
  init_quietly();
  bus_command_str("LPUSH q %s", "before");
  wait_hook_calls = 0;
  bus_set_wait_hook(count_wait_hook, &wait_hook_calls);
  ASSERT_EQ(kill(redis_.pid(), SIGSTOP), 0);
  testing::internal::CaptureStderr();
  bus_transaction_result first;
  std::chrono::steady_clock::duration rest{};
  // Within the time-out of about a second (a generous limit: machines differ).
  const bool bounded = ends_within(
      redis_.pid(),
      [&] {
        first = bus_try_transaction("LPUSH q %s", "unanswered", "LPUSH q %s", "unanswered too");
        // The link is stalled now: what follows fails at once, a window of
        // levels after another, and says nothing more.
        const auto start = std::chrono::steady_clock::now();
        for (int window = 0; window < 10; ++window) {
          bus_command_int_pair("HSet noise_check noise %d", 61, "HSet noise_check intercom %d", -40);
          bus_command_str("LPUSH q %s", "not sent");
        }
        rest = std::chrono::steady_clock::now() - start;
        kill(redis_.pid(), SIGCONT);
      },
      8s);
  bus_set_wait_hook(nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(bounded);
  EXPECT_EQ(first.outcome, bus_outcome::unknown);
  EXPECT_EQ(first.problem, "no reply within 1 s");
  EXPECT_LT(rest, 500ms);  // 30 commands, none waiting for the server
  // The transaction leaves the words to its caller; the commands after it fail
  // at once and say nothing either.
  EXPECT_EQ(err, "");
  EXPECT_GE(wait_hook_calls, 2);  // the waiting caller kept its own duties
  // The server runs again: its answer to the probe brings the link back, and
  // the unanswered transaction was applied after all, whole (so it was right
  // not to send it again).
  EXPECT_TRUE(test_support::wait_until([] { return bus_link_up(); }));
  EXPECT_EQ(bus_link_problem(), std::nullopt);
  bus_command_str("LPUSH q %s", "after");
  EXPECT_EQ(redis_.list("q"), (strings{"after", "unanswered too", "unanswered", "before"}));

  // A new outage is news again, said by the command that meets it.
  for (int outage = 0; outage < 2; ++outage) {
    ASSERT_EQ(kill(redis_.pid(), SIGSTOP), 0);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ends_within(
        redis_.pid(),
        [outage] {
          if (outage == 0) bus_command_str("LPUSH q %s", "unanswered single");
          if (outage == 1) bus_command_int_pair("HSet noise_check noise %d", 62, "HSet noise_check intercom %d", -41);
        },
        8s));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              outage == 0 ? "redis: command on q: no reply within 1 s; the server may still apply it\n"
                          : "redis: command on noise_check: no reply within 1 s; the server may still apply it\n");
    EXPECT_TRUE(test_support::wait_until([] { return bus_link_up(); }));
  }
}

TEST_F(BusLinkTest, ATransactionNotSentIsLeftToTheCallerWithoutALine) {
  init_quietly();
  redis_.stop();
  testing::internal::CaptureStderr();
  for (const char* text : {"kept by the caller", "again"}) {
    const bus_transaction_result r = bus_try_transaction("LPUSH q %s", text, "LPUSH r %s", text);
    EXPECT_EQ(r.outcome, bus_outcome::not_sent) << text;
    EXPECT_EQ(r.problem, "No such file or directory") << text;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(bus_link_problem(), "No such file or directory");
  redis_.start();
  EXPECT_TRUE(test_support::wait_until([] { return bus_link_up(); }));
  EXPECT_EQ(bus_try_transaction("LPUSH q %s", "sent", "LPUSH r %s", "sent too").outcome, bus_outcome::sent);
  EXPECT_EQ(redis_.list("q"), strings{"sent"});
  EXPECT_EQ(redis_.list("r"), strings{"sent too"});
}

// Against the real server: a key of the wrong type refuses its own command,
// and EXEC still runs the other; nothing is said, the result tells it all.
TEST_F(BusLinkTest, ATransactionWithAKeyOfTheWrongTypeSaysWhichCommandWasApplied) {
  init_quietly();
  const std::string wrong_type = "WRONGTYPE Operation against a key holding the wrong kind of value";
  struct wrong_case {
    const char* string_key;
    bool applied[2];
    std::string refusals[2];
  } cases[] = {
      {"a", {false, true}, {wrong_type, ""}},
      {"b", {true, false}, {"", wrong_type}},
  };
  for (const auto& c : cases) {
    redis_.command({"FLUSHALL"});
    redis_.command({"SET", c.string_key, "x"});
    testing::internal::CaptureStderr();
    const bus_transaction_result r = bus_try_transaction("LPUSH a %s", "one", "LPUSH b %s", "two");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.string_key;
    EXPECT_EQ(r.outcome, bus_outcome::refused) << c.string_key;
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r.applied[i], c.applied[i]) << c.string_key << i;
      EXPECT_EQ(r.refusals[i], c.refusals[i]) << c.string_key << i;
    }
    EXPECT_EQ(redis_.list(c.string_key == std::string("a") ? "b" : "a").size(), 1u) << c.string_key;
  }
}

TEST_F(BusLinkTest, APairOfCommandsGoesInOneRoundTripAndEachReplyIsNoted) {
  init_quietly();
  bus_command_str("SET text %s", "not a hash");
  testing::internal::CaptureStderr();
  bus_command_int_pair("HSet noise_check noise %d", 64, "HSet text intercom %d", -41);
  bus_command_int_pair("HSet noise_check noise %d", 65, "HSet noise_check intercom %d", -42);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "redis: command on text refused: WRONGTYPE Operation against a key holding the wrong kind of value\n");
  EXPECT_EQ(redis_.hget("noise_check", "noise"), "65");
  EXPECT_EQ(redis_.hget("noise_check", "intercom"), "-42");
}

// A server that answers only once both commands of a pair are in: commands sent
// one by one, each waiting for its reply, would never be answered.
void answer_pairs(int c) {
  std::string in;
  char buffer[4096];
  size_t answered = 0;
  for (;;) {
    const ssize_t n = ::read(c, buffer, sizeof buffer);
    if (n <= 0) return;
    in.append(buffer, static_cast<size_t>(n));
    size_t commands = 0;
    for (size_t at = in.find("*4\r\n"); at != std::string::npos; at = in.find("*4\r\n", at + 1)) ++commands;
    for (; answered + 2 <= commands; answered += 2) {
      if (::write(c, ":1\r\n:1\r\n", 8) != 8) return;
    }
  }
}

TEST_F(BusLinkTest, APairIsSentBeforeItsFirstReplyIsAwaited) {
  redis_.stop();
  stub_server server(redis_.socket_path(), answer_pairs);
  init_quietly();
  testing::internal::CaptureStderr();
  bus_command_int_pair("HSet noise_check noise %d", 64, "HSet noise_check intercom %d", -41);
  bus_command_int_pair("HSet noise_check noise %d", 65, "HSet noise_check intercom %d", -42);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server.accepted.load(), 1);
}

// The replies a server may give a transaction, each judged as a whole: passing
// errors leave it to be sent again, any other refusal is final, and a MULTI the
// server refused leaves each command's own reply to tell.
TEST_F(BusLinkTest, ATransactionIsJudgedByAllItsRepliesAndOnlyPassingErrorsLeaveItUnsent) {
  const std::string loading = "-LOADING Redis is loading the dataset in memory\r\n";
  const std::string abort = "-EXECABORT Transaction discarded because of previous errors.\r\n";
  const std::string oom = "-OOM command not allowed when used memory > 'maxmemory'.\r\n";
  struct judged_case {
    const char* name;
    std::string replies;  // to MULTI, the two commands, EXEC
    bus_outcome outcome;
    std::string problem;  // not_sent
    bool applied[2];
    std::string refusals[2];
  } cases[] = {
      {"applied", "+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n:1\r\n:3\r\n", bus_outcome::sent, "", {true, true}, {}},
      {"loading",
       "+OK\r\n" + loading + loading + abort,
       bus_outcome::not_sent,
       "LOADING Redis is loading the dataset in memory",
       {false, false},
       {}},
      {"busy",
       "+OK\r\n-BUSY Redis is busy running a script.\r\n-BUSY Redis is busy running a script.\r\n" + abort,
       bus_outcome::not_sent,
       "BUSY Redis is busy running a script.",
       {false, false},
       {}},
      {"tryagain",
       "+OK\r\n+QUEUED\r\n-TRYAGAIN Multiple keys request during rehashing of slot\r\n" + abort,
       bus_outcome::not_sent,
       "TRYAGAIN Multiple keys request during rehashing of slot",
       {false, false},
       {}},
      {"masterdown",
       "-MASTERDOWN Link with MASTER is down\r\n-MASTERDOWN Link with MASTER is down\r\n"
       "-MASTERDOWN Link with MASTER is down\r\n-MASTERDOWN Link with MASTER is down\r\n",
       bus_outcome::not_sent,
       "MASTERDOWN Link with MASTER is down",
       {false, false},
       {}},
      {"out of memory",
       "+OK\r\n" + oom + oom + abort,
       bus_outcome::refused,
       "",
       {false, false},
       {"OOM command not allowed when used memory > 'maxmemory'.",
        "OOM command not allowed when used memory > 'maxmemory'."}},
      {"one final, one passing",
       "+OK\r\n" + oom + loading + abort,
       bus_outcome::refused,
       "",
       {false, false},
       {"OOM command not allowed when used memory > 'maxmemory'.", "LOADING Redis is loading the dataset in memory"}},
      {"a prefix is no kind",
       "+OK\r\n+QUEUED\r\n-LOADINGX what\r\n" + abort,
       bus_outcome::refused,
       "",
       {false, false},
       {"", "LOADINGX what"}},
      {"MULTI refused, commands applied",
       "-NOPERM no\r\n:1\r\n:2\r\n-ERR EXEC without MULTI\r\n",
       bus_outcome::sent,
       "",
       {true, true},
       {}},
      {"MULTI refused, one command refused",
       "-NOPERM no\r\n:1\r\n-ERR no\r\n-ERR EXEC without MULTI\r\n",
       bus_outcome::refused,
       "",
       {true, false},
       {"", "ERR no"}},
  };
  std::atomic<size_t> next{0};
  redis_.stop();
  // Answers each transaction, once its EXEC is in, with the next case's replies.
  stub_server server(redis_.socket_path(), [&](int c) {
    std::string in;
    char buffer[4096];
    for (size_t seen = 0;;) {
      const ssize_t n = ::read(c, buffer, sizeof buffer);
      if (n <= 0) return;
      in.append(buffer, static_cast<size_t>(n));
      size_t execs = 0;
      for (size_t at = in.find("$4\r\nEXEC\r\n"); at != std::string::npos; at = in.find("$4\r\nEXEC\r\n", at + 1)) {
        ++execs;
      }
      for (; seen < execs; ++seen) {
        const std::string& r = cases[next++].replies;
        if (::write(c, r.data(), r.size()) != static_cast<ssize_t>(r.size())) return;
      }
    }
  });
  init_quietly();
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    const bus_transaction_result r = bus_try_transaction("LPUSH a %s", "one", "LPUSH b %s", "two");
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    if (c.outcome == bus_outcome::not_sent) {
      EXPECT_EQ(r.problem, c.problem) << c.name;
    }
    if (c.outcome == bus_outcome::refused) {
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(r.applied[i], c.applied[i]) << c.name << i;
        EXPECT_EQ(r.refusals[i], c.refusals[i]) << c.name << i;
      }
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server.accepted.load(), 1);  // an error reply is no broken connection
}

TEST_F(BusLinkTest, ABrokenPairIsSentOnceMoreAndNoMore) {
  redis_.stop();
  stub_server server(redis_.socket_path(), read_and_close);
  init_quietly();
  testing::internal::CaptureStderr();
  bus_command_int_pair("HSet noise_check noise %d", 64, "HSet noise_check intercom %d", -41);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(server.accepted.load(), 2);
  // Both commands are on one key: one line, as for a single command.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.rfind("redis: command on noise_check dropped: ", 0), 0u) << err;
}

// The link outlives everything: a thread still sending while another ends the
// process (as volume_daemon's start-up does when a listener cannot connect) must
// not find it freed by the process's exit. Under AddressSanitizer a freed link
// shows in about one exit in three.
TEST_F(BusLinkTest, ExitWhileAnotherThreadSendsLeavesTheLinkWhole) {
  for (int run = 0; run < 20; ++run) {
    EXPECT_EXIT(
        {
          // A sanitizer's report of a freed link can deadlock with its leak check
          // at exit: the alarm ends such a run as a failure.
          alarm(30);
          init_quietly();
          std::atomic<int> sent{0};
          std::thread([&sent] {
            for (int i = 0;; ++i) {
              bus_command_int("HSet noise_check noise %d", 60 + i % 31);
              sent.store(i + 1);
            }
          }).detach();
          while (sent.load() < 50) std::this_thread::yield();
          std::exit(3);
        },
        testing::ExitedWithCode(3), "^$")
        << run;
    if (HasFailure()) break;
  }
}

}  // namespace
