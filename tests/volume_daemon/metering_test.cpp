// The capture thread's block and window arithmetic, and the stand-in library's
// output, away from any device.
#include "metering.h"

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "aec_bf_process.h"
#include "levels.h"
#include "preprocess_params.h"

namespace {

TEST(Metering, SplitTakesChannelsZeroAndTwoForProcessingAndOneAsVoice) {
  auto b = std::make_unique<block_buffers>();
  for (int i = 0; i < capture_frames; ++i) {
    for (int ch = 0; ch < capture_channels; ++ch) {
      b->capture[i * capture_channels + ch] = static_cast<int16_t>(i * 10 + ch);
    }
  }
  metering_split_block(b->capture, *b);
  for (int i = 0; i < capture_frames; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b->processing[2 * i], i * 10 + 0);
    EXPECT_EQ(b->processing[2 * i + 1], i * 10 + 2);
    EXPECT_EQ(b->voice[i], i * 10 + 1);
  }
}

TEST(Metering, BuffersStartCleared) {
  auto b = std::make_unique<block_buffers>();
  for (int16_t s : b->capture) ASSERT_EQ(s, 0);
}

TEST(Metering, AWindowIsExactlyFiftyBlocks) {
  metering_window w;
  for (int i = 1; i < window_blocks; ++i) {
    ASSERT_FALSE(metering_add_block(w, {-50.0, -40.0})) << i;
  }
  ASSERT_TRUE(metering_add_block(w, {-50.0, -40.0}));
  const window_report r = metering_take_window_report(w);
  EXPECT_DOUBLE_EQ(r.noise_db, -50.0);
  EXPECT_EQ(r.voice_db, -40);
  // The next window starts empty.
  EXPECT_EQ(w.blocks, 0);
  EXPECT_FALSE(metering_add_block(w, {-60.0, -60.0}));
}

TEST(Metering, WindowReportAtTheHistoryFloorAndVoiceTruncation) {
  struct window_case {
    double noise;  // every block's noise level
    double voice;  // every block's voice level
    int gain;
    double history;
    int32_t voice_db;
  };
  const window_case cases[] = {
      {-73.7, -45.9, 60, -73.7, -45}, {-73.71, -0.4, 58, 0.0, 0},     {-96.0, -96.0, 58, 0.0, -96},
      {-44.5, -20.0, 90, -44.5, -20}, {-60.0, -60.5, 73, -60.0, -60},
  };
  for (const window_case& c : cases) {
    SCOPED_TRACE(c.noise);
    metering_window w;
    // Level sums as the thread makes them, one block at a time.
    for (int i = 0; i < window_blocks; ++i) metering_add_block(w, {c.noise, c.voice});
    const window_report r = metering_take_window_report(w);
    EXPECT_EQ(r.noise_gain, noise_to_gain(r.noise_db));
    EXPECT_EQ(r.noise_gain, c.gain);
    EXPECT_NEAR(r.history_value, c.history, 1e-9);
    EXPECT_EQ(r.voice_db, c.voice_db);
  }
}

// The stand-in writes the mean of the two microphone channels for the frames just
// read and leaves the rest of the processed block alone.
TEST(Metering, StandInMeansTheTwoChannelsOfTheFramesRead) {
  preprocess_params root;
  build_preprocess_params(root);
  void* handle = rkaudio_preprocess_init(16000, 16, 1, 1, &root);
  ASSERT_NE(handle, nullptr);
  auto b = std::make_unique<block_buffers>();
  for (int i = 0; i < capture_frames; ++i) {
    int16_t* frame = b->capture + i * capture_channels;
    frame[0] = 1000;
    frame[1] = 7;
    frame[2] = static_cast<int16_t>(i % 2 == 0 ? -3001 : 3000);
    frame[3] = 32767;
  }
  for (int16_t& s : b->processed) s = 555;
  int status = 0;
  const int frames_read = 100;
  const block_levels levels = metering_measure_block(handle, b->capture, frames_read, *b, &status);
  for (int i = 0; i < capture_frames; ++i) {
    SCOPED_TRACE(i);
    const int16_t expected = i >= frames_read ? 555 : (i % 2 == 0 ? -1001 : 2000);
    EXPECT_EQ(b->processed[i], expected);
  }
  EXPECT_DOUBLE_EQ(levels.noise_db, block_dbfs(b->processed, capture_frames));
  EXPECT_DOUBLE_EQ(levels.voice_db, 20 * std::log10(7.0 / 32767));
  rkaudio_preprocess_destory(handle);
  release_preprocess_params(root);
}

}  // namespace
