#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "listeners.h"
#include "regulation.h"
#include "volume_state.h"
#include "volume_tables.h"
#include "volume_test_support.h"
#include "workers_test_seam.h"

namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A thread that has just been joined can linger in /proc/self/task for a moment
// (its entry goes only when the kernel reaps it), so count once the figure holds.
std::size_t settled_thread_count() {
  std::size_t n = thread_count();
  for (;;) {
    std::this_thread::sleep_for(50ms);
    const std::size_t again = thread_count();
    if (again == n) return n;
    n = again;
  }
}

class Control : public volume_test::volume_root_test {
 protected:
  volume_daemon_state& volume_state = volume_test::new_volume_state();
  int32_t regulation_threads() { return workers_seam_regulation_count(volume_state).live; }
  // A pause of regulation, as a handler asks for one.
  void pause_regulation() {
    volume_state.request_pause();
    workers_reconcile(volume_state);
  }

  // A SIP call coming or going, as the service flag tells the workers.
  void set_sip(int32_t on) {
    volume_state.sip_active = on;
    workers_reconcile(volume_state);
  }
  void SetUp() override {
    volume_root_test::SetUp();
    volume_test::write_volctrl(root(), "enc_enable = preprocessing\n");
    volume_test::write_speaker(root(), "");
    volume_test::write_gpio(root(), "0\n", "1\n");
    volume_test::install_amixer_standin(root());
    test_support::mic_sim_options mic = volume_test::quiet_room();
    mic.event_log = (root() / "events.log").string();
    test_support::use_mic_sim(root() / "alsa", mic);
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    pause_regulation();
    wait_until([&] { return regulation_threads() == 0; });
    out = testing::internal::GetCapturedStdout();
    // Failure messages were captured with everything else printed meanwhile.
    if (HasFailure()) std::fputs(out.c_str(), stderr);
    volume_root_test::TearDown();
  }
  // How often the capture thread has opened the device so far.
  long device_opens() {
    const auto events = test_support::mic_sim_events(root() / "events.log");
    return std::count(events.begin(), events.end(), "open");
  }
  std::string out;
};

