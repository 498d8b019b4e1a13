// The real volume_daemon on the simulated microphone keeps its recent history in
// the stream "volume_history": the entries and their fields, the cap, and none
// at all when the configuration asks for none.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "levels.h"
#include "mic_sim.h"
#include "volume_test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::mic_sim_options;
using test_support::wait_until;

using entry = std::vector<std::pair<std::string, std::string>>;  // field/value pairs in order

std::string text_of(const redisReply* r) { return std::string(r->str, r->len); }

class History : public test_support::device_root_test {
 protected:
  void SetUp() override {
    device_root_test::SetUp();
    volume_test::write_speaker(root(), "");
    volume_test::install_amixer_standin(root());
  }
  std::unique_ptr<child_process> start(const mic_sim_options& mic) {
    return std::make_unique<child_process>(std::vector<std::string>{VOLUME_DAEMON_BIN},
                                           volume_test::mic_env(root(), mic), root() / "out");
  }
  std::vector<entry> entries() {
    std::vector<entry> all;
    auto reply = redis_.command({"XRANGE", "volume_history", "-", "+"});
    if (!reply || reply->type != REDIS_REPLY_ARRAY) return all;
    for (std::size_t i = 0; i < reply->elements; ++i) {
      const redisReply* fields = reply->element[i]->element[1];
      entry e;
      for (std::size_t f = 0; f + 1 < fields->elements; f += 2) {
        e.emplace_back(text_of(fields->element[f]), text_of(fields->element[f + 1]));
      }
      all.push_back(e);
    }
    return all;
  }
  long long entries_added() {
    auto reply = redis_.command({"XINFO", "STREAM", "volume_history"});
    if (!reply || reply->type != REDIS_REPLY_ARRAY) return 0;
    for (std::size_t i = 0; i + 1 < reply->elements; i += 2) {
      if (text_of(reply->element[i]) == "entries-added") return reply->element[i + 1]->integer;
    }
    return 0;
  }
};

std::vector<std::string> names_of(const entry& e) {
  std::vector<std::string> names;
  for (const auto& [name, value] : e) names.push_back(name);
  return names;
}

