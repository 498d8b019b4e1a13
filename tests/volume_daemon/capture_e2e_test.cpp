// The real volume_daemon capturing from the simulated microphone: what it
// publishes, what it does to the mixer, and how it lives with a device that is
// missing or stops delivering.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "levels.h"
#include "mic_sim.h"
#include "volume_tables.h"
#include "volume_test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::mic_sim_events;
using test_support::mic_sim_options;
using test_support::wait_until;
using volume_test::count_of;

constexpr const char* open_failure = "alsa: could not open ausrc device 'plug:mixmic' (No such device)\n";

// What /proc says of a running process.
struct process_figures {
  std::size_t open_files = 0;
  long rss_kib = 0;
  double cpu_seconds = 0;  // user and system, all threads
};

process_figures figures_of(pid_t pid) {
  process_figures f;
  const std::string proc = "/proc/" + std::to_string(pid);
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(proc + "/fd")) ++f.open_files;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::stol(line.substr(6));
  }
  f.cpu_seconds = volume_test::cpu_seconds(pid);
  return f;
}

class Capture : public test_support::device_root_test {
 protected:
  void SetUp() override {
    device_root_test::SetUp();
    volume_test::write_speaker(root(), "");
    volume_test::install_amixer_standin(root());
  }
  std::unique_ptr<child_process> start(mic_sim_options mic) {
    mic.event_log = (root() / "events.log").string();
    return std::make_unique<child_process>(std::vector<std::string>{VOLUME_DAEMON_BIN},
                                           volume_test::mic_env(root(), mic), root() / "out");
  }
  bool event_seen(const std::string& what) {
    return wait_until([&] {
      const auto e = mic_sim_events(root() / "events.log");
      return std::find(e.begin(), e.end(), what) != e.end();
    });
  }
  bool noise_check_written() {
    return wait_until([&] { return redis_.hget("noise_check", "intercom") != ""; }, 20s);
  }
};

// A constant room: the first window is reported after exactly fifty blocks, with
// the values that the block's level gives.
TEST_F(Capture, FirstReportAfterExactlyFiftyBlocksWithThePredictedValues) {
  volume_test::write_volctrl(root(), "enc_enable = disabled\n");
  const int16_t sample = 1000;
  for (const int blocks : {49, 50}) {
    SCOPED_TRACE(blocks);
    redis_.command({"DEL", "noise_check"});
    std::filesystem::remove(root() / "events.log");
    mic_sim_options mic;
    mic.source = "constant:" + std::to_string(sample);
    mic.stall_after = blocks;
    auto daemon = start(mic);
    ASSERT_TRUE(event_seen("stall"));
    if (blocks == 50) {
      ASSERT_TRUE(noise_check_written());
      const std::vector<int16_t> block(256, sample);
      const double level = block_dbfs(block.data(), block.size());
      EXPECT_EQ(redis_.hget("noise_check", "noise"), std::to_string(noise_to_gain(level)));
      EXPECT_EQ(redis_.hget("noise_check", "intercom"), std::to_string(static_cast<int>(level)));
    } else {
      // The stalled read holds the thread; a report would have come before it.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(redis_.hget("noise_check", "noise"), "");
    }
  }
}

// A loud stretch then silence, paced: the level jumps to vol_max at the first
// evaluation and falls back two levels per evaluation to vol_min.
TEST_F(Capture, LoudThenQuietRoomDrivesTheMixerUpThenDown) {
  volume_test::write_volctrl(root(), "enc_enable = preprocessing\nmax_volume_out = 26\nmin_volume_out = 20\n");
  mic_sim_options mic;
  mic.source = "profile:8s@-30";  // silence after it
  mic.paced = true;
  mic.speed = 4;
  auto daemon = start(mic);
  const volume_table_t& t = volume_table_default;  // no GPIO line reads '0'
  const std::vector<std::string> expected = {
      "-q sset Master,0 " + std::to_string(t[26]), "-q sset Master,0 " + std::to_string(t[24]),
      "-q sset Master,0 " + std::to_string(t[22]), "-q sset Master,0 " + std::to_string(t[20])};
  std::vector<std::string> calls;
  ASSERT_TRUE(wait_until(
      [&] {
        calls = volume_test::amixer_calls(root());
        calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
        return calls.size() >= expected.size();
      },
      40s))
      << testing::PrintToString(calls) << daemon->out();
  EXPECT_EQ(calls, expected) << daemon->out();
}

