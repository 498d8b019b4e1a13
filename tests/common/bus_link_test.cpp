#include "bus_link.h"

#include <string>

#include <gtest/gtest.h>

#include "process_util.h"
#include "test_support.h"

namespace {

using test_support::device_root_test;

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

TEST_F(BusLinkTest, ServerRestartBetweenCommandsLosesOneAndTheNextReconnects) {
  init_quietly();
  bus_command_str("LPUSH q %s", "before");
  EXPECT_EQ(redis_.list("q"), std::vector<std::string>{"before"});

  redis_.stop();
  redis_.start();
  // The old connection is dead but hiredis does not know yet: this one is lost
  // (and must not kill the process with SIGPIPE).
  bus_command_str("LPUSH q %s", "lost");
  bus_command_str("LPUSH q %s", "after");
  EXPECT_EQ(redis_.list("q"), std::vector<std::string>{"after"});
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

TEST_F(BusLinkTest, ErrorRepliesAreReleasedAndTheLinkStaysUsable) {
  init_quietly();
  bus_command_str("SET k %s", "string");
  bus_command_str("LPUSH k %s", "wrong type");  // the server answers with an error
  bus_command_str("LPUSH q %s", "next");
  EXPECT_EQ(redis_.list("q"), std::vector<std::string>{"next"});
}

}  // namespace
