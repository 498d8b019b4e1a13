#include "metering.h"

#include <bit>
#include <cstring>

#include "aec_bf_process.h"
#include "levels.h"

void preprocess_handle_deleter::operator()(void* handle) const { rkaudio_preprocess_destory(handle); }

bool preprocessor::create() {
  release();
  build_preprocess_params(root);
  tree_built = true;
  handle.reset(rkaudio_preprocess_init(capture_rate, 16, 1, 1, &root));
  if (!handle) release();
  return handle != nullptr;
}

void preprocessor::release() {
  handle.reset();
  if (tree_built) release_preprocess_params(root);
  tree_built = false;
}

void metering_split_block(const int16_t* frames, block_buffers& b) {
  // A frame as two 32-bit words, (channel 0, channel 1) and (channel 2, channel 3):
  // whole-word moves vectorise where sample-by-sample ones do not.
  static_assert(std::endian::native == std::endian::little);
  for (int i = 0; i < capture_frames; ++i) {
    uint32_t first;
    uint32_t second;
    std::memcpy(&first, frames + i * capture_channels, sizeof first);
    std::memcpy(&second, frames + i * capture_channels + 2, sizeof second);
    const uint32_t pair = (first & 0xFFFFu) | (second << 16);
    std::memcpy(b.processing + 2 * i, &pair, sizeof pair);
    b.voice[i] = static_cast<int16_t>(first >> 16);
  }
}

block_levels metering_measure_block(void* preprocess_handle, const int16_t* frames, int count, block_buffers& b,
                                    int* status) {
  metering_split_block(frames, b);
  // The library's results are not read: what it says of a block changes nothing
  // the daemon does with it, and its processed output is what is metered.
  rkaudio_preprocess_short(preprocess_handle, b.processing, b.processed, 2 * count, status);
  rkaudio_Doa_invoke(preprocess_handle);
  return {block_dbfs(b.processed, capture_frames), block_dbfs(b.voice, capture_frames)};
}

bool metering_add_block(metering_window& window, const block_levels& levels) {
  window.noise_sum += levels.noise_db;
  window.voice_sum += levels.voice_db;
  return ++window.blocks >= window_blocks;
}

window_report metering_take_window_report(metering_window& window) {
  window_report r;
  r.noise_db = window.noise_sum / window_blocks;
  r.voice_average = window.voice_sum / window_blocks;
  r.voice_db = static_cast<int32_t>(r.voice_average);
  r.noise_gain = noise_to_gain(r.noise_db);
  r.history_value = r.noise_db < history_floor_dbfs ? 0.0 : r.noise_db;
  window = metering_window{};
  return r;
}
