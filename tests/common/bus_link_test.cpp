#include "bus_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "process_util.h"
#include "test_support.h"

namespace {

using test_support::device_root_test;
using strings = std::vector<std::string>;

class BusLinkTest : public device_root_test {
 protected:
  void SetUp() override {
    device_root_test::SetUp();
    ignore_sigpipe();
  }
  int init_quietly() {
    testing::internal::CaptureStdout();
    int r = bus_init();
    init_output = testing::internal::GetCapturedStdout();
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
    EXPECT_EQ(redis_.list("q"),
              (strings{"second after restart " + std::to_string(round), "first after restart " + std::to_string(round)}));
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

// A server that takes each connection, reads what comes and closes it without
// answering: every command sent to it finds its connection broken.
class closing_server {
 public:
  explicit closing_server(const std::string& path) {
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
        char buffer[4096];
        (void)::read(c, buffer, sizeof buffer);
        close(c);
      }
    });
  }
  ~closing_server() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::atomic<int> accepted{0};

 private:
  int listener_ = -1;
  std::thread thread_;
};

TEST_F(BusLinkTest, ABrokenCommandIsSentOnceMoreAndNoMore) {
  redis_.stop();
  closing_server server(redis_.socket_path());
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

TEST_F(BusLinkTest, ErrorRepliesAreReleasedNotResentAndTheLinkStaysUsable) {
  init_quietly();
  bus_command_str("SET k %s", "string");
  const long long connections_before = redis_.info_number("total_connections_received");
  testing::internal::CaptureStderr();
  bus_command_str("LPUSH k %s", "wrong type");  // the server answers with an error
  bus_command_str("LPUSH q %s", "next");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // No new connection but the INFO query's own.
  EXPECT_EQ(redis_.info_number("total_connections_received"), connections_before + 1);
  EXPECT_EQ(redis_.list("q"), std::vector<std::string>{"next"});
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
