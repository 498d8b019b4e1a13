#include "metering.h"

#include "aec_bf_process.h"
#include "levels.h"

void preprocess_handle_deleter::operator()(void* handle) const {
  rkaudio_preprocess_destory(handle);
}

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

void split_block(block_buffers& b) {
  for (int i = 0; i < capture_frames; ++i) {
    const int16_t* frame = b.capture + i * capture_channels;
    b.processing[2 * i] = frame[0];
    b.processing[2 * i + 1] = frame[2];
    b.voice[i] = frame[1];
  }
}

block_levels measure_block(void* preprocess_handle, block_buffers& b, int frames, int* status) {
  split_block(b);
  rkaudio_preprocess_short(preprocess_handle, b.processing, b.processed, 2 * frames, status);
  rkaudio_Doa_invoke(preprocess_handle);
  return {block_dbfs(b.processed, capture_frames), block_dbfs(b.voice, capture_frames)};
}

bool meter_block(metering_window& window, const block_levels& levels) {
  window.noise_sum += levels.noise_db;
  window.voice_sum += levels.voice_db;
  return ++window.blocks >= window_blocks;
}

window_report take_window_report(metering_window& window) {
  window_report r;
  r.noise_db = window.noise_sum / window_blocks;
  r.voice_db = static_cast<int32_t>(window.voice_sum / window_blocks);
  r.noise_gain = noise_to_gain(r.noise_db);
  r.history_value = r.noise_db < history_floor_dbfs ? 0.0 : r.noise_db;
  window = metering_window{};
  return r;
}
