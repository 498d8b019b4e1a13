// The per-block and per-window work of the capture thread, apart from the device
// and the message bus, so that the daemon and the offline tuning tool run the
// same code over live and recorded audio.
//
// Errors: only preprocessor::create can fail: `bool`, false when the library
// refused a handle (the caller says so on standard output). The rest cannot fail;
// metering_add_block's `bool` is a value (the window is full), not an outcome.
// The rest is (d): release, metering_split_block, metering_measure_block and
// metering_take_window_report.
#pragma once

#include <cstdint>
#include <memory>

#include "preprocess_params.h"
#include "volume_law.h"

inline constexpr int capture_rate = 16000;                           // Hz
inline constexpr int capture_channels = 4;                           // interleaved, as the microphone array delivers
inline constexpr int capture_frames = 256;                           // frames per block: 16 ms
inline constexpr int window_blocks = 50;                             // blocks per metering window: 0.8 s
inline constexpr double history_floor_dbfs = volume_law_floor_dbfs;  // quieter windows leave an empty slot

// The four buffers of one capture thread life. Value-initialised, so a short first
// read never meters undefined memory.
struct block_buffers {
  int16_t capture[capture_frames * capture_channels];  // interleaved frames as read
  int16_t processing[capture_frames * 2];              // channel 0 then channel 2 of each frame
  int16_t processed[capture_frames];                   // the preprocessing library's output
  int16_t voice[capture_frames];                       // channel 1 of each frame
};

struct preprocess_handle_deleter {
  void operator()(void* handle) const;
};

// The preprocessing library's handle and the parameter tree it was made from. The
// library holds the tree's addresses while the handle lives, so the record never
// moves and the tree is released only after the handle.
struct preprocessor {
  preprocess_params root{};
  bool tree_built = false;
  std::unique_ptr<void, preprocess_handle_deleter> handle;

  preprocessor() = default;
  preprocessor(const preprocessor&) = delete;
  preprocessor& operator=(const preprocessor&) = delete;
  ~preprocessor() { release(); }

  // Builds a fresh tree and creates a handle from it. False when the library
  // refuses it; the tree is then released again.
  bool create();
  // Destroys the handle, then releases the tree.
  void release();
};

// Channels 0 and 2 of every frame of a block of interleaved frames (the capture
// buffer, or a block of a recording) into the processing buffer, channel 1 into
// the voice buffer; channel 3 is not used. Always all frames of the block.
void metering_split_block(const int16_t* frames, block_buffers& buffers);

// The levels of one block in dBFS.
struct block_levels {
  double noise_db;  // the preprocessed signal
  double voice_db;  // the raw voice channel
};

// Splits the block at `frames`, runs it through the preprocessing library (`count`
// frames just read, the rest of the block holding the previous read) and meters
// both signals.
block_levels metering_measure_block(void* preprocess_handle, const int16_t* frames, int count, block_buffers& buffers,
                                    int* status);

// Sums of the window being metered.
struct metering_window {
  int blocks = 0;
  double noise_sum = 0.0;
  double voice_sum = 0.0;
};

// What a full window publishes and keeps.
struct window_report {
  double noise_db;       // the window's noise average
  double voice_average;  // the voice average, exact
  int32_t voice_db;      // the voice average, whole dBFS cut toward zero
  int noise_gain;        // noise_to_gain of the noise average
  double history_value;  // what the history slot takes: the average, or 0.0 below the floor
};

// Adds one block; true when the window is full and a report is due.
bool metering_add_block(metering_window& window, const block_levels& levels);

// The report of a full window; starts the next window.
window_report metering_take_window_report(metering_window& window);
