// The simulated microphone for tests: ALSA configuration that defines a PCM of the
// micsim plugin of this build (sim/), so that "mixmic" and "plug:mixmic" open without
// a sound card. A test installs it in a folder of its own and points ALSA at it
// through ALSA_CONFIG_PATH, in its own environment (setenv before the first ALSA
// call) or in a child's.
//
// alsa-lib keeps the configuration it has read and reads it again at the next
// snd_pcm_open only when the list of files in ALSA_CONFIG_PATH, or the device, inode
// or modification time (in whole seconds) of one of them, has changed. install_mic_sim
// replaces the file by a new one dated later, so a second configuration in the same
// process, in the same folder or in another, is seen at the next open, and so is one
// installed for a running child that opens its PCM again; PCMs already open keep theirs.
//
// Errors: (d) what cannot be set up throws std::runtime_error, which fails the
// test that asked; the helpers return what they made.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Every key of a micsim PCM; the defaults are the plugin's own but for `paced`:
// tests want their frames at once unless they ask for the clock.
struct mic_sim_options {
  std::string source = "silence";  // silence, constant:V, noise:DBFS, profile:..., file:PATH
  bool paced = false;              // paced by the clock (a 256-frame read takes 16 ms)
  double speed = 1;                // when paced, this many times faster than real time
  unsigned rate = 16000;           // the only rate offered
  unsigned channels = 4;           // the only channel count offered
  long long seed = 1;              // of the noise
  bool loop = false;               // file and profile sources start again after their end
  bool refuse_rate = false;        // offer only 44100 Hz
  bool refuse_period = false;      // offer only periods of 320 frames
  long long fail_after = -1;       // blocks of 256 frames delivered before reads fail; -1 never
  long long fail_count = -1;       // reads that fail; -1 for good
  int fail_error = -5;             // what they fail with; -32 is an overrun
  long long stall_after = -1;      // blocks delivered before data stops for good; -1 never
  long long hang_after = -1;       // blocks delivered before a read never returns; -1 never
  std::string control_file;        // while a file is here, open and read fail with -ENODEV
  std::string event_log;           // lifecycle events are appended here, one per line
  double origin = 0;               // wall-clock second the room began; each open joins it there
};

// The absolute path of the plugin built with these tests.
std::string mic_sim_plugin_path();

// Configuration text: the plugin's pcm_type and a PCM named `pcm_name` with every key.
std::string mic_sim_config(const mic_sim_options& options, const std::string& pcm_name = "mixmic");

// Writes dir/asound.conf and returns the value for ALSA_CONFIG_PATH:
// "/usr/share/alsa/alsa.conf:<dir>/asound.conf".
std::string install_mic_sim(const std::filesystem::path& dir, const mic_sim_options& options);

// install_mic_sim, then ALSA_CONFIG_PATH of this process set to it.
void use_mic_sim(const std::filesystem::path& dir, const mic_sim_options& options);

// The lines of an event log ("open", "hw_params 16000 4 256 1024", ...); none when missing.
std::vector<std::string> mic_sim_events(const std::filesystem::path& event_log);

}  // namespace test_support
