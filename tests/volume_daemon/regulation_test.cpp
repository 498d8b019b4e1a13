#include "regulation.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "workers.h"
#include "workers_test_seam.h"
#include "levels.h"
#include "volume_state.h"
#include "volume_tables.h"
#include "volume_test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::wait_until;
using volume_test::amixer_calls;

// One ring with the slot the backward walk starts from. A reading of 0.0 marks an empty slot,
// which is skipped without using up a weight.
struct trend_case {
  const char* name;
  std::vector<double> ring;
  int start;
  double expected;
};

// The walk goes from the start slot backwards and wraps, giving the first reading weight 10, the
// next 9 and so on. The largest is left out only when it lies above the first reading: -50 in the
// filling ring stays, whereas -40 in the equal-values ring goes because the walk began at -50. Too
// few readings give -96.
TEST(NoiseTrend, WeightedMeanWithoutOneLargestAndOneSmallest) {
  const trend_case cases[] = {
      {"ring still filling", {-60, -70, -55, -50, 0, 0, 0, 0, 0, 0}, 4, (-500.0 - 495.0 - 420.0) / (34.0 - 8.0)},
      // -40 oldest (weight 10), -60 newest (9), -70 (8) and -62 seven times (7..1);
      // nothing lies above -40, -70 is left out as the smallest.
      {"full ring",
       {-40, -62, -62, -62, -62, -62, -62, -62, -70, -60},
       0,
       (-400.0 - 540.0 - 62.0 * 28.0) / (10.0 + 9.0 + 28.0)},
      {"empty ring", std::vector<double>(10, 0.0), 0, -96.0},
      {"two values", {-50, -60, 0, 0, 0, 0, 0, 0, 0, 0}, 2, -96.0},
      // Walk from slot 0 back: -50 (10), four empty slots, -40 (9), -80 (8), -45 (7),
      // -80 (6), -45 (5). -40 goes as the largest; of the two -80s the earlier,
      // heavier one goes.
      {"equal smallest values: the earlier goes",
       {-50, -45, -80, -45, -80, -40, 0, 0, 0, 0},
       0,
       (-2520.0 + 9 * 40 + 8 * 80) / (45.0 - 9 - 8)},
      {"start outside the ring wraps",
       {-60, -70, -55, -50, 0, 0, 0, 0, 0, 0},
       14,
       (-500.0 - 495.0 - 420.0) / (34.0 - 8.0)},
  };
  for (const trend_case& c : cases) {
    SCOPED_TRACE(c.name);
    const double expected = c.expected;
    EXPECT_NEAR(regulation_noise_trend(c.ring.data(), static_cast<int>(c.ring.size()), c.start), expected, 1e-9);
  }
}

TEST(NoiseTrend, WorkedExamplesGiveTheirGains) {
  const double filling[10] = {-60, -70, -55, -50, 0, 0, 0, 0, 0, 0};
  // Weights 10, 9, 8 and 7 fall on -50, -55, -70 and -60; without the -70 that is -1415 / 26.
  EXPECT_NEAR(regulation_noise_trend(filling, 10, 4), -54.42, 0.01);
  EXPECT_EQ(regulation_mixer_value(noise_to_gain(regulation_noise_trend(filling, 10, 4))), 61);
  const double full[10] = {-40, -62, -62, -62, -62, -62, -62, -62, -70, -60};
  // -2676 / 47, the -70 with its weight 8 being left out.
  EXPECT_NEAR(regulation_noise_trend(full, 10, 0), -56.94, 0.01);
  EXPECT_EQ(noise_to_gain(regulation_noise_trend(full, 10, 0)), 76);
}