TEST_F(Control, ApplyTwiceLeavesOneCaptureAndOneRegulationThread) {
  // A first thread lets any helper thread of the runtime (a sanitizer's) exist
  // before counting.
  std::thread([&] {}).join();
  const std::size_t before = settled_thread_count();
  apply_config(volume_state);
  apply_config(volume_state);
  EXPECT_TRUE(wait_until([&] { return thread_count() == before + 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(thread_count(), before + 2);
  EXPECT_EQ(regulation_threads(), 1);
  EXPECT_EQ(volume_state.capture_running.load(), 1);
  EXPECT_EQ(volume_state.regulating.load(), 1);
  EXPECT_EQ(volume_state.volume_table.load(), &volume_table_gpio143);
}

TEST_F(Control, DisablingStopsRegulationAndCaptureGoesOn) {
  apply_config(volume_state);
  ASSERT_TRUE(wait_until([&] { return regulation_threads() == 1; }));
  volume_test::write_volctrl(root(), "enc_enable = disabled\n");
  apply_config(volume_state);
  EXPECT_EQ(volume_state.regulating.load(), 0);
  EXPECT_TRUE(wait_until([&] { return regulation_threads() == 0; }, 1500ms));
  EXPECT_EQ(volume_state.capture_running.load(), 1);
}

TEST_F(Control, StartRegulationWhileDisabledStillStartsCapture) {
  volume_test::write_volctrl(root(), "enc_enable = Realtime\n");
  apply_config(volume_state);
  set_sip(1);
  ASSERT_TRUE(wait_until([&] { return volume_state.capture_running.load() == 0; }));
  set_sip(0);
  start_regulation(volume_state);
  EXPECT_EQ(volume_state.capture_running.load(), 1);
  EXPECT_EQ(volume_state.regulating.load(), 0);
  EXPECT_EQ(regulation_threads(), 0);
}

TEST_F(Control, AFreshCaptureBeginsWithAnEmptyHistory) {
  start_capture(volume_state);
  set_sip(1);
  ASSERT_TRUE(wait_until([&] { return volume_state.capture_running.load() == 0; }));
  volume_state.noise.noise_history[3] = -50.0;
  volume_state.noise.history_index = 4;
  set_sip(0);
  start_capture(volume_state);
  EXPECT_TRUE(wait_until([&] { return volume_state.noise.noise_history[3].load() == 0.0; }));
  EXPECT_EQ(volume_state.noise.history_index.load(), 4);
}

TEST_F(Control, FailedReloadKeepsTheConfigurationInForce) {
  volume_test::write_volctrl(root(), "enc_enable = realtime\nmax_volume_out = 20\n");
  apply_config(volume_state);
  std::filesystem::remove(volume_test::under(root(), device_paths::volctrl_conf));
  testing::internal::CaptureStderr();
  apply_config(volume_state);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot parse file: "), std::string::npos);
  EXPECT_EQ(volume_state.volume_config.enc_enable.load(), 2);
  EXPECT_EQ(volume_state.volume_config.vol_max.load(), 20);
  EXPECT_EQ(volume_state.regulating.load(), 1);
}

TEST_F(Control, ClearServiceFlagsClearsAllFour) {
  volume_state.sip_active = 1;
  volume_state.broadcast_active = 1;
  volume_state.onvif_active = 1;
  volume_state.multicast_active = 1;
  clear_service_flags(volume_state);
  EXPECT_EQ(volume_state.sip_active + volume_state.broadcast_active + volume_state.onvif_active +
                volume_state.multicast_active,
            0);
}

// The path of a SIP call: the handler only sets the flag, and the workers tell
// capture to stop; at the call's end they start a fresh capture thread, which
// opens the device again and begins with an empty history.
TEST_F(Control, ASipCallStopsCaptureThroughTheWorkersAndItsEndStartsItAgain) {
  apply_config(volume_state);
  ASSERT_TRUE(wait_until([&] { return device_opens() == 1; }));
  EXPECT_EQ(volume_state.regulating.load(), 1);

  listeners_handle_service_event(volume_state, R"({"name":"SIP","action":"on"})");
  EXPECT_EQ(volume_state.capture_stop.load(), 1);
  EXPECT_EQ(volume_state.regulating.load(), 0);  // preprocessing: a service pauses it
  ASSERT_TRUE(wait_until([&] { return volume_state.capture_running.load() == 0; }));
  EXPECT_TRUE(wait_until([&] { return regulation_threads() == 0; }));
  volume_state.noise.noise_history[3] = -50.0;

  listeners_handle_service_event(volume_state, R"({"name":"SIP","action":"off"})");
  EXPECT_EQ(volume_state.capture_stop.load(), 0);
  EXPECT_EQ(volume_state.regulating.load(), 1);
  EXPECT_TRUE(wait_until([&] { return device_opens() == 2; }));
  EXPECT_TRUE(wait_until([&] { return volume_state.noise.noise_history[3].load() == 0.0; }));
  EXPECT_EQ(volume_state.capture_running.load(), 1);
  EXPECT_TRUE(wait_until([&] { return regulation_threads() == 1; }));
}

// Every "off" resumes, whatever else is on: regulation starts again during the
// call, and the capture thread it starts ends before its first block, leaving
// the device alone but the history empty.
TEST_F(Control, AServiceOffDuringACallResumesRegulationAndCaptureEndsBeforeItsFirstBlock) {
  apply_config(volume_state);
  ASSERT_TRUE(wait_until([&] { return device_opens() == 1; }));
  listeners_handle_service_event(volume_state, R"({"name":"SIP","action":"on"})");
  listeners_handle_service_event(volume_state, R"({"name":"BROADCAST","action":"on"})");
  ASSERT_TRUE(wait_until([&] { return volume_state.capture_running.load() == 0; }));
  volume_state.noise.noise_history[3] = -50.0;

  listeners_handle_service_event(volume_state, R"({"name":"BROADCAST","action":"off"})");
  EXPECT_EQ(volume_state.regulating.load(), 1);
  EXPECT_EQ(volume_state.capture_stop.load(), 1);
  EXPECT_TRUE(wait_until([&] { return volume_state.noise.noise_history[3].load() == 0.0; }));
  EXPECT_TRUE(wait_until([&] { return volume_state.capture_running.load() == 0; }));
  EXPECT_EQ(device_opens(), 1);
  EXPECT_TRUE(wait_until([&] { return regulation_threads() == 1; }));
  listeners_handle_service_event(volume_state, R"({"name":"SIP","action":"off"})");
  EXPECT_TRUE(wait_until([&] { return device_opens() == 2; }));
}

// The capture thread keeps the device it opened through the whole loop test.
TEST_F(Control, ALoopTestPausesRegulationWhileCaptureGoesOn) {
  apply_config(volume_state);
  ASSERT_TRUE(wait_until([&] { return device_opens() == 1; }));
  ASSERT_TRUE(wait_until([&] { return regulation_threads() == 1; }));
  listeners_handle_call_event(volume_state, R"({"direction":"incoming","type":"LOOP_TEST_START"})");
  EXPECT_EQ(volume_state.regulating.load(), 0);
  EXPECT_TRUE(wait_until([&] { return regulation_threads() == 0; }));
  EXPECT_EQ(volume_state.capture_running.load(), 1);
  EXPECT_EQ(volume_state.capture_stop.load(), 0);
  listeners_handle_call_event(volume_state, R"({"direction":"incoming","type":"LOOP_TEST_STOP"})");
  EXPECT_EQ(volume_state.regulating.load(), 1);
  EXPECT_TRUE(wait_until([&] { return regulation_threads() == 1; }));
  EXPECT_EQ(device_opens(), 1);
}

// What each mode does with regulation when a service comes on; capture is told
// to stop by a SIP call alone.
TEST_F(Control, TheModeDecidesWhichServicesPauseRegulation) {
  const struct {
    const char* mode;
    const char* echocancel;
    const char* event;
    bool regulating;
  } cases[] = {
      {"disabled", "no", R"({"name":"BROADCAST","action":"off"})", false},
      {"disabled", "yes", R"({"name":"SIP","action":"on"})", false},
      {"preprocessing", "no", R"({"name":"BROADCAST","action":"on"})", false},
      {"preprocessing", "no", R"({"name":"SIP","action":"on"})", false},
      {"realtime", "no", R"({"name":"BROADCAST","action":"on"})", true},
      {"realtime", "no", R"({"name":"SIP","action":"on"})", true},
      {"realtime", "yes", R"({"name":"ONVIF","action":"on"})", true},
      {"realtime", "yes", R"({"name":"SIP","action":"on"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << ", echocancel " << c.echocancel << ", " << c.event);
    clear_service_flags(volume_state);
    workers_reconcile(volume_state);
    volume_test::write_volctrl(root(), std::string("enc_enable = ") + c.mode + "\n");
    volume_test::write_speaker(root(), std::string("[sip_advance]\nechocancel = ") + c.echocancel + "\n");
    apply_config(volume_state);
    const bool regulates = std::string(c.mode) != "disabled";
    EXPECT_EQ(volume_state.regulating.load(), regulates ? 1 : 0);
    ASSERT_TRUE(wait_until([&] { return volume_state.capture_running.load() == 1; }));

    listeners_handle_service_event(volume_state, c.event);
    EXPECT_EQ(volume_state.regulating.load(), c.regulating ? 1 : 0);
    EXPECT_TRUE(wait_until([&] { return regulation_threads() == (c.regulating ? 1 : 0); }));
    const bool call = volume_state.sip_active.load() != 0;
    EXPECT_EQ(volume_state.capture_stop.load(), call ? 1 : 0);
    EXPECT_TRUE(wait_until([&] { return volume_state.capture_running.load() == (call ? 0 : 1); }));
  }
}

// Starters and stoppers from several threads at once, as the main thread and the
// two event listeners may run them: never two regulation threads, and the state
// settles to what the last call asked for.
TEST_F(Control, ConcurrentStartsAndStopsNeverMakeTwoRegulationThreads) {
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (go) apply_config(volume_state);
  });
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (go) start_regulation(volume_state);
    });
  }
  threads.emplace_back([&] {
    while (go) pause_regulation();
  });
  threads.emplace_back([&] {
    // A SIP call coming and going ends capture threads and lets new ones start.
    while (go) {
      set_sip(1);
      std::this_thread::sleep_for(1ms);
      set_sip(0);
      start_capture(volume_state);
    }
  });
  std::this_thread::sleep_for(1500ms);
  go = false;
  for (auto& t : threads) t.join();

  EXPECT_LE(workers_seam_regulation_count(volume_state).peak, 1);
  start_regulation(volume_state);
  EXPECT_TRUE(wait_until([&] { return regulation_threads() == 1; }));
  EXPECT_EQ(volume_state.capture_running.load(), 1);
  pause_regulation();
  EXPECT_TRUE(wait_until([&] { return regulation_threads() == 0; }));
  EXPECT_LE(workers_seam_regulation_count(volume_state).peak, 1);
}

}  // namespace