// A server restarted between two windows: the next window's two writes both
// arrive, the first of them sent again on a fresh connection.
TEST_F(Capture, TheWindowAfterARedisRestartArrivesWhole) {
  volume_test::write_volctrl(root(), "enc_enable = disabled\n");
  auto daemon = start(volume_test::quiet_room());
  ASSERT_TRUE(noise_check_written()) << daemon->out();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    redis_.stop();
    redis_.start();  // the daemon's link still holds the old connection
    ASSERT_TRUE(wait_until([&] { return redis_.hget("noise_check", "intercom") != ""; }, 20s));
    EXPECT_NE(redis_.hget("noise_check", "noise"), "");
  }
}

// No device: an attempt every two seconds, each releasing all it made; once the
// device is back, capture starts by itself.
TEST_F(Capture, MissingDeviceIsRetriedEveryTwoSecondsAtNoCost) {
  volume_test::write_volctrl(root(), "enc_enable = disabled\n");
  const auto unplugged = root() / "unplugged";
  test_support::write_file(unplugged, "");
  mic_sim_options mic = volume_test::quiet_room();
  mic.control_file = unplugged.string();
  auto daemon = start(mic);
  ASSERT_TRUE(wait_until([&] { return count_of(daemon->out(), open_failure) >= 1; }));
  // The rest of start-up done: the base-volume loop waits on its list and both
  // listeners are subscribed, so every connection of the daemon is made.
  ASSERT_TRUE(wait_until([&] {
    auto subs = redis_.command({"PUBSUB", "NUMSUB", "session-channel", "volume-event-channel"});
    return redis_.info_number("blocked_clients") == 1 && subs && subs->elements == 4 &&
           subs->element[1]->integer == 1 && subs->element[3]->integer == 1;
  }));
  const std::size_t attempts = count_of(daemon->out(), open_failure);
  const process_figures first = figures_of(daemon->pid());
  ASSERT_TRUE(wait_until([&] { return count_of(daemon->out(), open_failure) >= attempts + 5; }, 20s));
  const process_figures sixth = figures_of(daemon->pid());
  EXPECT_EQ(sixth.open_files, first.open_files);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers hold freed memory back; without them nothing grows.
  EXPECT_LE(sixth.rss_kib, first.rss_kib + 64) << first.rss_kib << " KiB, then " << sixth.rss_kib;
#endif
  // Five pauses of two seconds, next to no work in them.
  EXPECT_LT(sixth.cpu_seconds - first.cpu_seconds, 1.0);

  std::filesystem::remove(unplugged);
  EXPECT_TRUE(noise_check_written()) << daemon->out();
}

// A device that goes away while it is read: released and opened again two
// seconds later, without a busy core meanwhile, and read again once it is back.
TEST_F(Capture, ReadsThatFailForGoodCostNothingAndCaptureResumes) {
  volume_test::write_volctrl(root(), "enc_enable = disabled\n");
  const auto unplugged = root() / "unplugged";
  mic_sim_options mic = volume_test::quiet_room();
  mic.control_file = unplugged.string();
  auto daemon = start(mic);
  ASSERT_TRUE(noise_check_written()) << daemon->out();

  test_support::write_file(unplugged, "");
  ASSERT_TRUE(wait_until([&] { return count_of(daemon->out(), "alsa: capture device 'plug:mixmic' lost") >= 1; }))
      << daemon->out();
  const process_figures before = figures_of(daemon->pid());
  const auto since = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4s);
  const process_figures after = figures_of(daemon->pid());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  EXPECT_LT(after.cpu_seconds - before.cpu_seconds, 0.1 * elapsed);
  EXPECT_GE(count_of(daemon->out(), open_failure), 1u) << daemon->out();

  redis_.command({"DEL", "noise_check"});
  std::filesystem::remove(unplugged);
  EXPECT_TRUE(noise_check_written()) << daemon->out();
}

}  // namespace
