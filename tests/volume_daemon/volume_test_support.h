// Helpers of the volume_daemon tests: a device root with the daemon's files and
// stand-ins for the mixer tool and the wireless-microphone script that record
// their arguments.
//
// Errors: (d) the helpers write and read the files of the test's device root
// through test_support's write_file and read_file, and return what they found.
#pragma once

#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "device_paths.h"
#include "mic_sim.h"
#include "test_support.h"
#include "volume_state.h"

namespace volume_test {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

using test_support::under;

// Installs a program at `device_path` under `root` that appends its arguments as
// one line to `log` (the path must not hold a single quote).
inline void install_recording_standin(const fs::path& root, const char* device_path, const fs::path& log) {
  test_support::make_executable_script(under(root, device_path), "echo \"$*\" >> '" + log.string() + "'\n");
}

inline std::vector<std::string> recorded_calls(const fs::path& log) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The mixer tool, <root>/usr/bin/amixer, recording into <root>/amixer.log unless
// told otherwise.
inline void install_amixer_standin(const fs::path& root, fs::path log = {}) {
  if (log.empty()) log = root / "amixer.log";
  install_recording_standin(root, device_paths::amixer, log);
}

inline std::vector<std::string> amixer_calls(const fs::path& root, fs::path log = {}) {
  if (log.empty()) log = root / "amixer.log";
  return recorded_calls(log);
}

// The wireless-microphone script, recording its argument ("start" or "stop")
// into <root>/mic.log.
inline void install_mic_script_standin(const fs::path& root) {
  install_recording_standin(root, device_paths::wireless_mic_script, root / "mic.log");
}

inline std::vector<std::string> mic_script_calls(const fs::path& root) { return recorded_calls(root / "mic.log"); }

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
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// User and system CPU time a process has used so far, in seconds; -1 when its
// /proc entry cannot be read.
inline double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses; the fields follow its last ')'.
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return -1.0;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  // utime and stime are fields 14 and 15; the text after ')' starts at field 3.
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  long long utime = 0;
  long long stime = 0;
  if (!(fields >> utime >> stime)) return -1.0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Whether a process runs: its /proc entry is there and it is no zombie (an orphan
// that nobody has reaped yet has ended all the same).
inline bool process_lives(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// The environment of a daemon that captures from a simulated microphone whose
// configuration lies in <root>/alsa.
inline std::map<std::string, std::string> mic_env(const fs::path& root, const test_support::mic_sim_options& mic) {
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

// A fresh record of the daemon, as main makes one, for one test. Never
// destroyed (and kept reachable, so the leak checker says nothing): the threads a
// test starts on it, detached as the daemon's are, may take their last steps on
// it after the test has ended.
inline volume_daemon_state& new_volume_state() {
  static std::vector<volume_daemon_state*>& kept = *new std::vector<volume_daemon_state*>;
  kept.push_back(new volume_daemon_state);
  return *kept.back();
}

// A temporary device root without a redis-server.
class volume_root_test : public test_support::device_root_fixture {};

}  // namespace volume_test
