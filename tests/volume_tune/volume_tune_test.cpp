// volume_tune: its configuration, the recordings it takes and refuses, and that
// it finds what the daemon does with the same room.
#include "tune.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mic_sim.h"
#include "test_support.h"
#include "volume_tables.h"
#include "../volume_daemon/volume_test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::temp_dir;
using test_support::wait_until;
namespace fs = std::filesystem;

struct config_case {
  const char* name;
  const char* file;  // volctrl.conf's text; null for no --config, "" for a missing file
  std::vector<std::pair<std::string, std::string>> settings;
  int start_level;   // -1 for none
  int status;
  volume_config expected;  // enc_enable, enc_value, vol_max, vol_min, volume_level
  std::vector<std::string> warned;  // keys named by the warnings, in order
};

volume_config cfg(int enc_enable, int enc_value, int vol_max, int vol_min, int level) {
  volume_config c;
  c.enc_enable = enc_enable;
  c.enc_value = enc_value;
  c.vol_max = vol_max;
  c.vol_min = vol_min;
  c.volume_level = level;
  return c;
}

TEST(TuneConfig, FileThenSettingsInOrder) {
  const config_case cases[] = {
      {"defaults without a file", nullptr, {}, -1, tune_ok, cfg(0, 5, 26, 15, 15), {}},
      {"the file's values", "[volume]\nenc_enable = realtime\nenc_value = 3\nmax_volume_out = 24\nmin_volume_out = 12\n",
       {}, -1, tune_ok, cfg(2, 3, 24, 12, 12), {}},
      {"settings over the file", "[volume]\nenc_enable = realtime\nenc_value = 3\n",
       {{"enc_enable", "preprocessing"}, {"enc_value", "0x7"}, {"max_volume_out", "20"}},
       -1, tune_ok, cfg(1, 7, 20, 15, 15), {}},
      {"the last of two settings", nullptr, {{"min_volume_out", "10"}, {"min_volume_out", "12"}},
       -1, tune_ok, cfg(0, 5, 26, 12, 12), {}},
      {"the file's suspect values warned of, then read as the daemon reads them",
       "[volume]\nenc_enable = Preprocessing\nenc_value = x\nmax_volume_out = 12\n", {}, -1, tune_ok,
       cfg(0, 0, 12, 15, 15), {"volume:enc_enable", "volume:enc_value", "volume:min_volume_out"}},
      {"a setting silences the warning of the key it replaces", "[volume]\nenc_value = x\nmax_volume_out = 12\n",
       {{"enc_value", "2"}, {"max_volume_out", "20"}}, -1, tune_ok, cfg(0, 2, 20, 15, 15), {}},
      {"a start level", nullptr, {}, 22, tune_ok, cfg(0, 5, 26, 15, 22), {}},
      {"an unknown key", nullptr, {{"volume_out", "3"}}, -1, tune_usage, {}, {}},
      {"a key the tool does not use", nullptr, {{"wl_microphone_mode", "interrupt"}}, -1, tune_usage, {}, {}},
      {"a mode the daemon reads as disabled", nullptr, {{"enc_enable", "1"}}, -1, tune_usage, {}, {}},
      {"a level above 30", nullptr, {{"max_volume_out", "99"}}, -1, tune_usage, {}, {}},
      {"trailing text", nullptr, {{"max_volume_out", "1e3"}}, -1, tune_usage, {}, {}},
      {"a negative enc_value", nullptr, {{"enc_value", "-1"}}, -1, tune_usage, {}, {}},
      {"min set above max", nullptr, {{"min_volume_out", "28"}}, -1, tune_usage, {}, {}},
      {"a missing file", "", {}, -1, tune_unreadable, {}, {}},
  };
  for (const config_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    tune_options o;
    if (c.file != nullptr) {
      o.config_path = (dir.path() / "volctrl.conf").string();
      if (*c.file != '\0') test_support::write_file(o.config_path, c.file);
    }
    o.settings = c.settings;
    o.start_level = c.start_level;
    volume_config got;
    std::string error;
    std::vector<std::string> warnings;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = tune_config(o, got, warnings, error);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, c.status) << error;
    if (status != tune_ok) {
      EXPECT_FALSE(error.empty());
      for (const auto& [key, value] : c.settings) {
        if (status == tune_usage && error.find(key) != std::string::npos) {
          EXPECT_NE(error.find("\"" + value + "\""), std::string::npos) << error;
          EXPECT_NE(error.find("accepted: "), std::string::npos) << error;
        }
      }
      continue;
    }
    EXPECT_EQ(got.enc_enable, c.expected.enc_enable);
    EXPECT_EQ(got.enc_value, c.expected.enc_value);
    EXPECT_EQ(got.vol_max, c.expected.vol_max);
    EXPECT_EQ(got.vol_min, c.expected.vol_min);
    EXPECT_EQ(got.volume_level, c.expected.volume_level);
    ASSERT_EQ(warnings.size(), c.warned.size()) << testing::PrintToString(warnings);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_NE(warnings[i].find(o.config_path + ": " + c.warned[i] + " = "), std::string::npos) << warnings[i];
    }
  }
}

