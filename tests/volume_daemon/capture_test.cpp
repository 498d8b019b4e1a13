// The capture device set-up and the capture thread in this process, against the
// simulated microphone and a private redis-server, so the thread's shared state
// can be read directly.
#include "capture.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_link.h"
#include "workers.h"
#include "levels.h"
#include "mic_sim.h"
#include "pcm_setup.h"
#include "volume_state.h"
#include "volume_test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::mic_sim_events;
using test_support::mic_sim_options;
using test_support::wait_until;
using volume_test::count_of;

constexpr const char* start_line = "alsa: reset: srate=16000, ch=4, num_frames=256, pcmfmt=S16_LE\n";

struct reset_case {
  const char* name;
  const char* pcm;  // plug: always converts the rate, so the refusal needs the plugin's own PCM
  mic_sim_options options;
  int result;             // 0, or the error that decides it
  std::string out;        // every line printed
  const char* hw_params;  // what the device was given, from its event log
};

void PrintTo(const reset_case& c, std::ostream* os) { *os << c.name; }

class PcmReset : public test_support::device_root_fixture, public testing::WithParamInterface<reset_case> {};

TEST_P(PcmReset, StepsAndMessages) {
  const reset_case& c = GetParam();
  mic_sim_options options = c.options;
  options.event_log = (root() / "events.log").string();
  test_support::use_mic_sim(root() / "alsa", options);
  snd_pcm_t* raw = nullptr;
  ASSERT_EQ(snd_pcm_open(&raw, c.pcm, SND_PCM_STREAM_CAPTURE, 0), 0);
  pcm_ptr pcm(raw);

  testing::internal::CaptureStdout();
  const int result = pcm_reset(pcm.get(), 16000, 4, 256, SND_PCM_FORMAT_S16_LE);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(out, c.out);
  const auto events = mic_sim_events(root() / "events.log");
  const bool given = std::find(events.begin(), events.end(), c.hw_params) != events.end();
  EXPECT_EQ(given, c.hw_params[0] != '\0') << testing::PrintToString(events);
  if (result == 0) {
    int16_t block[256 * 4];
    EXPECT_EQ(snd_pcm_readi(pcm.get(), block, 256), 256);
  }
}

mic_sim_options refusing_rate() {
  mic_sim_options o;
  o.refuse_rate = true;
  return o;
}
mic_sim_options refusing_period() {
  mic_sim_options o;
  o.refuse_period = true;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Device, PcmReset,
    testing::Values(reset_case{"AllStepsSucceed", "plug:mixmic", {}, 0, start_line, "hw_params 16000 4 256 1024"},
                    reset_case{"ExactRateRefused", "mixmic", refusing_rate(), -EINVAL,
                               std::string(start_line) + "alsa: cannot set sample rate to 16000 Hz (Invalid argument)\n"
                                                         "alsa: init failed: err=-22\n",
                               ""},
                    // ALSA's _near call cannot refuse a size the device offers none near: it
                    // moves to the device's own period, which is then in use.
                    reset_case{"PeriodSizeOfTheDevicesChoice", "plug:mixmic", refusing_period(), 0, start_line,
                               "hw_params 16000 4 320 960"}),
    [](const testing::TestParamInfo<reset_case>& p) { return p.param.name; });

// The thread in this process with a device root, its redis-server and a
// simulated microphone that records its lifecycle.
class CaptureThread : public test_support::device_root_test {
 protected:
  void SetUp() override {
    device_root_test::SetUp();
    bus_init(volume_state.bus);
    events_ = root() / "events.log";
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    out_ = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out_.c_str(), stderr);
    device_root_test::TearDown();
  }
  void use_mic(mic_sim_options options) {
    options.event_log = events_.string();
    test_support::use_mic_sim(root() / "alsa", options);
  }
  bool event_seen(const std::string& what) {
    return wait_until([&] {
      const auto e = mic_sim_events(events_);
      return std::find(e.begin(), e.end(), what) != e.end();
    });
  }
  // Ends the thread and waits until it has released the device.
  void end_capture() {
    volume_state.sip_active = 1;
    workers_reconcile(volume_state);
    ASSERT_TRUE(wait_until([&] { return volume_state.capture_running.load() == 0; }));
    ASSERT_TRUE(event_seen("close"));
  }

  volume_daemon_state& volume_state = volume_test::new_volume_state();
  std::filesystem::path events_;
  std::string out_;
};

// A window whose every block holds the same constant: what the hash and the
// history get follows from block_dbfs and noise_to_gain of that block, and a
// window quieter than the floor leaves its slot empty.
TEST_F(CaptureThread, ConstantInputGivesThePredictedWindow) {
  for (const int16_t sample : {int16_t{1000}, int16_t{20}, int16_t{6}}) {
    SCOPED_TRACE(sample);
    redis_.command({"DEL", "noise_check"});
    mic_sim_options mic;
    mic.source = "constant:" + std::to_string(sample);
    mic.stall_after = 50;  // exactly one window
    std::filesystem::remove(events_);
    use_mic(mic);
    volume_state.sip_active = 0;
    workers_reconcile(volume_state);
    const int32_t index_before = volume_state.noise.history_index.load();
    start_capture(volume_state);
    ASSERT_TRUE(event_seen("stall"));
    ASSERT_TRUE(wait_until([&] { return redis_.hget("noise_check", "intercom") != ""; }));

    const std::vector<int16_t> block(256, sample);
    const double level = block_dbfs(block.data(), block.size());
    EXPECT_EQ(redis_.hget("noise_check", "noise"), std::to_string(noise_to_gain(level)));
    EXPECT_EQ(redis_.hget("noise_check", "intercom"), std::to_string(static_cast<int>(level)));
    EXPECT_EQ(volume_state.noise.history_index.load(), (index_before + 1) % 10);
    const double kept = volume_state.noise.noise_history[static_cast<std::size_t>(index_before)].load();
    if (level < -73.7) {
      EXPECT_EQ(kept, 0.0);
    } else {
      EXPECT_NEAR(kept, level, 1e-9);
    }
    // The stalled thread cannot see the flag; the next one starts clean.
    volume_state.capture_running = 0;
  }
}

TEST_F(CaptureThread, SipCallReleasesTheDeviceAndTheLibrary) {
  mic_sim_options mic;
  mic.paced = true;
  use_mic(mic);
  start_capture(volume_state);
  ASSERT_TRUE(event_seen("start"));
  end_capture();
  EXPECT_EQ(volume_state.capture_running.load(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string(start_line) + "======> rkaudio_preprocess_destory <=======\n");
  testing::internal::CaptureStdout();
}

// An overrun is recovered and the reading goes on; a window still needs fifty
// metered blocks.
TEST_F(CaptureThread, OverrunIsRecoveredWithoutCountingTheLostRead) {
  mic_sim_options mic;
  mic.source = "constant:1000";
  mic.fail_after = 20;
  mic.fail_count = 1;
  mic.fail_error = -EPIPE;
  mic.stall_after = 50;
  use_mic(mic);
  start_capture(volume_state);
  ASSERT_TRUE(event_seen("stall"));
  EXPECT_TRUE(wait_until([&] { return volume_state.noise.history_index.load() == 1; }));
  const auto events = mic_sim_events(events_);
  EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 1) << testing::PrintToString(events);
}

}  // namespace
