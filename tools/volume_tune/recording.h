// A recording of a room, delivered as the microphone array delivers audio: 16 kHz,
// four interleaved 16-bit channels. Any rate libsndfile reads is resampled; a mono
// or stereo recording feeds one channel to all four: a stereo file's first, unless
// that one is silent and the second holds the sound (a phone or recorder with one
// microphone that writes two channels).
//
// Errors: (a) recording_open gives false when not done, with one line in
// `error` that main, the tool's one boundary, prints. Once open, a read that
// fails ends the recording there, and recording_warnings says it was cut short.
// recording_read gives the frames read, 0 at the end (a count, not a code);
// recording_set_offset, recording_describe, recording_seconds and
// recording_output_frames cannot fail (d).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sndfile.h>
#include <soxr.h>

struct sndfile_closer {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
struct resampler_deleter {
  void operator()(soxr_t s) const { soxr_delete(s); }
};

// What reading the samples showed about the recording itself, for the warnings.
struct input_scan {
  int pcm16_bits_used = 0;     // OR of every 16-bit sample (16-bit PCM only): which bits ever move
  long long clipped_runs = 0;  // runs of 3 or more samples in a row at full scale
  double first_clip_seconds = -1;
  int run[4] = {};               // the current full-scale run per used channel, + high, - low
  long long offset_clipped = 0;  // samples the --offset drove past full scale (held there)
  double first_offset_clip_seconds = -1;
};

struct recording {
  std::string path;
  std::unique_ptr<SNDFILE, sndfile_closer> file;
  SF_INFO info{};
  int used_channels = 0;           // 4, or 1 when one channel feeds all four
  int source_channel = 0;          // that one channel: 0, or 1 for a stereo file whose first is silent
  std::string channel_note;        // what was found of a stereo file's two channels; "" when both hold sound
  long long declared_frames = -1;  // what the file's header says it holds; -1 when it does not say
  long long frames_read = 0;       // frames of the file read so far
  input_scan scan;
  double offset_db = 0;            // added to the level of every sample delivered
  bool offset_given = false;       // recording_set_offset was called, 0 dB included
  double offset_factor = 1.0;      // the same as a factor on the samples
  long long frames_delivered = 0;  // 16 kHz frames handed out

  // Only when the rate is not 16 kHz:
  std::unique_ptr<soxr, resampler_deleter> resampler;
  double ratio = 1.0;                 // output rate / input rate
  bool input_ended = false;           // the file is read to its end and the resampler flushed
  long long frames_out = 0;           // 16 kHz frames delivered
  std::vector<float> file_frames;     // one piece of the file as read (formats other than 16-bit)
  std::vector<int16_t> file_samples;  // the same, of a 16-bit file
  std::vector<float> used_frames;     // its used channels, what the resampler is fed
  std::vector<float> resampled;       // resampler output not delivered yet, from `resampled_at`
  std::size_t resampled_at = 0;
  std::vector<int16_t> scratch;  // frames as read, before they are spread to four channels
};

// Opens the recording. False, with `error` naming the file and the fault, when it
// cannot be read, holds no audio or has a channel count other than 1, 2 or 4; a
// format libsndfile does not read comes with the command that converts it.
[[nodiscard]] bool recording_open(const std::string& path, recording& r, std::string& error);

// Adds `db` to the level of everything read from now on: the samples are scaled,
// those driven past full scale held there (and counted for the warnings).
void recording_set_offset(recording& r, double db);

// Up to `count` frames into `frames` (four interleaved channels); 0 at the end.
// Large counts cost least: libsndfile's own cost is per call. A resampled
// recording delivers exactly its duration at 16 kHz, whatever the rate.
long recording_read(recording& r, int16_t* frames, long count);

// The file as an installer would name it: its format, rate, channels and the one
// used ("WAV 16-bit, 48000 Hz, 2 channels (the second used)").
std::string recording_describe(const recording& r);

// Seconds of audio in the recording at its own rate.
double recording_seconds(const recording& r);

// 16 kHz frames the recording delivers when read to its end, as its header says;
// 0 when it cannot tell (read from a pipe).
long long recording_output_frames(const recording& r);

// What an installer should know before trusting the result: a sample format whose
// own noise lies above the quietest level the daemon tells apart, a file cut
// short, clipping (in the file, or made by the offset), a stereo file with one
// channel silent (and which one was used). Complete once the recording has been read
// to its end; `quietest_db` is the quietest metering window's noise level (or NaN).
std::vector<std::string> recording_warnings(const recording& r, double quietest_db);
