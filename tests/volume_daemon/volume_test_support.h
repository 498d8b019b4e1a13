// Helpers of the volume_daemon tests: a device root with the daemon's files and a
// stand-in for the mixer tool that records its arguments.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "device_paths.h"
#include "mic_sim.h"
#include "test_support.h"

namespace volume_test {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

using test_support::under;

// Installs <root>/usr/bin/amixer, which appends its arguments as one line to
// `log` (<root>/amixer.log unless given; the path must not hold a single quote).
inline void install_amixer_standin(const fs::path& root, fs::path log = {}) {
  if (log.empty()) log = root / "amixer.log";
  test_support::make_executable_script(under(root, device_paths::amixer),
                                       "echo \"$*\" >> '" + log.string() + "'\n");
}

inline std::vector<std::string> amixer_calls(const fs::path& root, fs::path log = {}) {
  if (log.empty()) log = root / "amixer.log";
  std::vector<std::string> lines;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void write_volctrl(const fs::path& root, const std::string& volume_section_body) {
  write_file(under(root, device_paths::volctrl_conf), "[volume]\n" + volume_section_body);
}

inline void write_speaker(const fs::path& root, const std::string& body) {
  write_file(under(root, device_paths::speaker_conf), body);
}

inline void write_gpio(const fs::path& root, const char* gpio143, const char* gpio139) {
  if (gpio143) write_file(under(root, device_paths::gpio143_value), gpio143);
  if (gpio139) write_file(under(root, device_paths::gpio139_value), gpio139);
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// The environment of a daemon that captures from a simulated microphone whose
// configuration lies in <root>/alsa.
inline std::map<std::string, std::string> mic_env(const fs::path& root,
                                                  const test_support::mic_sim_options& mic) {
  return {{"ALSA_CONFIG_PATH", test_support::install_mic_sim(root / "alsa", mic)}};
}

// A quiet room paced by the clock: the capture thread runs as on the device and
// costs next to nothing.
inline test_support::mic_sim_options quiet_room() {
  test_support::mic_sim_options mic;
  mic.paced = true;
  return mic;
}

// `text` without the capture device's "alsa: " lines, whose place among the
// other threads' lines is not fixed.
inline std::string without_alsa_lines(const std::string& text) {
  std::istringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("alsa: ", 0) != 0) kept += line + "\n";
  }
  return kept;
}

// A temporary device root without a redis-server.
class volume_root_test : public test_support::device_root_fixture {};

}  // namespace volume_test
