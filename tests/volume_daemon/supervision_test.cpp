// What volume_daemon tells its service manager: the pure status and progress
// rules, and the real binary talking to a socket that stands for the manager.
#include "supervision.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "mic_sim.h"
#include "volume_test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::notify_listener;
using test_support::wait_until;

TEST(SupervisionStatus, SaysWhatCaptureAndRegulationDo) {
  supervision_view v;
  v.enc_enable = 1;
  v.volume_level = 18;
  v.vol_min = 15;
  v.vol_max = 26;
  const struct {
    const char* name;
    bool running;
    int32_t phase;
    bool sip;
    bool regulating;
    const char* expected;
  } cases[] = {
      {"metering", true, capture_metering, false, true,
       "capturing; regulation on; volume level 18 (15..26)"},
      {"call", false, capture_idle, true, false,
       "capture paused by a SIP call; regulation paused by a service; volume level 18 (15..26)"},
      {"device lost", true, capture_retrying, false, true,
       "capture device missing or lost, retried every 2 s; regulation on; volume level 18 (15..26)"},
      {"opening", true, capture_starting, false, false,
       "opening the capture device; regulation paused; volume level 18 (15..26)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v.capture_running = c.running;
    v.capture_phase = c.phase;
    v.sip_active = c.sip;
    v.regulating = c.regulating;
    EXPECT_EQ(supervision_status(v), c.expected);
  }
  v.enc_enable = 0;
  EXPECT_NE(supervision_status(v).find("regulation disabled"), std::string::npos);
}

TEST(SupervisionProgress, OnlyALiveOrAbsentCaptureThreadCounts) {
  supervision_view v;
  v.capture_running = false;
  EXPECT_TRUE(supervision_progressing(v, 100000, 1000));  // paused on purpose
  v.capture_running = true;
  v.capture_alive_ms = 99500;
  EXPECT_TRUE(supervision_progressing(v, 100000, 1000));
  v.capture_alive_ms = 99000;
  EXPECT_FALSE(supervision_progressing(v, 100000, 1000));  // stuck for a whole period
}

class Supervision : public test_support::device_root_test {
 protected:
  void SetUp() override {
    device_root_test::SetUp();
    volume_test::write_gpio(root(), "0\n", "1\n");
    volume_test::write_volctrl(root(), "enc_enable = realtime\n");
    volume_test::write_speaker(root(), "");
    volume_test::install_amixer_standin(root());
    manager_ = std::make_unique<notify_listener>((root() / "notify.sock").string());
  }
  std::unique_ptr<child_process> start(test_support::mic_sim_options mic) {
    mic.event_log = (root() / "capture-device.log").string();
    auto env = volume_test::mic_env(root(), mic);
    env["NOTIFY_SOCKET"] = manager_->address();
    env["WATCHDOG_USEC"] = "1000000";
    return std::make_unique<child_process>(std::vector<std::string>{VOLUME_DAEMON_BIN}, env,
                                           root() / "out");
  }
  // Watchdog pings that arrive within `span`.
  std::size_t pings_within(std::chrono::milliseconds span) {
    std::size_t n = 0;
    const auto until = std::chrono::steady_clock::now() + span;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      const auto got = manager_->next(std::max(left, 1ms));
      if (got.text == "WATCHDOG=1") ++n;
    }
    return n;
  }
  static bool has(const std::string& text) { return !text.empty(); }
  std::unique_ptr<notify_listener> manager_;
};

// Ready once started, pinged while blocks arrive and through a call (capture
// paused on purpose), and the call named in the status line.
TEST_F(Supervision, ReadyThenPingsWhileCapturingAndThroughACall) {
  auto d = start(volume_test::quiet_room());
  EXPECT_TRUE(has(manager_->next_where([](const std::string& t) { return t == "READY=1"; }).text));
  EXPECT_TRUE(has(manager_->next_where([](const std::string& t) {
    return t.rfind("STATUS=capturing;", 0) == 0;
  }, 20s).text));
  EXPECT_GE(pings_within(3s), 3u);

  redis_.command({"PUBLISH", "volume-event-channel", R"({"name":"SIP","action":"on"})"});
  EXPECT_TRUE(has(manager_->next_where([](const std::string& t) {
    return t.find("STATUS=capture paused by a SIP call") == 0;
  }, 20s).text)) << d->out();
  EXPECT_GE(pings_within(3s), 3u);
}

// A capture thread stuck in a read of the driver stops the pings, so the manager
// restarts the daemon.
TEST_F(Supervision, AReadStuckInTheDriverStopsThePings) {
  test_support::mic_sim_options mic = volume_test::quiet_room();
  mic.hang_after = 100;
  auto d = start(mic);
  EXPECT_TRUE(has(manager_->next_where([](const std::string& t) { return t == "READY=1"; }).text));
  ASSERT_TRUE(wait_until([&] {
    const auto e = test_support::mic_sim_events(root() / "capture-device.log");
    return std::find(e.begin(), e.end(), "hang") != e.end();
  }, 20s));
  // A ping already on its way when the read stuck may still come; then none.
  pings_within(1500ms);
  EXPECT_EQ(pings_within(3s), 0u);
}

}  // namespace
