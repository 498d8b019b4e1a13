// What the simulated microphone hears: a source of 16-bit samples described by one
// line of text ("silence", "constant:V", "noise:DBFS", "profile:...", "file:PATH").
// Every sample is a pure function of its frame index, so the ALSA plugin and
// micsim_render produce the same frames for the same description and seed, and the
// plugin may fill the same stretch of its ring twice without the room moving on.
//
// Errors: room_source_parse gives a record whose `error` holds the one-line
// reason (ok() when empty), for the plugin and micsim_render to say at their
// boundary: this module's convention. The rest cannot fail (d).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace micsim {

// A stretch of white noise at one level; rms 0 is digital silence.
struct room_segment {
  std::uint64_t start;  // first frame
  double rms;           // RMS amplitude in sample units
};

struct room_source {
  enum class kind { silence, constant, noise, profile, file };
  kind what = kind::silence;
  std::int16_t constant = 0;           // constant: every sample
  double noise_rms = 0;                // noise: RMS amplitude
  std::vector<room_segment> segments;  // profile: in order of start
  std::vector<std::int16_t> samples;   // file: interleaved frames
  unsigned file_channels = 0;          // file: channels per frame in `samples`
  std::uint64_t length = 0;            // profile and file: frames before the end
  std::uint64_t seed = 1;              // noise and profile: which noise
  bool loop = false;                   // profile and file: start again after the end
};

// What a description is read against.
struct source_settings {
  unsigned rate = 16000;  // frames per second; a WAV file must match it
  unsigned channels = 4;  // channels of a raw file
  std::uint64_t seed = 1;
  bool loop = false;
};

struct parse_result {
  room_source source;
  std::string error;  // empty on success, else a one-line reason naming the description
  bool ok() const { return error.empty(); }
};

// Reads a description; a file source reads the whole file now.
parse_result room_source_parse(std::string_view text, const source_settings& settings);

// Writes `count` frames starting at frame `first` as interleaved samples with
// `channels` channels into `out` (count * channels samples).
void room_source_render(const room_source& source, std::uint64_t first, std::size_t count, unsigned channels,
                        std::int16_t* out);

}  // namespace micsim
