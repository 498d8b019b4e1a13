/*
 * Turns a set of options into ALSA configuration text and puts it where the next snd_pcm_open will
 * find it. The text is written to a spare file, dated, and renamed over asound.conf; the path list
 * that leads there goes into ALSA_CONFIG_PATH or to the caller. Installing must therefore precede
 * the open it is meant for. Event logs written by the plugin are read back line by line.
 */
#include "mic_sim.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support.h"

namespace test_support {

namespace {

// A string in ALSA's configuration syntax.
std::string quoted(const std::string& text) {
  // Quotes and backslashes get a backslash in front, so a path or source cannot end the string
  // early: a"b becomes "a\"b".
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string mic_sim_plugin_path() { return MIC_SIM_PLUGIN; }

std::string mic_sim_config(const mic_sim_options& o, const std::string& pcm_name) {
  // Fixed notation, because a stream would print 0.0000001 as 1e-07.
  char speed[64];
  std::snprintf(speed, sizeof speed, "%.9f", o.speed);
  std::ostringstream c;
  c << "pcm_type.micsim {\n  lib " << quoted(mic_sim_plugin_path()) << "\n}\n"
    << "pcm." << pcm_name << " {\n"
    << "  type micsim\n"
    << "  source " << quoted(o.source) << "\n"
    << "  paced " << boolean(o.paced) << "\n"
    << "  speed " << speed << "\n"
    << "  rate " << o.rate << "\n"
    << "  channels " << o.channels << "\n"
    << "  seed " << o.seed << "\n"
    << "  loop " << boolean(o.loop) << "\n"
    << "  refuse_rate " << boolean(o.refuse_rate) << "\n"
    << "  refuse_period " << boolean(o.refuse_period) << "\n"
    << "  fail_after " << o.fail_after << "\n"
    << "  fail_count " << o.fail_count << "\n"
    << "  fail_error " << o.fail_error << "\n"
    << "  stall_after " << o.stall_after << "\n"
    << "  hang_after " << o.hang_after << "\n";
  if (!o.control_file.empty()) c << "  control_file " << quoted(o.control_file) << "\n";
  if (!o.event_log.empty()) c << "  event_log " << quoted(o.event_log) << "\n";
  // An origin of 0 means none, and the key is left out. A stream's six significant digits would
  // turn 1700000000.5 into 1.7e+09, hence snprintf again.
  if (o.origin > 0) {
    char origin[64];
    std::snprintf(origin, sizeof origin, "%.6f", o.origin);
    c << "  origin " << origin << "\n";
  }
  c << "}\n";
  return c.str();
}

std::string install_mic_sim(const std::filesystem::path& dir, const mic_sim_options& options) {
  namespace fs = std::filesystem;
  const fs::path conf = dir / "asound.conf";
  const fs::path fresh = dir / "asound.conf.new";
  // alsa-lib reads a file again when its inode or its modification second changed.
  // Inodes get reused, so each version is also dated at least a second after the last.
  auto date = fs::file_time_type::clock::now();
  // On the first install there is no previous file; the error code takes that case without a
  // throw, and the date stays the present time.
  std::error_code ec;
  const auto previous = fs::last_write_time(conf, ec);
  // Two installs within one second still differ: with the last dated 10.4 s and the clock at 10.6
  // s, the new file is dated 11.4 s.
  if (!ec) date = std::max(date, previous + std::chrono::seconds(1));
  write_file(fresh, mic_sim_config(options));
  // Dated before the rename, so the new file never appears under its final name with a date
  // alsa-lib might take for the old one.
  fs::last_write_time(fresh, date);
  fs::rename(fresh, conf);  // a process opening the PCM meanwhile reads one version whole
  return "/usr/share/alsa/alsa.conf:" + conf.string();
}

void use_mic_sim(const std::filesystem::path& dir, const mic_sim_options& options) {
  if (setenv("ALSA_CONFIG_PATH", install_mic_sim(dir, options).c_str(), 1) != 0)
    throw std::runtime_error("setenv ALSA_CONFIG_PATH failed");
}

std::vector<std::string> mic_sim_events(const std::filesystem::path& event_log) {
  std::vector<std::string> lines;
  std::ifstream in(event_log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace test_support
