#include "volume_tables.h"

#include <climits>
#include <vector>

#include <gtest/gtest.h>

namespace {

volume_config defaults_at(int32_t level) {
  volume_config c;
  c.enc_value = 5;
  c.vol_max = 26;
  c.vol_min = 15;
  c.volume_level = level;
  return c;
}

struct step_case {
  int32_t level;
  int32_t value;
  int32_t new_level;
  int32_t mixer;  // -1: no mixer command
};

void PrintTo(const step_case& c, std::ostream* os) { *os << "level " << c.level << ", value " << c.value; }

class StepRule : public ::testing::TestWithParam<step_case> {};

// volume_table_gpio143 with the default bounds: vol_min 15, vol_max 26, enc_value 5.
TEST_P(StepRule, MovesTowardTheTarget) {
  const step_case& c = GetParam();
  const volume_step step = volume_tables_plan_step(volume_table_gpio143, c.value, defaults_at(c.level));
  EXPECT_EQ(step.level, c.new_level);
  EXPECT_EQ(step.set_mixer, c.mixer >= 0);
  if (c.mixer >= 0) {
    EXPECT_EQ(step.mixer_value, c.mixer);
  }
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, StepRule,
                         ::testing::Values(step_case{20, 41, 18, 68},  // target 12 at or below the floor: down two
                                           step_case{16, 41, 15, 61},  // down two, but not below vol_min
                                           step_case{15, 41, 15, -1},  // at the floor already
                                           step_case{25, 54, 23, 81},  // target 17 more than enc_value below: down two
                                           step_case{20, 51, 20, -1},  // targets 16 to 20: hold
                                           step_case{20, 54, 20, -1}, step_case{20, 56, 20, -1},
                                           step_case{20, 59, 20, -1}, step_case{20, 61, 20, -1},
                                           step_case{20, 63, 25, 86},  // target 21: rises by enc_value at least
                                           step_case{20, 78, 26, 88},  // target 27: capped at vol_max
                                           step_case{26, 78, 26, 88},  // capped rise sends the same value again
                                           step_case{20, 17, 18, 68},  // 17 is not in the table and counts as level 0
                                           step_case{20, 98, 26, 88},  // 98 counts as level 31: target 36, capped
                                           step_case{20, 0, 18, 68}    // the value of noise gain 58
                                           ));

TEST(LevelOfValue, FindsEntriesAndSplitsTheRestAtTwentyFive) {
  EXPECT_EQ(level_of_value(volume_table_gpio143, 0), 0);
  EXPECT_EQ(level_of_value(volume_table_gpio143, 41), 7);
  EXPECT_EQ(level_of_value(volume_table_gpio143, 99), 30);
  for (int32_t v : {17, 19, 21, 24, 25, -5, INT_MIN}) EXPECT_EQ(level_of_value(volume_table_gpio143, v), 0) << v;
  for (int32_t v : {27, 98, 100, INT_MAX}) EXPECT_EQ(level_of_value(volume_table_gpio143, v), 31) << v;
  for (int32_t v = 81; v <= 91; ++v) EXPECT_EQ(level_of_value(volume_table_default, v), 31) << v;
}

TEST(Tables, ThirtyOneStrictlyRisingEntries) {
  for (const volume_table_t* t :
       {&volume_table_gpio143, &volume_table_gpio139, &volume_table_default, &gain_mixer_table}) {
    for (std::size_t i = 1; i < t->size(); ++i) EXPECT_LT((*t)[i - 1], (*t)[i]);
  }
}

// Levels and offsets outside the table, as a configuration file or another
// service may hand them over: the step stays within 0..30 and reads the table
// there.
TEST(StepRuleBounds, ConfigurationOutsideTheTableNeverLeavesIt) {
  const int32_t extremes[] = {INT_MIN, -40, -1, 0, 15, 30, 31, 40, INT_MAX};
  const int32_t values[] = {0, 41, 99, 1000};
  for (int32_t level : extremes)
    for (int32_t low : extremes)
      for (int32_t high : extremes)
        for (int32_t offset : extremes)
          for (int32_t value : values) {
            volume_config c;
            c.volume_level = level;
            c.vol_min = low;
            c.vol_max = high;
            c.enc_value = offset;
            const volume_step s = volume_tables_plan_step(volume_table_gpio143, value, c);
            ASSERT_GE(s.level, 0);
            ASSERT_LE(s.level, 30);
            if (s.set_mixer) {
              ASSERT_EQ(s.mixer_value, volume_table_gpio143[s.level]);
            }
          }
}

TEST(StepRuleBounds, LevelAboveTheTableIsTakenAsItsTop) {
  volume_config c = defaults_at(40);
  const volume_step s = volume_tables_plan_step(volume_table_gpio143, 41, c);  // target 12
  EXPECT_EQ(s.level, 28);
  EXPECT_EQ(s.mixer_value, 93);
}

TEST(StepRuleMixer, SetsTheMixerThroughItsSetterOnlyWhenItsPlanSaysSo) {
  std::vector<int32_t> set;
  const mixer_setter record = [&](int32_t value) { set.push_back(value); };
  EXPECT_EQ(next_volume_level(volume_table_gpio143, 41, defaults_at(15), record), 15);
  EXPECT_EQ(next_volume_level(volume_table_gpio143, 41, defaults_at(20), record), 18);
  EXPECT_EQ(set, std::vector<int32_t>{68});
}

}  // namespace