TEST(NoiseTrend, TooShortRingGivesZeroAndPrintsNothing) {
  const double ring[2] = {-50, -60};
  testing::internal::CaptureStdout();
  EXPECT_EQ(regulation_noise_trend(ring, 2, 0), 0.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(MixerValueForGain, TableForSixtyToNinetyAndZeroOtherwise) {
  EXPECT_EQ(regulation_mixer_value(60), 17);
  EXPECT_EQ(regulation_mixer_value(78), 61);
  EXPECT_EQ(regulation_mixer_value(90), 91);
  for (int gain : {58, 59, 0, 91, -1}) EXPECT_EQ(regulation_mixer_value(gain), 0) << gain;
}

class Regulation : public volume_test::volume_root_test {
 protected:
  // A reference that the fixture never frees.
  volume_daemon_state& volume_state = volume_test::new_volume_state();
  int32_t regulation_threads() { return workers_seam_regulation_count(volume_state).live; }

  // Regulation asked for without a resume, so no capture thread starts: the
  // regulation thread alone, through the workers.
  void want_regulation(bool on) {
    // The wish is stored first because the reconcile call gets nothing but the state to act on.
    volume_state.regulation_wanted = on ? 1 : 0;
    workers_reconcile(volume_state);
  }
  void SetUp() override {
    volume_root_test::SetUp();
    volume_test::install_amixer_standin(root());
    auto& c = volume_state.volume_config;
    c.enc_enable = 1;
    c.enc_value = 5;
    c.vol_max = 26;
    c.vol_min = 15;
    c.volume_level = 20;
    volume_state.volume_table = &volume_table_gpio143;
    // Empty slots give the -96 trend, so an evaluation in a test that adds no readings lowers the
    // level from 20.
    for (auto& slot : volume_state.noise.noise_history) slot = 0.0;
    volume_state.noise.history_index = 0;
  }
  void TearDown() override {
    want_regulation(false);
    wait_until([&] { return regulation_threads() == 0; });
    volume_root_test::TearDown();
  }
  // Slots past the given values keep their 0.0. There is no bounds check, so values must not
  // outnumber the ring's slots.
  void fill_history(const std::vector<double>& values, int index) {
    for (std::size_t i = 0; i < values.size(); ++i) volume_state.noise.noise_history[i] = values[i];
    volume_state.noise.history_index = index;
  }
};

// Steps of two, clamped at vol_min: 20, 18, 16, 15. The fourth tick finds the level at the floor
// and makes no mixer call, hence three calls for four ticks.
TEST_F(Regulation, EmptyHistoryTurnsTheVolumeDownTowardTheFloor) {
  workers_regulation_tick(volume_state);
  EXPECT_EQ(volume_state.volume_config.volume_level.load(), 18);
  workers_regulation_tick(volume_state);
  workers_regulation_tick(volume_state);
  workers_regulation_tick(volume_state);
  EXPECT_EQ(volume_state.volume_config.volume_level.load(), 15);
  EXPECT_EQ(amixer_calls(root()),
            (std::vector<std::string>{"-q sset Master,0 68", "-q sset Master,0 63", "-q sset Master,0 61"}));
}

// A rise is made in one evaluation, 10 to 20, unlike the fall by steps of two.
TEST_F(Regulation, NoiseRaisesTheVolume) {
  fill_history({-60, -70, -55, -50, 0, 0, 0, 0, 0, 0},
               4);  // gain 78, mixer 61: level 15, target 20
  volume_state.volume_config.volume_level = 10;
  workers_regulation_tick(volume_state);
  EXPECT_EQ(volume_state.volume_config.volume_level.load(), 20);
  EXPECT_EQ(amixer_calls(root()), std::vector<std::string>{"-q sset Master,0 73"});
}

TEST_F(Regulation, NoTableNoEvaluation) {
  volume_state.volume_table = nullptr;
  workers_regulation_tick(volume_state);
  EXPECT_EQ(volume_state.volume_config.volume_level.load(), 20);
  EXPECT_TRUE(amixer_calls(root()).empty());
}

TEST_F(Regulation, ThreadStartedWithTheFlagClearEndsWithoutEvaluating) {
  volume_state.regulating = 0;
  std::thread t([&] { regulation_thread(volume_state); });
  t.join();
  // An evaluation of the empty history would have stepped the level down.
  EXPECT_EQ(volume_state.volume_config.volume_level.load(), 20);
  EXPECT_TRUE(amixer_calls(root()).empty());
  EXPECT_EQ(regulation_threads(), 0);
}

TEST_F(Regulation, StopSoonAfterStartEndsTheThreadAtOnceWithoutEvaluating) {
  want_regulation(true);
  ASSERT_TRUE(wait_until([&] { return regulation_threads() == 1; }));
  // Gives the thread time to settle into its wait, so that the stop has to interrupt it.
  std::this_thread::sleep_for(100ms);
  want_regulation(false);
  // Well inside one period: the stop wakes the thread rather than waiting it out.
  EXPECT_TRUE(wait_until([&] { return regulation_threads() == 0; }, 1500ms));
  EXPECT_EQ(volume_state.volume_config.volume_level.load(), 20);
  EXPECT_TRUE(amixer_calls(root()).empty());
}

TEST_F(Regulation, FirstEvaluationComesOnePeriodAfterTheStart) {
  // Taken before the start, so the measured time cannot come out shorter than the real wait.
  const auto started = std::chrono::steady_clock::now();
  want_regulation(true);
  ASSERT_TRUE(wait_until([&] { return volume_state.volume_config.volume_level.load() != 20; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(noise_history_period_ms));
  // Exactly one step down, so a second evaluation has not run yet.
  EXPECT_EQ(volume_state.volume_config.volume_level.load(), 18);
  EXPECT_EQ(amixer_calls(root()), std::vector<std::string>{"-q sset Master,0 68"});
}

TEST_F(Regulation, StopAndStartWithinOnePeriodKeepsOneThread) {
  want_regulation(true);
  for (int i = 0; i < 100; ++i) {
    want_regulation(false);
    want_regulation(true);
  }
  EXPECT_EQ(volume_state.regulating.load(), 1);
  EXPECT_TRUE(wait_until([&] { return regulation_threads() == 1; }));
  // The peak records overlap that the live count would miss once an extra thread had ended.
  EXPECT_EQ(workers_seam_regulation_count(volume_state).peak, 1);
}

}  // namespace
