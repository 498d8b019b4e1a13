// volume_tune reading a device's own history: the real volume_daemon on the
// simulated microphone writes it into a real Redis, the tool reads it through
// the server's Unix socket, and its model replayed over the history gives the
// daemon's own levels; it follows the history live; and a configuration it
// wrote, on the daemon, gives the levels it predicted from a recording.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>
#include <sstream>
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

// Lays out a device in `root` (volctrl.conf as given, an empty speaker.conf, the
// mixer stand-in) whose simulated microphone plays `room` in a loop at four times
// its speed; gives the ALSA configuration the daemon is started with.
std::string lay_out_looping_device(const fs::path& root, const std::string& volctrl, const std::string& room) {
  volume_test::write_volctrl(root, volctrl);
  volume_test::write_speaker(root, "");
  volume_test::install_amixer_standin(root);
  test_support::mic_sim_options mic;
  mic.source = room;
  mic.loop = true;
  mic.paced = true;
  mic.speed = 4;
  return test_support::install_mic_sim(root / "alsa", mic);
}

// A room that moves the volume up and down, with a call in the middle (capture
// stops and starts again with an empty ring): read back through the socket, the
// model reproduces the daemon's levels, and the report compares them.
TEST(TuneDevice, TheHistoryReplaysToTheDaemonsOwnLevels) {
  temp_dir dir;
  const fs::path root = dir.path();
  test_support::redis_server redis(root);
  redis.start();
  const std::string alsa = lay_out_looping_device(
      root, "enc_enable = preprocessing\nmin_volume_out = 8\nmax_volume_out = 26\n", "profile:4s@-40,14s@-75,6s@-52");
  {
    child_process daemon({VOLUME_DAEMON_BIN}, {{"DEVICE_ROOT", root.string()}, {"ALSA_CONFIG_PATH", alsa}},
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

// What --recommend wrote, put on the device, does what the tool said it would.
// The simulated microphone plays the very room that was rendered to a file; the
// daemon's windows therefore match the recording's, and only the phase of its
// evaluations (on its own 3 s clock) differs from the tool's (every 3 s of audio).
TEST(TuneDevice, AWrittenConfigurationAppliedGivesThePredictedLevels) {
  temp_dir dir;
  const fs::path root = dir.path();
  const std::string room = "profile:9s@-72,12s@-50,12s@-60,12s@-68";
  const int seconds = 45;
  {
    child_process render({MICSIM_RENDER_BIN, room, std::to_string(seconds), (root / "room.wav").string()}, {},
                         root / "render");
    ASSERT_EQ(render.wait_exit(60s), 0) << render.err();
  }
  const std::string original =
      "[volume]\nenc_enable = preprocessing\nenc_value = 5\nmax_volume_out = 26\nmin_volume_out = 15\n";
  test_support::write_file(root / "orig.conf", original);
  {
    // The band leaves out the original maximum, so a new setting must come.
    child_process tool({VOLUME_TUNE_BIN, "--recommend", (root / "room.wav").string(), "--goal-band", "4-22",
                        "--goal-changes", "4", "--goal-at-limit", "40", "--config", (root / "orig.conf").string(),
                        "--write-config", (root / "new.conf").string(), "--summary"},
                       {}, root / "recommend");
    ASSERT_EQ(tool.wait_exit(60s), 0) << tool.err();
  }
  const std::string written = test_support::read_file(root / "new.conf");
  ASSERT_NE(written, original);
  ASSERT_EQ(written.find("max_volume_out = 26"), std::string::npos) << written;

  struct predicted {
    double time_s;
    int level;
  };
  std::vector<predicted> prediction;
  int start_level = -1;
  {
    child_process tool({VOLUME_TUNE_BIN, (root / "room.wav").string(), "--config", (root / "new.conf").string(),
                        "--csv", (root / "prediction.csv").string(), "--summary"},
                       {}, root / "predict");
    ASSERT_EQ(tool.wait_exit(60s), 0) << tool.err();
    std::smatch m;
    const std::string out = tool.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("vol_min: (\\d+)\\."))) << out;
    start_level = std::stoi(m[1]);
    std::istringstream csv(test_support::read_file(root / "prediction.csv"));
    for (std::string line; std::getline(csv, line);) {
      if (line.rfind("evaluation,", 0) != 0) continue;
      std::vector<std::string> f;
      std::istringstream cells(line);
      for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
      ASSERT_EQ(f.size(), 10u) << line;
      prediction.push_back({std::stod(f[1]), std::stoi(f[7])});
    }
  }
  ASSERT_EQ(prediction.size(), static_cast<std::size_t>(seconds / 3));
  std::set<int> predicted_levels;
  for (const predicted& p : prediction) predicted_levels.insert(p.level);
  ASSERT_GE(predicted_levels.size(), 3u) << "the room should move the volume under the new setting";

  // The daemon, with the written file as its own, on the same room in real time.
  test_support::redis_server redis(root);
  redis.start();
  test_support::write_file(test_support::under(root, device_paths::volctrl_conf), written);
  volume_test::write_speaker(root, "");
  volume_test::install_amixer_standin(root);
  test_support::mic_sim_options mic;
  mic.source = room;
  mic.paced = true;
  const std::size_t room_windows = static_cast<std::size_t>(std::lround(seconds / 0.8));
  {
    child_process daemon(
        {VOLUME_DAEMON_BIN},
        {{"DEVICE_ROOT", root.string()}, {"ALSA_CONFIG_PATH", test_support::install_mic_sim(root / "alsa", mic)}},
        root / "daemon");
    ASSERT_TRUE(wait_until([&] { return entries_of_kind(redis, "noise") >= room_windows + 4; }, 240s))
        << daemon.out() << daemon.err();
  }

  // Each of the daemon's evaluations stands at the audio time of the windows it
  // had seen; the tool's level there is that of its last evaluation by then.
  auto reply = redis.command({"XRANGE", "volume_history", "-", "+"});
  ASSERT_TRUE(reply && reply->type == REDIS_REPLY_ARRAY);
  std::size_t windows = 0;
  double total_difference = 0;
  std::size_t compared = 0;
  std::set<int> device_levels;
  std::string side_by_side;  // audio time: tool / device, for a failure
  for (std::size_t i = 0; i < reply->elements; ++i) {
    const redisReply* fields = reply->element[i]->element[1];
    auto value = [&](const std::string& name) -> std::string {
      for (std::size_t k = 0; k + 1 < fields->elements; k += 2) {
        if (std::string(fields->element[k]->str, fields->element[k]->len) == name) {
          return std::string(fields->element[k + 1]->str, fields->element[k + 1]->len);
        }
      }
      return "";
    };
    const std::string kind(fields->element[0]->str, fields->element[0]->len);
    if (kind == "noise") ++windows;
    if (kind != "trend") continue;
    const std::string unseen = value("unseen");
    const std::size_t seen = windows - (unseen.empty() ? 0 : std::stoul(unseen));
    if (seen > room_windows) break;
    const double audio_s = static_cast<double>(seen) * 0.8;
    int tool_level = start_level;
    for (const predicted& p : prediction) {
      if (p.time_s <= audio_s + 1e-6) tool_level = p.level;
    }
    const int device_level = std::stoi(value("level"));
    device_levels.insert(device_level);
    total_difference += std::abs(device_level - tool_level);
    ++compared;
    side_by_side += std::to_string(audio_s).substr(0, 4) + "s:" + std::to_string(tool_level) + "/" +
                    std::to_string(device_level) + " ";
  }
  // Evaluations come every 3 s on either side (the room plays in real time), so
  // the daemon's are about as many as the tool's, and none of the room's
  // stretches (9 s and more) goes by without a few: both reach the same levels.
  ASSERT_GE(compared, prediction.size() - 2) << side_by_side;
  EXPECT_EQ(device_levels, predicted_levels) << side_by_side;
  // The daemon's evaluation may fall up to an evaluation after the tool's, so at
  // each of the room's three changes the two can differ for one evaluation by
  // at most the new range (3 levels): 9 over 15 evaluations, 0.6 on average.
  // The bound leaves room for one more under an evaluation delayed by load;
  // the same windows at another phase give about a quarter level.
  const double mean_difference = total_difference / static_cast<double>(compared);
  RecordProperty("mean_level_difference", std::to_string(mean_difference));
  RecordProperty("tool_and_device_levels", side_by_side);
  EXPECT_LE(mean_difference, 1.0) << side_by_side;
}

// --watch on a running daemon: a line a window with the device's state, a paused
// regulation and a paused capture shown as they come, Ctrl-C ends it at once,
// and a server that goes away ends it with status 1.
TEST(TuneDevice, WatchFollowsTheDaemonLive) {
  temp_dir dir;
  const fs::path root = dir.path();
  test_support::redis_server redis(root);
  redis.start();
  const std::string alsa = lay_out_looping_device(
      root, "enc_enable = preprocessing\nenc_value = 3\nmin_volume_out = 8\nmax_volume_out = 26\n",
      "profile:4s@-50,4s@-70");
  child_process daemon({VOLUME_DAEMON_BIN}, {{"DEVICE_ROOT", root.string()}, {"ALSA_CONFIG_PATH", alsa}},
                       root / "daemon");
  ASSERT_TRUE(wait_until([&] { return entries_of_kind(redis, "trend") >= 1; }, 60s)) << daemon.out();

  // A shell that starts the tests in the background leaves SIGINT ignored, and
  // an ignored signal stays so across exec: the tool gets the default Ctrl-C.
  struct sigaction previous {};
  struct sigaction interrupt {};
  interrupt.sa_handler = SIG_DFL;
  sigaction(SIGINT, &interrupt, &previous);
  child_process watch({VOLUME_TUNE_BIN, "--device", redis.socket_path(), "--watch", "--compare", "enc_value=9"}, {},
                      root / "watch");
  sigaction(SIGINT, &previous, nullptr);
  child_process plain({VOLUME_TUNE_BIN, "--device", redis.socket_path(), "--watch"}, {}, root / "plain");
  const std::regex window_line(
      "\\d\\d:\\d\\d:\\d\\d  noise -?[0-9.]+ dBFS \\(gain \\d+\\)  voice -?[0-9.]+ dBFS  level (\\d+)  mixer "
      "(\\d+)(  regulation paused \\(([a-z,]+)\\))?  \\[1\\] (\\d+)");
  struct seen_lines {
    std::size_t windows = 0;
    std::set<std::string> paused_why;
    std::size_t capture_paused = 0;
    std::size_t running_after_call = 0;  // windows with regulation on after the paused capture
    std::vector<int> levels;
  };
  auto read_watch = [&] {
    seen_lines s;
    std::istringstream out(watch.out());
    for (std::string line; std::getline(out, line);) {
      std::smatch m;
      if (std::regex_match(line, m, window_line)) {
        ++s.windows;
        s.levels.push_back(std::stoi(m[1]));
        if (m[3].matched) s.paused_why.insert(m[4]);
        if (!m[3].matched && s.capture_paused > 0) ++s.running_after_call;
      } else if (line.find("  capture paused (call)") != std::string::npos) {
        ++s.capture_paused;
      }
    }
    return s;
  };
  ASSERT_TRUE(wait_until([&] { return read_watch().windows >= 5; }, 60s)) << watch.out() << watch.err();
  EXPECT_EQ(watch.out().rfind("watching volume_history on " + redis.socket_path() + "; Ctrl-C ends\n[1] ", 0), 0u)
      << watch.out();

  redis.command({"PUBLISH", "volume-event-channel", R"({"name": "BROADCAST", "action": "on"})"});
  EXPECT_TRUE(wait_until([&] { return read_watch().paused_why.count("broadcast") > 0; }, 60s)) << watch.out();
  redis.command({"PUBLISH", "volume-event-channel", R"({"name": "BROADCAST", "action": "off"})"});
  redis.command({"PUBLISH", "volume-event-channel", R"({"name": "SIP", "action": "on"})"});
  EXPECT_TRUE(wait_until([&] { return read_watch().capture_paused >= 1; }, 60s)) << watch.out();
  redis.command({"PUBLISH", "volume-event-channel", R"({"name": "SIP", "action": "off"})"});
  EXPECT_TRUE(wait_until([&] { return read_watch().running_after_call >= 2; }, 60s)) << watch.out();

  const seen_lines s = read_watch();
  for (int level : s.levels) {
    EXPECT_GE(level, 8);
    EXPECT_LE(level, 26);
  }

  // No handler of its own: Ctrl-C ends it by the signal, even in a blocked read.
  watch.signal(SIGINT);
  EXPECT_EQ(watch.wait_exit(30s), 128 + SIGINT);
  EXPECT_EQ(watch.err(), "");
  redis.stop();
  EXPECT_EQ(plain.wait_exit(30s), tune_unreadable) << plain.err();
  EXPECT_NE(plain.err().find("volume_tune: the device's Redis went away"), std::string::npos) << plain.err();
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
