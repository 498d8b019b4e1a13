// volume_tune reading a device's own history: the real volume_daemon on the
// simulated microphone writes it into a real Redis, the tool reads it through
// the server's Unix socket, and its model replayed over the history gives the
// daemon's own levels.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device.h"
#include "mic_sim.h"
#include "test_support.h"
#include "volume_tables.h"
#include "../volume_daemon/volume_test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::temp_dir;
using test_support::wait_until;
namespace fs = std::filesystem;

std::size_t entries_of_kind(const test_support::redis_server& redis, const std::string& kind) {
  auto reply = redis.command({"XRANGE", "volume_history", "-", "+"});
  std::size_t n = 0;
  for (std::size_t i = 0; reply && reply->type == REDIS_REPLY_ARRAY && i < reply->elements; ++i) {
    const redisReply* fields = reply->element[i]->element[1];
    if (fields->elements > 0 && std::string(fields->element[0]->str, fields->element[0]->len) == kind) ++n;
  }
  return n;
}

// A room that moves the volume up and down, with a call in the middle (capture
// stops and starts again with an empty ring): read back through the socket, the
// model reproduces the daemon's levels, and the report compares them.
TEST(TuneDevice, TheHistoryReplaysToTheDaemonsOwnLevels) {
  temp_dir dir;
  const fs::path root = dir.path();
  test_support::redis_server redis(root);
  redis.start();
  volume_test::write_volctrl(root, "enc_enable = preprocessing\nmin_volume_out = 8\nmax_volume_out = 26\n");
  volume_test::write_speaker(root, "");
  volume_test::install_amixer_standin(root);
  test_support::mic_sim_options mic;
  mic.source = "profile:4s@-40,14s@-75,6s@-52";
  mic.loop = true;
  mic.paced = true;
  mic.speed = 4;
  {
    child_process daemon(
        {VOLUME_DAEMON_BIN},
        {{"DEVICE_ROOT", root.string()}, {"ALSA_CONFIG_PATH", test_support::install_mic_sim(root / "alsa", mic)}},
        root / "out");
    ASSERT_TRUE(wait_until([&] { return entries_of_kind(redis, "trend") >= 6; }, 60s)) << daemon.out();
    redis.command({"PUBLISH", "volume-event-channel", R"({"name": "SIP", "action": "on"})"});
    ASSERT_TRUE(wait_until([&] { return entries_of_kind(redis, "paused") >= 1; }, 20s)) << daemon.out();
    redis.command({"PUBLISH", "volume-event-channel", R"({"name": "SIP", "action": "off"})"});
    const std::size_t before = entries_of_kind(redis, "trend");
    ASSERT_TRUE(wait_until([&] { return entries_of_kind(redis, "trend") >= before + 6; }, 60s)) << daemon.out();
  }

  device_history history;
  std::string error;
  ASSERT_TRUE(device_read_history(redis.socket_path(), device_span{}, history, error)) << error;
  ASSERT_TRUE(history.has_config);
  EXPECT_EQ(history.config.vol_min, 8);
  EXPECT_EQ(history.config.volume_level, 8);
  EXPECT_TRUE(std::any_of(history.result.marks.begin(), history.result.marks.end(),
                          [](const replay_mark& m) { return m.clear_ring && m.evaluations > 0; }));
  const std::vector<evaluation_row> model = run_regulate(history.result, *tune_table(history.table), history.config);
  ASSERT_EQ(model.size(), history.device_evaluations.size());
  std::set<int32_t> levels;
  for (const evaluation_row& e : history.device_evaluations) levels.insert(e.level);
  EXPECT_GE(levels.size(), 3u) << "the room should move the volume";
  std::string side_by_side;  // model / device, for a failure
  for (std::size_t i = 0; i < model.size(); ++i) {
    side_by_side += std::to_string(model[i].level) + "/" + std::to_string(history.device_evaluations[i].level) + " ";
  }
  EXPECT_LE(device_replay_difference(model, history.device_evaluations), 0.1) << side_by_side;
  std::size_t same_trend = 0;
  for (std::size_t i = 0; i < model.size(); ++i) same_trend += model[i].trend == history.device_evaluations[i].trend;
  RecordProperty("exact_trends", std::to_string(same_trend) + "/" + std::to_string(model.size()));

  // The tool itself: the report, the comparison with the device's own levels.
  child_process tool(
      {VOLUME_TUNE_BIN, "--device", redis.socket_path(), "--summary", "--plot", (root / "device.svg").string()}, {},
      root / "tool");
  ASSERT_EQ(tool.wait_exit(60s), 0) << tool.err();
  EXPECT_NE(tool.out().find("source: the device's history on " + redis.socket_path()), std::string::npos) << tool.out();
  EXPECT_NE(tool.out().find("the device's own levels"), std::string::npos) << tool.out();
  EXPECT_NE(tool.out().find("replay: the model's level differs from the device's by "), std::string::npos);
  EXPECT_TRUE(fs::exists(root / "device.svg"));
}

// What the tool refuses with --device, and a socket where no server listens.
TEST(TuneDevice, RefusalsNameTheOptionOrTheSocket) {
  temp_dir dir;
  struct refusal {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::string nowhere = (dir.path() / "none.sock").string();
  const refusal cases[] = {
      {{"--device", nowhere, "room.wav"}, tune_usage, "not also the recording 'room.wav'"},
      {{"--last", "5", "room.wav"}, tune_usage, "belong to --device"},
      {{"--device", nowhere, "--from", "yesterday"}, tune_usage, "--from takes seconds"},
      {{"--device", nowhere, "--last", "0"}, tune_usage, "--last takes minutes above 0"},
      {{"--device", nowhere, "--offset", "3"}, tune_usage, "--offset works on recordings"},
      {{"--device", nowhere}, tune_unreadable, "cannot reach the device's Redis at '" + nowhere + "'"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), VOLUME_TUNE_BIN);
    child_process tool(args, {}, dir.path() / "out");
    EXPECT_EQ(tool.wait_exit(30s), c.status);
    EXPECT_NE(tool.err().find(c.says), std::string::npos) << tool.err();
  }
}

}  // namespace
