/*
 * Feeds base_volume_handle_message one message text at a time and checks the line it prints and
 * the volume level it leaves in the shared state. The fixture builds a device root with its
 * configuration files and a simulated quiet microphone, and sets a known level. Tests go through
 * handle(), which returns the printed text without the sound library's lines.
 */
#include "base_volume.h"

#include <gtest/gtest.h>

#include "workers.h"
#include "volume_state.h"
#include "volume_test_support.h"

namespace {

using test_support::wait_until;

class BaseVolume : public volume_test::volume_root_test {
 protected:
  void SetUp() override {
    volume_root_test::SetUp();
    volume_test::write_volctrl(root(), "enc_enable = disabled\n");
    volume_test::write_speaker(root(), "");
    // The configuration starts a capture thread: give it a quiet room.
    test_support::use_mic_sim(root() / "alsa", volume_test::quiet_room());
    volume_state.volume_config.volume_level = 17;
  }
  void TearDown() override {
    volume_state.request_pause();
    // The capture thread the configuration started ends with the test.
    volume_state.sip_active = 1;
    // With sip_active set, this ends capture; the wait below lets the thread finish before the
    // base class takes the device root down.
    workers_reconcile(volume_state);
    wait_until([&] { return volume_state.capture_running.load() == 0; });
    volume_root_test::TearDown();
  }
  std::string handle(const char* text) {
    testing::internal::CaptureStdout();
    base_volume_handle_message(volume_state, text);
    // The capture thread's device lines may fall in between.
    return volume_test::without_alsa_lines(testing::internal::GetCapturedStdout());
  }
  volume_daemon_state& volume_state = volume_test::new_volume_state();
  // Expected after each accepted level. The fixture's volctrl file sets enc_enable alone, so the
  // other three figures are those used without a setting.
  static constexpr const char* config_line = "enc_enable: 0, enc_value: 5, vol_max: 26, vol_min: 15.\n";
};

TEST_F(BaseVolume, NumbersBecomeTheLevelWithinTheTable) {
  // Fractions are cut (20.9 gives 20), the key matches in either case, and values are held to
  // 0..30, even 1e300, which no int can hold.
  const struct {
    const char* message;
    int level;
  } cases[] = {
      {R"({"volume_out":20})", 20},    {R"({"volume_out":20.9})", 20},  {R"({"VOLUME_OUT":3})", 3},
      {R"({"volume_out":0})", 0},      {R"({"volume_out":-4})", 0},     {R"({"volume_out":31})", 30},
      {R"({"volume_out":1e300})", 30}, {R"({"volume_out":-1e300})", 0}, {R"({"other":1,"volume_out":12})", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The level carries over between cases; 17 is none of the expected results, so an ignored
    // message would show.
    volume_state.volume_config.volume_level = 17;
    EXPECT_EQ(handle(c.message), config_line);
    EXPECT_EQ(volume_state.volume_config.volume_level.load(), c.level);
  }
}

TEST_F(BaseVolume, OtherMessagesChangeNothing) {
  // Valid JSON without a volume_out member, even a bare 20, passes silently; a quoted "20" is not
  // converted.
  const struct {
    const char* message;
    const char* output;
  } cases[] = {
      {"not json", "parse failed!\n"},
      {"{\"volume_out\":", "parse failed!\n"},
      {"", "parse failed!\n"},
      {R"({"volume":20})", ""},
      {"20", ""},
      {"[20]", ""},
      {R"({"volume_out":"20"})", "volume_out is not a number, ignored\n"},
      {R"({"volume_out":null})", "volume_out is not a number, ignored\n"},
      {R"({"volume_out":{"level":20}})", "volume_out is not a number, ignored\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(handle(c.message), c.output);
    EXPECT_EQ(volume_state.volume_config.volume_level.load(), 17);
  }
}

TEST_F(BaseVolume, DebugEchoesEveryMessage) {
  volume_state.debug = 1;
  // The echo comes before parsing, so unreadable text is shown too.
  EXPECT_EQ(handle("oops"), "Msg [oops]\nparse failed!\n");
  volume_state.debug = 0;
}

}  // namespace