// Writes a 16-bit WAV of `frames` frames of `channels` channels, each sample `value`.
void write_wav(const fs::path& path, int rate, int channels, long frames, int16_t value) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const std::vector<int16_t> samples(static_cast<std::size_t>(frames * channels), value);
  if (frames > 0) sf_writef_short(f, samples.data(), frames);
  sf_close(f);
}

struct run_output {
  int status;
  std::string out;
  std::string err;
};

run_output run_tool(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), VOLUME_TUNE_BIN);
  child_process tool(args, {}, dir / "out");
  const int status = tool.wait_exit(60s);
  return {status, tool.out(), tool.err()};
}

TEST(TuneRecordings, RefusedWithTheFileAndTheFaultNamed) {
  temp_dir dir;
  const fs::path missing = dir.path() / "missing.wav";
  const fs::path text = dir.path() / "notes.wav";
  test_support::write_file(text, "not a recording at all\n");
  const fs::path empty = dir.path() / "empty.wav";
  write_wav(empty, 16000, 4, 0, 0);
  const fs::path three = dir.path() / "three.wav";
  write_wav(three, 16000, 3, 1600, 100);
  struct error_case {
    fs::path file;
    const char* fault;
  };
  const error_case cases[] = {
      {missing, "No such file"},
      {text, "Format not recognised"},
      {empty, "holds no audio"},
      {three, "has 3 channels"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.file);
    const run_output r = run_tool(dir.path(), {c.file.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'" + c.file.string() + "'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.fault), std::string::npos) << r.err;
  }
}

