// The real volume_daemon binary against a private redis-server, a device root and
// a simulated microphone in a silent room, so the noise history stays empty.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "volume_test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::wait_until;
using volume_test::amixer_calls;
using volume_test::count_of;

constexpr const char* preprocessing_line = "enc_enable: 1, enc_value: 5, vol_max: 26, vol_min: 15.\n";
constexpr const char* disabled_line = "enc_enable: 0, enc_value: 5, vol_max: 26, vol_min: 15.\n";

class VolumeDaemon : public test_support::device_root_test {
 protected:
  void SetUp() override {
    device_root_test::SetUp();
    volume_test::write_speaker(root(), "[system]\nmodel = SPK-T5\n[sip_advance]\necho cancel = no\n");
    volume_test::write_gpio(root(), "0\n", "1\n");
    volume_test::install_amixer_standin(root());
  }
  std::unique_ptr<child_process> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), VOLUME_DAEMON_BIN);
    return std::make_unique<child_process>(args, volume_test::mic_env(root(), volume_test::quiet_room()),
                                           root() / "out");
  }
  void push(const std::string& value) { redis_.command({"LPUSH", "volume-value-update", value}); }
  static bool printed(const child_process& d, const std::string& what, std::size_t times = 1) {
    return wait_until([&] { return count_of(d.out(), what) >= times; }, 20s);
  }
};

TEST_F(VolumeDaemon, BaseLevelIsRegulatedDownToTheFloorWithAnEmptyHistory) {
  volume_test::write_volctrl(root(), "enc_enable = preprocessing\n");
  auto daemon = start();
  ASSERT_TRUE(printed(*daemon, preprocessing_line)) << daemon->out() << daemon->err();
  push(R"({"volume_out":20})");
  ASSERT_TRUE(printed(*daemon, preprocessing_line, 2)) << daemon->out();

  // 20 to 18, 16, then vol_min 15: one step per evaluation, three seconds apart.
  const std::vector<std::string> expected = {"-q sset Master,0 68", "-q sset Master,0 63", "-q sset Master,0 61"};
  ASSERT_TRUE(wait_until([&] { return amixer_calls(root()).size() >= 3; }, 30s))
      << testing::PrintToString(amixer_calls(root()));
  EXPECT_EQ(amixer_calls(root()), expected);
  // At the floor the rule holds: the next evaluation sends nothing.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(amixer_calls(root()), expected);
  EXPECT_EQ(daemon->err(), "");
}

TEST_F(VolumeDaemon, MessagesThatCarryNoLevelChangeNothing) {
  volume_test::write_volctrl(root(), "enc_enable = disabled\n");
  auto daemon = start();
  ASSERT_TRUE(printed(*daemon, disabled_line)) << daemon->out() << daemon->err();
  push("not json");
  push(R"({"volume":20})");
  push(R"({"volume_out":"loud"})");
  push(R"({"volume_out":5})");  // the last in, so its configuration line ends the test
  ASSERT_TRUE(printed(*daemon, disabled_line, 2)) << daemon->out();
  EXPECT_EQ(volume_test::without_alsa_lines(daemon->out()),
            std::string(disabled_line) + "parse failed!\n" + "volume_out is not a number, ignored\n" + disabled_line);
  EXPECT_TRUE(amixer_calls(root()).empty());  // no regulation while disabled
}

TEST_F(VolumeDaemon, DebugEchoesEachMessage) {
  volume_test::write_volctrl(root(), "enc_enable = disabled\n");
  auto daemon = start({"debug"});
  ASSERT_TRUE(printed(*daemon, disabled_line));
  push(R"({"x":1})");
  EXPECT_TRUE(printed(*daemon, "Msg [{\"x\":1}]\n")) << daemon->out();
}

// Any other command line is taken and ignored without a word: a stray word in a
// start line must not leave the device without regulation.
TEST_F(VolumeDaemon, StrayWordsAreIgnoredAndOnlyTheSingleWordDebugTurnsDebugOn) {
  volume_test::write_volctrl(root(), "enc_enable = disabled\n");
  const std::vector<std::vector<std::string>> lines = {
      {"DEBUG"}, {"debug", "more"}, {"-x"}, {"debug", "-v"}, {"--", "debug"}, {"--chek"}, {"-c", "debug"},
  };
  for (const std::vector<std::string>& args : lines) {
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    SCOPED_TRACE(shown);
    redis_.command({"DEL", "volume-value-update"});
    auto daemon = start(args);
    ASSERT_TRUE(printed(*daemon, disabled_line)) << daemon->err();
    push(R"({"volume_out":5})");
    ASSERT_TRUE(printed(*daemon, disabled_line, 2)) << daemon->out();
    EXPECT_EQ(count_of(daemon->out(), "Msg ["), 0u) << daemon->out();
    EXPECT_EQ(daemon->err(), "");
    daemon->signal(SIGKILL);
    daemon->wait_exit();
  }
}