// A room that changes, regulated: the configuration first, then capture and
// regulation resumed, every window with its exact averages and the gain and
// intercom it published, every evaluation with its trend, target, level and
// mixer value.
TEST_F(History, EveryWindowAndEvaluationIsKeptWithItsFields) {
  volume_test::write_volctrl(root(), "enc_enable = preprocessing\nmin_volume_out = 12\n");
  mic_sim_options mic;
  mic.source = "profile:3s@-40,3s@-68";
  mic.loop = true;
  mic.paced = true;
  mic.speed = 4;
  auto daemon = start(mic);
  std::vector<entry> all;
  const auto evaluations = [&] {
    return std::count_if(all.begin(), all.end(), [](const entry& e) { return e.front().first == "trend"; });
  };
  ASSERT_TRUE(wait_until(
      [&] {
        all = entries();
        return evaluations() >= 3;
      },
      30s))
      << daemon->out();

  // The configuration comes first; the last one before the first evaluation
  // holds the level regulation counts from.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().front().first, "enc_enable");
  const auto first_evaluation =
      std::find_if(all.begin(), all.end(), [](const entry& e) { return e.front().first == "trend"; });
  const auto config = std::find_if(std::make_reverse_iterator(first_evaluation), all.rend(),
                                   [](const entry& e) { return e.front().first == "enc_enable"; });
  ASSERT_NE(config, all.rend());
  EXPECT_EQ(*config, (entry{{"enc_enable", "1"},
                            {"enc_value", "5"},
                            {"max_volume_out", "26"},
                            {"min_volume_out", "12"},
                            {"level", "12"},
                            {"table", "default"}}));
  const std::vector<std::string> window_fields = {"noise", "voice", "gain", "intercom"};
  const std::vector<std::string> evaluation_fields = {"trend", "gain", "target", "level", "mixer"};
  bool capture_resumed = false;
  bool regulation_resumed = false;
  std::size_t windows = 0;
  for (const entry& e : all) {
    const std::string& kind = e.front().first;
    SCOPED_TRACE(testing::PrintToString(e));
    if (kind == "noise") {
      ++windows;
      ASSERT_EQ(names_of(e), window_fields);
      const double noise = std::stod(e[0].second);
      EXPECT_EQ(std::stoi(e[2].second), noise_to_gain(noise));
      EXPECT_EQ(std::stoi(e[3].second), static_cast<int>(std::stod(e[1].second)));
      // The exact average, not a rounded one.
      EXPECT_GT(e[0].second.size(), 8u);
    } else if (kind == "trend") {
      EXPECT_TRUE(capture_resumed && regulation_resumed);
      // "unseen" follows when a window came while the evaluation ran.
      std::vector<std::string> names = names_of(e);
      if (names.back() == "unseen") names.pop_back();
      ASSERT_EQ(names, evaluation_fields);
      EXPECT_EQ(std::stoi(e[1].second), noise_to_gain(std::stod(e[0].second)));
    } else if (kind == "resumed") {
      capture_resumed |= e.front().second == "capture";
      regulation_resumed |= e.front().second == "regulation";
    } else if (kind != "enc_enable") {
      ADD_FAILURE() << "an entry of another kind";
    }
  }
  EXPECT_GT(windows, 0u);
  // What noise_check holds is what a window of the stream says.
  const std::string gain = redis_.hget("noise_check", "noise");
  EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                          [&](const entry& e) { return e[0].first == "noise" && e[2].second == gain; }));

  // A call: capture pauses, and resumes after it.
  redis_.command({"PUBLISH", "volume-event-channel", R"({"name": "SIP", "action": "on"})"});
  ASSERT_TRUE(wait_until([&] {
    all = entries();
    return std::any_of(all.begin(), all.end(), [](const entry& e) {
      return e == entry{{"paused", "capture"}, {"why", "call"}};
    });
  })) << daemon->out();
  const std::size_t before_end = all.size();
  redis_.command({"PUBLISH", "volume-event-channel", R"({"name": "SIP", "action": "off"})"});
  ASSERT_TRUE(wait_until([&] {
    all = entries();
    return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before_end), all.end(),
                       [](const entry& e) { return e.front().first == "noise"; });
  })) << daemon->out();
  EXPECT_TRUE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before_end), all.end(), [](const entry& e) {
    return e == entry{{"resumed", "capture"}};
  }));
}

// The span the configuration asks for: one minute cuts the stream near 100
// entries (Redis trims whole nodes of 100), none writes nothing.
TEST_F(History, TheStreamKeepsTheConfiguredSpanOnly) {
  struct span_case {
    const char* setting;
    long long most;  // -1: no stream at all
  };
  for (const span_case c : {span_case{"history_minutes = 1\n", 200}, span_case{"history_minutes = 0\n", -1}}) {
    SCOPED_TRACE(c.setting);
    redis_.command({"DEL", "volume_history", "noise_check"});
    volume_test::write_volctrl(root(), std::string("enc_enable = disabled\n") + c.setting);
    mic_sim_options mic;
    mic.source = "noise:-50";
    mic.paced = false;  // as fast as the daemon reads: many windows soon
    auto daemon = start(mic);
    if (c.most < 0) {
      // The history would go out in the window's round trip.
      ASSERT_TRUE(wait_until([&] { return redis_.hget("noise_check", "intercom") != ""; }, 20s)) << daemon->out();
      EXPECT_EQ(redis_.command({"EXISTS", "volume_history"})->integer, 0);
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return entries_added() > 3 * c.most; }, 60s)) << daemon->out();
    EXPECT_LE(redis_.command({"XLEN", "volume_history"})->integer, c.most);
  }
}

}  // namespace