// The conventions of the command-line tools installers know: --help and
// --version, "--" and "-", --csv - beside the report, outputs and values refused
// before the analysis, and one status per kind of failure.
TEST(TuneCommandLine, Conventions) {
  temp_dir dir;
  const fs::path d = dir.path();
  const std::string room = (d / "room.wav").string();
  write_wav(room, 16000, 4, 16000 * 4, 300);  // 4 s: one evaluation
  fs::copy_file(room, d / "-room.wav");
  test_support::write_file(d / "mistakes.conf", "[volume]\nenc_valeu = 3\nmax_volume_out = 1e3\n");
  const std::string version_line = std::string("volume_tune ") + PROJECT_VERSION + "\n";
  struct command_case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // each found in standard output
    std::vector<std::string> err;  // each found in standard error
  };
  const command_case cases[] = {
      {{"--help"}, 0, {"usage: volume_tune", "--summary", "--csv FILE", "gain ", "target ", "Exit status"}, {}},
      {{"-h"}, 0, {"usage: volume_tune"}, {}},
      {{"--version"}, 0, {version_line}, {}},
      {{"-V"}, 0, {version_line}, {}},
      {{"--summary", room}, 0, {"1 evaluations", "levels reached"}, {}},
      {{"--", (d / "-room.wav").string()}, 0, {"time_s", "1 evaluations"}, {}},
      {{"--config", (d / "mistakes.conf").string(), room}, 0, {"1 evaluations"},
       {"enc_valeu = \"3\"", "did you mean enc_value?", "max_volume_out = \"1e3\" is taken as 1"}},
      {{}, 2, {}, {"no recording given", "usage: volume_tune"}},
      {{room, room}, 2, {}, {"one recording only"}},
      {{"--bogus", room}, 2, {}, {"unknown option --bogus"}},
      {{"-x", room}, 2, {}, {"unknown option -x"}},
      {{"--help=1"}, 2, {}, {"option --help takes no value"}},
      {{room, "--csv"}, 2, {}, {"option --csv needs a value"}},
      {{room, "--table", "150"}, 2, {}, {"--table"}},
      {{room, "--start-level", "31"}, 2, {}, {"--start-level"}},
      {{room, "--set", "noequals"}, 2, {}, {"KEY=VALUE"}},
      {{room, "--set", "max_volume_out=99"}, 2, {}, {"max_volume_out = \"99\"", "from 0 to 30"}},
      {{room, "--set", "min_volume_out=-5"}, 2, {}, {"min_volume_out = \"-5\"", "from 0 to 30"}},
      {{room, "--set", "enc_enable=1"}, 2, {}, {"enc_enable = \"1\" is taken as 0 (disabled)", "preprocessing"}},
      {{room, "--set", "enc_valeu=3"}, 2, {}, {"did you mean enc_value?"}},
      {{room, "--plot", (d / "room.gif").string()}, 2, {}, {".png, .svg or .pdf"}},
      {{room, "--plot", (d / "no" / "room.png").string()}, 2, {}, {"no folder"}},
      {{room, "--csv", d.string()}, 2, {}, {"is a folder"}},
      {{"--config", d.string(), room}, 1, {}, {"a folder"}},
      {{(d / "missing.wav").string()}, 1, {}, {"missing.wav"}},
  };
  for (const command_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const run_output r = run_tool(d, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& text : c.out) EXPECT_NE(r.out.find(text), std::string::npos) << text << " in " << r.out;
    for (const std::string& text : c.err) EXPECT_NE(r.err.find(text), std::string::npos) << text << " in " << r.err;
    // Refused before the analysis: nothing of a report.
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
    if (c.status == 0 && c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// "-" reads the recording from standard input, and --csv - writes the CSV alone
// on standard output while the report goes to standard error.
TEST(TuneCommandLine, StandardInputAndOutput) {
  temp_dir dir;
  const fs::path room = dir.path() / "room.wav";
  write_wav(room, 16000, 4, 16000 * 7, 300);
  child_process tool({"/bin/sh", "-c", std::string("exec '") + VOLUME_TUNE_BIN + "' --csv - - < '" + room.string() + "'"},
                     {}, dir.path() / "out");
  ASSERT_EQ(tool.wait_exit(60s), 0) << tool.err();
  const std::string csv = tool.out();
  ASSERT_EQ(csv.rfind("kind,time_s,", 0), 0u) << csv;
  std::istringstream lines(csv);
  int evaluations = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 9) << line;
    if (line.rfind("evaluation,", 0) == 0) ++evaluations;
  }
  EXPECT_EQ(evaluations, 2);
  EXPECT_NE(tool.err().find("2 evaluations"), std::string::npos) << tool.err();
}

tune_result tune(const fs::path& recording_path, const volume_config& config,
                 const volume_table_t& table = volume_table_default) {
  recording rec;
  std::string error;
  tune_result result;
  EXPECT_TRUE(recording_open(recording_path.string(), rec, error)) << error;
  EXPECT_TRUE(run_tune(rec, table, config, result, error)) << error;
  return result;
}

int render(const fs::path& dir, const std::string& source, int seconds, const fs::path& out,
           std::vector<std::string> more = {}) {
  std::vector<std::string> args = {MICSIM_RENDER_BIN, source, std::to_string(seconds), out.string()};
  args.insert(args.end(), more.begin(), more.end());
  child_process r(args, {}, dir / "render");
  return r.wait_exit(60s);
}

