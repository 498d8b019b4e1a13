#include "workers.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "regulation.h"
#include "volume_state.h"
#include "volume_tables.h"
#include "volume_test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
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
  void SetUp() override {
    volume_root_test::SetUp();
    volume_test::write_volctrl(root(), "enc_enable = preprocessing\n");
    volume_test::write_speaker(root(), "");
    volume_test::write_gpio(root(), "0\n", "1\n");
    volume_test::install_amixer_standin(root());
    test_support::use_mic_sim(root() / "alsa", volume_test::quiet_room());
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    stop_regulation();
    wait_until([] { return volume_state.regulation_threads.load() == 0; });
    out = testing::internal::GetCapturedStdout();
    // Failure messages were captured with everything else printed meanwhile.
    if (HasFailure()) std::fputs(out.c_str(), stderr);
    volume_root_test::TearDown();
  }
  std::string out;
};

TEST_F(Control, ApplyTwiceLeavesOneCaptureAndOneRegulationThread) {
  // A first thread lets any helper thread of the runtime (a sanitizer's) exist
  // before counting.
  std::thread([] {}).join();
  const std::size_t before = settled_thread_count();
  apply_config();
  apply_config();
  EXPECT_TRUE(wait_until([&] { return thread_count() == before + 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(thread_count(), before + 2);
  EXPECT_EQ(volume_state.regulation_threads.load(), 1);
  EXPECT_EQ(volume_state.capture_running.load(), 1);
  EXPECT_EQ(volume_state.regulating.load(), 1);
  EXPECT_EQ(volume_state.volume_table.load(), &volume_table_gpio143);
}

TEST_F(Control, DisablingStopsRegulationAndCaptureGoesOn) {
  apply_config();
  ASSERT_TRUE(wait_until([] { return volume_state.regulation_threads.load() == 1; }));
  volume_test::write_volctrl(root(), "enc_enable = disabled\n");
  apply_config();
  EXPECT_EQ(volume_state.regulating.load(), 0);
  EXPECT_TRUE(wait_until([] { return volume_state.regulation_threads.load() == 0; }, 1500ms));
  EXPECT_EQ(volume_state.capture_running.load(), 1);
}

TEST_F(Control, StartRegulationWhileDisabledStillStartsCapture) {
  volume_test::write_volctrl(root(), "enc_enable = Realtime\n");
  apply_config();
  volume_state.sip_active = 1;
  ASSERT_TRUE(wait_until([] { return volume_state.capture_running.load() == 0; }));
  volume_state.sip_active = 0;
  start_regulation();
  EXPECT_EQ(volume_state.capture_running.load(), 1);
  EXPECT_EQ(volume_state.regulating.load(), 0);
  EXPECT_EQ(volume_state.regulation_threads.load(), 0);
}

TEST_F(Control, AFreshCaptureBeginsWithAnEmptyHistory) {
  start_capture();
  volume_state.sip_active = 1;
  ASSERT_TRUE(wait_until([] { return volume_state.capture_running.load() == 0; }));
  volume_state.noise.noise_history[3] = -50.0;
  volume_state.noise.history_index = 4;
  volume_state.sip_active = 0;
  start_capture();
  EXPECT_TRUE(wait_until([] { return volume_state.noise.noise_history[3].load() == 0.0; }));
  EXPECT_EQ(volume_state.noise.history_index.load(), 4);
}

TEST_F(Control, FailedReloadKeepsTheConfigurationInForce) {
  volume_test::write_volctrl(root(), "enc_enable = realtime\nmax_volume_out = 20\n");
  apply_config();
  std::filesystem::remove(volume_test::under(root(), device_paths::volctrl_conf));
  testing::internal::CaptureStderr();
  apply_config();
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
  clear_service_flags();
  EXPECT_EQ(volume_state.sip_active + volume_state.broadcast_active + volume_state.onvif_active +
                volume_state.multicast_active,
            0);
}

// Starters and stoppers from several threads at once, as the main thread and the
// two event listeners may run them: never two regulation threads, and the state
// settles to what the last call asked for.
TEST_F(Control, ConcurrentStartsAndStopsNeverMakeTwoRegulationThreads) {
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (go) apply_config();
  });
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (go) start_regulation();
    });
  }
  threads.emplace_back([&] {
    while (go) stop_regulation();
  });
  threads.emplace_back([&] {
    // A SIP call coming and going ends capture threads and lets new ones start.
    while (go) {
      volume_state.sip_active = 1;
      std::this_thread::sleep_for(1ms);
      volume_state.sip_active = 0;
      start_capture();
    }
  });
  std::this_thread::sleep_for(1500ms);
  go = false;
  for (auto& t : threads) t.join();

  EXPECT_LE(volume_state.regulation_threads_peak.load(), 1);
  start_regulation();
  EXPECT_TRUE(wait_until([] { return volume_state.regulation_threads.load() == 1; }));
  EXPECT_EQ(volume_state.capture_running.load(), 1);
  stop_regulation();
  EXPECT_TRUE(wait_until([] { return volume_state.regulation_threads.load() == 0; }));
  EXPECT_LE(volume_state.regulation_threads_peak.load(), 1);
}

}  // namespace