TEST_F(VolumeDaemon, NoServerEndsWithStatus255AndTheErrorText) {
  volume_test::write_volctrl(root(), "enc_enable = preprocessing\n");
  redis_.stop();
  auto daemon = start();
  EXPECT_EQ(daemon->wait_exit(20s), 255);
  const std::string out = volume_test::without_alsa_lines(daemon->out());
  // The bus link's line, the configuration line, then the base-volume connection's.
  const auto config_at = out.find(preprocessing_line);
  ASSERT_NE(config_at, std::string::npos) << out;
  const std::string after = out.substr(config_at + std::string(preprocessing_line).size());
  EXPECT_FALSE(after.empty());
  EXPECT_EQ(count_of(after, "\n"), 1u) << after;
  // That text alone names nothing: standard error says what could not be reached.
  const std::string text = after.substr(0, after.find('\n'));
  const std::string said = "volume_daemon: cannot connect to Redis at " + at(device_paths::redis_socket).string() +
                           " (" + text + "); ending with status 255\n";
  EXPECT_NE(daemon->err().find(said), std::string::npos) << daemon->err();
}

// A key of another type under the list's name refuses every pop until it is
// deleted: said once, asked again every second (not in a spin), and the messages
// are served again as soon as the key is a list, without a further word.
TEST_F(VolumeDaemon, ABaseVolumeKeyOfAnotherTypeIsSaidOnceAndAskedAgainEverySecond) {
  volume_test::write_volctrl(root(), "enc_enable = disabled\n");
  redis_.command({"SET", "volume-value-update", "not a list"});
  auto daemon = start();
  const std::string refused =
      "volume-value-update: the server refuses BRPOP (WRONGTYPE Operation against a key holding the wrong kind of "
      "value); asking again every second\n";
  ASSERT_TRUE(wait_until([&] { return count_of(daemon->err(), refused) >= 1; }, 20s)) << daemon->err();
  auto pops = [&] {
    const auto stats = redis_.command({"INFO", "commandstats"});
    const std::string text(stats->str, stats->len);
    const auto at = text.find("cmdstat_brpop:calls=");
    return at == std::string::npos ? 0LL : std::stoll(text.substr(at + 20));
  };
  const long long before = pops();
  std::this_thread::sleep_for(3s);
  EXPECT_LE(pops() - before, 4);  // one a second; a spin makes thousands
  EXPECT_GE(pops() - before, 1);  // and still asking

  redis_.command({"DEL", "volume-value-update"});
  push(R"({"volume_out":5})");
  EXPECT_TRUE(printed(*daemon, disabled_line, 2)) << daemon->out();
  EXPECT_EQ(daemon->err(), refused);
}

TEST_F(VolumeDaemon, MissingConfigurationLeavesRegulationOff) {
  auto daemon = start();
  const std::string expected_err =
      "cannot parse file: " + volume_test::under(root(), device_paths::volctrl_conf).string() + "\n";
  ASSERT_TRUE(wait_until([&] { return count_of(daemon->err(), expected_err) >= 1; }));
  push(R"({"volume_out":20})");
  ASSERT_TRUE(wait_until([&] { return count_of(daemon->err(), expected_err) >= 2; }));
  EXPECT_EQ(volume_test::without_alsa_lines(daemon->out()), "");
  EXPECT_TRUE(amixer_calls(root()).empty());
}

// Failed BRPOP commands the server has answered so far.
long long failed_brpops(const test_support::redis_server& redis) {
  auto reply = redis.command({"INFO", "commandstats"});
  if (!reply || reply->type != REDIS_REPLY_STRING) return -1;
  const std::string stats(reply->str, reply->len);
  const auto line = stats.find("cmdstat_brpop:");
  if (line == std::string::npos) return 0;
  const auto field = stats.find("failed_calls=", line);
  if (field == std::string::npos) return -1;
  return std::stoll(stats.substr(field + std::string("failed_calls=").size()));
}

// A key of another type under the list's name fails every BRPOP at once; the
// loop must not turn that into a spin.
TEST_F(VolumeDaemon, ErrorRepliesDoNotMakeTheLoopSpin) {
  volume_test::write_volctrl(root(), "enc_enable = disabled\n");
  redis_.command({"SET", "volume-value-update", "stray"});
  auto daemon = start();
  ASSERT_TRUE(printed(*daemon, disabled_line)) << daemon->out();
  ASSERT_TRUE(wait_until([&] { return failed_brpops(redis_) >= 1; }));
  const long long before = failed_brpops(redis_);
  std::this_thread::sleep_for(3s);
  // About one a second; without a pause it was thousands.
  EXPECT_LE(failed_brpops(redis_) - before, 5) << failed_brpops(redis_);
  redis_.command({"DEL", "volume-value-update"});
  push(R"({"volume_out":21})");
  EXPECT_TRUE(printed(*daemon, disabled_line, 2)) << daemon->out();
}

TEST_F(VolumeDaemon, ServesMessagesAgainAfterTheServerComesBack) {
  volume_test::write_volctrl(root(), "enc_enable = disabled\n");
  auto daemon = start();
  ASSERT_TRUE(printed(*daemon, disabled_line));
  // The configuration line comes before the base-volume connection is made.
  ASSERT_TRUE(wait_until([&] { return redis_.info_number("blocked_clients") == 1; }));
  redis_.stop();
  ASSERT_TRUE(printed(*daemon, "volume-value-update: connection lost")) << daemon->out();
  std::this_thread::sleep_for(2500ms);  // a few failed reconnections in between
  redis_.start();
  push(R"({"volume_out":21})");
  EXPECT_TRUE(printed(*daemon, disabled_line, 2)) << daemon->out();
  EXPECT_EQ(count_of(daemon->out(), "volume-value-update: connection lost"), 1u);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(), 128 + SIGTERM);
}

}  // namespace