// A phone's recording: one channel at 48 kHz, taken down to 16 kHz and fed to all
// four microphones, meters as the board's own recording of the same room does.
TEST(TuneRecordings, MonoAtAnotherRateMetersLikeTheBoardsRecording) {
  temp_dir dir;
  // A steady level: white noise at 48 kHz would rightly lose two thirds of its
  // power above 8 kHz on the way down.
  const std::string room = "constant:1000";
  ASSERT_EQ(render(dir.path(), room, 10, dir.path() / "board.wav"), 0);
  ASSERT_EQ(render(dir.path(), room, 10, dir.path() / "phone.wav", {"--rate", "48000", "--channels", "1"}), 0);
  const volume_config config = cfg(1, 5, 26, 15, 15);
  const tune_result board = tune(dir.path() / "board.wav", config);
  const tune_result phone = tune(dir.path() / "phone.wav", config);
  ASSERT_EQ(board.windows.size(), 12u);
  ASSERT_EQ(phone.windows.size(), board.windows.size());
  EXPECT_EQ(phone.evaluations.size(), 3u);
  // The first window holds the resampler's settling.
  for (std::size_t i = 1; i < board.windows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(board.windows[i].noise_db, -30.3, 0.1);
    EXPECT_NEAR(phone.windows[i].noise_db, board.windows[i].noise_db, 0.5);
    EXPECT_NEAR(phone.windows[i].voice_db, board.windows[i].voice_db, 1);
  }
}

// The tool and the daemon capturing the same room in real time set the mixer to
// the same values in the same order; only how often the capped value repeats
// depends on where the evaluations fall against the windows.
TEST(TuneAgainstTheDaemon, SameRoomSameMixerValues) {
  test_support::temp_dir dir;
  const fs::path root = dir.path();
  const std::string room = "profile:9s@-70,12s@-30,18s@-70";
  const char* volctrl = "[volume]\nenc_enable = preprocessing\nmax_volume_out = 26\nmin_volume_out = 20\n";

  ASSERT_EQ(render(root, room, 39, root / "room.wav"), 0);
  test_support::write_file(root / "volctrl.conf", volctrl);
  tune_options o;
  o.config_path = (root / "volctrl.conf").string();
  volume_config config;
  std::string error;
  std::vector<std::string> warnings;
  testing::internal::CaptureStdout();
  ASSERT_EQ(tune_config(o, config, warnings, error), tune_ok) << error;
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);
  const tune_result tuned = tune(root / "room.wav", config);
  std::vector<int32_t> expected;
  for (const evaluation_row& e : tuned.evaluations) {
    if (e.mixer_set && (expected.empty() || expected.back() != e.mixer_value)) expected.push_back(e.mixer_value);
  }
  ASSERT_GE(expected.size(), 2u) << "the room should move the volume up and down";

  test_support::redis_server redis(root);
  redis.start();
  test_support::write_file(test_support::under(root, device_paths::volctrl_conf), volctrl);
  test_support::write_file(test_support::under(root, device_paths::speaker_conf), "");
  volume_test::install_amixer_standin(root);
  test_support::mic_sim_options mic;
  mic.source = room;
  mic.paced = true;
  child_process daemon({VOLUME_DAEMON_BIN}, {{"DEVICE_ROOT", root.string()}, {"ALSA_CONFIG_PATH", test_support::install_mic_sim(root / "alsa", mic)}},
                       root / "out");
  std::vector<int32_t> sent;
  wait_until(
      [&] {
        sent.clear();
        for (const std::string& call : volume_test::amixer_calls(root)) {
          const int32_t v = std::stoi(call.substr(call.rfind(' ') + 1));
          if (sent.empty() || sent.back() != v) sent.push_back(v);
        }
        return sent.size() >= expected.size();
      },
      60s);
  EXPECT_EQ(sent, expected) << daemon.out();
}

}  // namespace
