// A recording of a room, delivered as the microphone array delivers audio: 16 kHz,
// four interleaved 16-bit channels. Any rate libsndfile reads is resampled; a mono
// or stereo recording feeds its first channel to all four.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <samplerate.h>
#include <sndfile.h>

struct sndfile_closer {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
struct resampler_deleter {
  void operator()(SRC_STATE* s) const { src_delete(s); }
};

struct recording {
  std::unique_ptr<SNDFILE, sndfile_closer> file;
  SF_INFO info{};
  int used_channels = 0;  // 4, or 1 when the first channel feeds all four
  // Only when the rate is not 16 kHz:
  std::unique_ptr<SRC_STATE, resampler_deleter> resampler;
  double ratio = 1.0;              // output rate / input rate
  std::vector<float> file_frames;  // what the resampler is fed
  std::vector<float> used_frames;  // the used channels of file_frames
  std::vector<float> resampled;
  std::vector<int16_t> scratch;  // frames as read, before they are spread to four channels
};

// Opens the recording. False, with `error` naming the file and the fault, when it
// cannot be read, holds no audio or has a channel count other than 1, 2 or 4.
bool recording_open(const std::string& path, recording& r, std::string& error);

// Up to `count` frames into `frames` (four interleaved channels); 0 at the end.
// Large counts cost least: libsndfile's own cost is per call.
long recording_read(recording& r, int16_t* frames, long count);

// Seconds of audio in the recording at its own rate.
double recording_seconds(const recording& r);
