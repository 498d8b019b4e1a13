// Capturing from the simulated microphone the way the volume daemon does, for the
// plugin's own tests.
//
// Errors: (d) the helpers return what they made, with ALSA's code where a step
// can fail (open_capture's `err`, configure's record) for the test to judge;
// read_frames adds a GoogleTest failure, with ALSA's text, for a read that fails.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sim_test {

struct pcm_closer {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using pcm_ptr = std::unique_ptr<snd_pcm_t, pcm_closer>;

constexpr snd_pcm_uframes_t block = 256;  // frames per read, as the daemon reads
constexpr unsigned channels = 4;

// Opens `name` for capture; null with the error in `err` when it fails.
pcm_ptr open_capture(const std::string& name, int& err, int mode = 0);

// The daemon's set-up: read/write interleaved S16_LE, `rate` Hz, four channels,
// period near 256 and buffer near 1024 frames (their failures only noted), hardware
// parameters, prepare. 0 or the error of the step that stopped it.
struct setup {
  int err = 0;
  int period_err = 0;
  snd_pcm_uframes_t period = 0;  // as ALSA adjusted them
  snd_pcm_uframes_t buffer = 0;
};
setup configure(snd_pcm_t* pcm, unsigned rate = 16000);

// Reads `frames` frames in reads of one block each; every read must deliver a whole
// block (a failure is recorded and the frames read so far are returned).
std::vector<std::int16_t> read_frames(snd_pcm_t* pcm, std::size_t frames);

// What the source delivers from `first` on, rendered by the module the plugin uses.
std::vector<std::int16_t> expected_frames(const std::string& source, std::uint64_t first, std::size_t frames,
                                          std::uint64_t seed = 1, bool loop = false);

// RMS level of samples in dB relative to full scale 32767; -inf for digital silence.
double dbfs(const std::int16_t* samples, std::size_t count);

// A 16-bit PCM WAV file, written here independently of the plugin's reader.
void write_wav(const std::filesystem::path& path, unsigned rate, unsigned file_channels,
               const std::vector<std::int16_t>& interleaved);
void write_raw(const std::filesystem::path& path, const std::vector<std::int16_t>& interleaved);

// Test names for the two ways of opening the plugin: "mixmic" itself, or through plug:.
inline std::string device_case_name(const char* device) {
  return std::string(device) == "mixmic" ? "Direct" : "ThroughPlug";
}

// Messages alsa-lib reports through its error handler (SNDERR) from now on.
void capture_alsa_errors();
std::string alsa_errors();

}  // namespace sim_test
