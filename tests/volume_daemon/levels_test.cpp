/*
 * Checks the arithmetic that turns 16-bit samples into an RMS, the RMS into a dBFS level, and a
 * noise level into a gain. The block tests fix the level's ends at -96 and 0, then vary block
 * length and amplitude; the gain tests pin the steps and sweep the range.
 */
#include "levels.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct block_case {
  const char* name;
  int16_t sample;  // every sample of a 256-sample block
  double rms;
  double dbfs;
  double tolerance;
};

TEST(BlockLevels, UniformBlocks) {
  const block_case cases[] = {
      {"silence", 0, 0.0, -96.0, 0.0},
      {"full scale", 32767, 32767.0, 0.0, 0.0},
      {"most negative sample is clipped to full scale", -32768, 32768.0, 0.0, 0.0},
      {"ones", 1, 1.0, -90.31, 0.01},
      {"eights", 8, 8.0, -72.25, 0.01},
      {"negative ones", -1, 1.0, -90.31, 0.01},
  };
  for (const block_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int16_t> block(256, c.sample);
    EXPECT_DOUBLE_EQ(block_rms(block.data(), block.size()), c.rms);
    const double level = block_dbfs(block.data(), block.size());
    // Silence and full scale must give exact values. The others are rounded logarithms, such as
    // 20*log10(8/32767) = -72.247 against -72.25.
    if (c.tolerance == 0.0) {
      EXPECT_EQ(level, c.dbfs);
    } else {
      EXPECT_NEAR(level, c.dbfs, c.tolerance);
    }
  }
}

TEST(BlockLevels, NullOrEmptyReadsAsZero) {
  const int16_t one = 1;
  EXPECT_EQ(block_rms(nullptr, 256), 0.0);
  EXPECT_EQ(block_rms(&one, 0), 0.0);
  // Without samples the level is 0.0, the same value as full scale, not the -96 of silence.
  EXPECT_EQ(block_dbfs(nullptr, 256), 0.0);
  EXPECT_EQ(block_dbfs(&one, 0), 0.0);
}

TEST(BlockLevels, LengthsThatAreNotAMultipleOfTheInnerLoopCountEverySample) {
  // A full-scale square wave plus one extra sample that only the tail loop sees.
  for (std::size_t count : {1u, 15u, 17u, 255u, 257u}) {
    SCOPED_TRACE(count);
    std::vector<int16_t> block(count, 0);
    // Only the last sample is non-zero, so a sum that missed it would give 0.
    block.back() = 30000;
    const double expected = std::sqrt(30000.0 * 30000.0 / static_cast<double>(count));
    EXPECT_DOUBLE_EQ(block_rms(block.data(), block.size()), expected);
  }
}

TEST(BlockLevels, WorstCaseSumOfALongBlockDoesNotOverflow) {
  // 65536 squares of 2^30 add up to 2^46, far beyond 32 bits.
  const std::vector<int16_t> block(1 << 16, -32768);
  EXPECT_DOUBLE_EQ(block_rms(block.data(), block.size()), 32768.0);
}

TEST(NoiseToGain, Boundaries) {
  const struct {
    double level;
    int gain;
  } cases[] = {
      {0.0, 90},    {-44.5, 90}, {-44.6, 89},  {-45.2, 89}, {-60.0, 73},
      {-60.01, 72}, {-73.7, 60}, {-73.71, 58}, {-96.0, 58}, {std::numeric_limits<double>::quiet_NaN(), 58},
      {1e9, 90},    {-1e9, 58},
  };
  // A gain of 59 never appears: -73.7 gives 60 and -73.71 drops to 58, as does NaN.
  for (const auto& c : cases) {
    EXPECT_EQ(noise_to_gain(c.level), c.gain) << c.level;
  }
}

TEST(NoiseToGain, OnlyGainsSixtyToNinetyOrFiftyEight) {
  for (double level = 1.0; level >= -100.0; level -= 0.01) {
    const int gain = noise_to_gain(level);
    EXPECT_TRUE(gain == 58 || (gain >= 60 && gain <= 90)) << level << " gives " << gain;
  }
}

}  // namespace
