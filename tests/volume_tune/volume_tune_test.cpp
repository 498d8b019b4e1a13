// volume_tune: its configuration, the recordings it takes and refuses, and that
// it finds what the daemon does with the same room.
#include "tune.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <samplerate.h>

#include "mic_sim.h"
#include "program_info.h"
#include "test_support.h"
#include "config.h"
#include "levels.h"
#include "metering.h"
#include "volume_law.h"
#include "volume_tables.h"
#include "../volume_daemon/volume_test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::temp_dir;
using test_support::wait_until;
namespace fs = std::filesystem;

// One row of FileThenSettingsInOrder. The status is compared first, and a row that expects
// anything other than tune_ok goes no further than its error text, so expected and warned can stay
// empty there. A row whose file is null must also leave warned empty, because the expected warning
// texts start with the configuration's path.
struct config_case {
  const char* name;
  const char* file;  // volctrl.conf's text; null for no --config, "" for a missing file
  std::vector<std::pair<std::string, std::string>> settings;
  int start_level;  // -1 for none
  int status;
  volume_config expected;           // enc_enable, enc_value, vol_max, vol_min, volume_level
  std::vector<std::string> warned;  // keys named by the warnings, in order
};

// Builds a configuration from positional numbers, with the maximum before the minimum: cfg(1, 5,
// 26, 15, 20) has vol_max 26, vol_min 15 and a start level of 20. Swapping the two still compiles.
// Fields of volume_config not named here keep the values its own initialisation gives them.
volume_config cfg(int enc_enable, int enc_value, int vol_max, int vol_min, int level) {
  volume_config c;
  c.enc_enable = enc_enable;
  c.enc_value = enc_value;
  c.vol_max = vol_max;
  c.vol_min = vol_min;
  c.volume_level = level;
  return c;
}

// Calls tune_config in process, which reads the file first and lays the settings over it in the
// order given. The start level follows the resulting minimum unless one is given: a file with
// min_volume_out 12 yields level 12, while start_level 22 over the defaults yields 22 with the
// minimum still at 15.
TEST(TuneConfig, FileThenSettingsInOrder) {
  // The same mistake is treated differently by its origin. In the file, enc_value = x is warned of
  // and read as 0; among the settings, a bad value ends with tune_usage. Limits are judged on the
  // merged result: a file's maximum of 12 puts a warning on min_volume_out, whose default is 15,
  // and a setting that raises the maximum to 20 removes that warning too.
  const config_case cases[] = {
      {"defaults without a file", nullptr, {}, -1, tune_ok, cfg(0, 5, 26, 15, 15), {}},
      {"the file's values",
       "[volume]\nenc_enable = realtime\nenc_value = 3\nmax_volume_out = 24\nmin_volume_out = 12\n",
       {},
       -1,
       tune_ok,
       cfg(2, 3, 24, 12, 12),
       {}},
      {"settings over the file",
       "[volume]\nenc_enable = realtime\nenc_value = 3\n",
       {{"enc_enable", "preprocessing"}, {"enc_value", "0x7"}, {"max_volume_out", "20"}},
       -1,
       tune_ok,
       cfg(1, 7, 20, 15, 15),
       {}},
      {"the last of two settings",
       nullptr,
       {{"min_volume_out", "10"}, {"min_volume_out", "12"}},
       -1,
       tune_ok,
       cfg(0, 5, 26, 12, 12),
       {}},
      {"the file's suspect values warned of, then read as the daemon reads them",
       "[volume]\nenc_enable = Preprocessing\nenc_value = x\nmax_volume_out = 12\n",
       {},
       -1,
       tune_ok,
       cfg(0, 0, 12, 15, 15),
       {"volume:enc_enable", "volume:enc_value", "volume:min_volume_out"}},
      {"a setting silences the warning of the key it replaces",
       "[volume]\nenc_value = x\nmax_volume_out = 12\n",
       {{"enc_value", "2"}, {"max_volume_out", "20"}},
       -1,
       tune_ok,
       cfg(0, 2, 20, 15, 15),
       {}},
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
    // A fresh folder for each row, so the row whose file must not exist cannot find a volctrl.conf
    // written by an earlier one.
    temp_dir dir;
    tune_options o;
    if (c.file != nullptr) {
      o.config_path = (dir.path() / "volctrl.conf").string();
      // For an empty text the path is set but nothing is written, which is how the unreadable-file
      // row is made. A null text leaves config_path as tune_options initialises it, standing for
      // no --config at all.
      if (*c.file != '\0') test_support::write_file(o.config_path, c.file);
    }
    o.settings = c.settings;
    o.start_level = c.start_level;
    volume_config got;
    std::string error;
    std::vector<std::string> warnings;
    // What tune_config prints is discarded, as only its return values matter here. Both captures
    // must be released before the first ASSERT: a failed ASSERT returns from the test, and
    // GoogleTest aborts when a second capture starts while one is still active.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = tune_config(o, got, warnings, error);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, c.status) << error;
    if (status != tune_ok) {
      EXPECT_FALSE(error.empty());
      // When a usage error names the key of a setting, it must also quote the rejected value and
      // list what is accepted. For max_volume_out given as 99 the text has to hold "99" in double
      // quotes and "accepted: ".
      for (const auto& [key, value] : c.settings) {
        if (status == tune_usage && error.find(key) != std::string::npos) {
          EXPECT_NE(error.find("\"" + value + "\""), std::string::npos) << error;
          EXPECT_NE(error.find("accepted: "), std::string::npos) << error;
        }
      }
      // A refused configuration leaves no promise about the contents of got, so the field
      // comparisons below are for accepted rows.
      continue;
    }
    EXPECT_EQ(got.enc_enable, c.expected.enc_enable);
    EXPECT_EQ(got.enc_value, c.expected.enc_value);
    EXPECT_EQ(got.vol_max, c.expected.vol_max);
    EXPECT_EQ(got.vol_min, c.expected.vol_min);
    EXPECT_EQ(got.volume_level, c.expected.volume_level);
    // The count is asserted before the loop because the loop indexes both lists with the same i.
    // The order matters as well: warning i has to begin its complaint with the file's path and the
    // i-th expected key.
    ASSERT_EQ(warnings.size(), c.warned.size()) << testing::PrintToString(warnings);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_NE(warnings[i].find(o.config_path + ": " + c.warned[i] + " = "), std::string::npos) << warnings[i];
    }
  }
}

// Writes a 16-bit WAV of `frames` frames of `channels` channels, each sample `value`.
void write_wav(const fs::path& path, int rate, int channels, long frames, int16_t value) {
  // libsndfile wants the structure zeroed and then rate, channels and format filled in before it
  // opens a file for writing. A failed ASSERT here leaves just this helper, not the calling test,
  // which then fails later on the file it does not find.
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // A frame is one sample per channel, so the buffer holds frames times channels values: 4 s at 16
  // kHz on four channels is 64000 frames and 256000 samples. Since they are all equal,
  // interleaving needs no care.
  const std::vector<int16_t> samples(static_cast<std::size_t>(frames * channels), value);
  // With zero frames the write is skipped and closing still leaves a valid header, which gives the
  // recording that "holds no audio".
  if (frames > 0) sf_writef_short(f, samples.data(), frames);
  sf_close(f);
}

struct run_output {
  int status;
  std::string out;
  std::string err;
};

// Runs the built tool to its end and returns its exit status with both output streams. The
// arguments are taken by value because the program's path is put in front of them. Successive runs
// in one test share the same output location, so the texts are copied into the result before the
// next run can replace them.
run_output run_tool(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), VOLUME_TUNE_BIN);
  child_process tool(args, {}, dir / "out");
  const int status = tool.wait_exit(60s);
  return {status, tool.out(), tool.err()};
}

// Each file is handed to the tool alone, and the refusal must have status 1, the file's name in
// single quotes and the particular fault. The ffmpeg hint is a separate matter: it appears for the
// two files whose format is not recognised and must be absent for the other three, where
// converting would not help.
TEST(TuneRecordings, RefusedWithTheFileAndTheFaultNamed) {
  temp_dir dir;
  const fs::path missing = dir.path() / "missing.wav";
  const fs::path text = dir.path() / "notes.wav";
  test_support::write_file(text, "not a recording at all\n");
  const fs::path empty = dir.path() / "empty.wav";
  write_wav(empty, 16000, 4, 0, 0);
  const fs::path three = dir.path() / "three.wav";
  write_wav(three, 16000, 3, 1600, 100);
  const fs::path phone = dir.path() / "evening call.m4a";
  // The length 12 is given explicitly because the literal starts with NUL bytes, at which a plain
  // string construction would stop and give an empty string. The literal is split after \x20
  // because a hex escape swallows following hex digits, and the f of ftyp is one. The 500 further
  // bytes give the file a body.
  test_support::write_file(phone, std::string("\0\0\0\x20"
                                              "ftypM4A ",
                                              12) +
                                      std::string(500, '\x11'));
  struct error_case {
    fs::path file;
    const char* fault;
    std::string advice;  // "" for none
  };
  // The suggested output name must differ from the input. notes.wav already ends in .wav, so it
  // becomes notes-converted.wav, while the .m4a can keep its stem. The name with a space is
  // expected in single quotes, ready to paste into a shell; the plain one is expected without
  // them.
  const error_case cases[] = {
      {missing, "No such file", ""},
      {text, "Format not recognised",
       "ffmpeg -i " + text.string() + " " + (dir.path() / "notes-converted.wav").string()},
      {phone, "Format not recognised",
       "ffmpeg -i '" + phone.string() + "' '" + (dir.path() / "evening call.wav").string() + "'"},
      {empty, "holds no audio", ""},
      {three, "has 3 channels", ""},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.file);
    const run_output r = run_tool(dir.path(), {c.file.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'" + c.file.string() + "'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.fault), std::string::npos) << r.err;
    // An empty advice is itself checked: the word ffmpeg must not occur in the error at all.
    if (c.advice.empty()) {
      EXPECT_EQ(r.err.find("ffmpeg"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.advice), std::string::npos) << r.err;
    }
  }
}

// The conventions of the command-line tools installers know: --help and
// --version, "--" and "-", --csv - beside the report, outputs and values refused
// before the analysis, and one status per kind of failure.
TEST(TuneCommandLine, Conventions) {
  temp_dir dir;
  const fs::path d = dir.path();
  const std::string room = (d / "room.wav").string();
  // Evaluations fall every 3 s of audio, so 4 s hold one, at 3 s, and five windows of 0.8 s. A
  // constant sample of 100 is 20*log10(100/32768), about -50.3 dBFS.
  write_wav(room, 16000, 4, 16000 * 4, 100);  // 4 s: one evaluation, at -50 dBFS
  fs::copy_file(room, d / "-room.wav");
  // Two mistakes that a file may contain without stopping the run: an unknown key and a number
  // with trailing text. They come back as warnings with status 0, whereas the rows that pass a
  // misspelt key or an out-of-range value through --set expect status 2.
  test_support::write_file(d / "mistakes.conf", "[volume]\nenc_valeu = 3\nmax_volume_out = 1e3\n");
  const std::string version_line = std::string("volume_tune ") + program_version() + "\n";
  // One command line with its exit status and the fragments looked for in either stream. An empty
  // err list is not neutral: together with status 0 it demands that standard error stay empty.
  struct command_case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // each found in standard output
    std::vector<std::string> err;  // each found in standard error
  };
  // Statuses follow the kind of failure: 2 for a command line that cannot be accepted, 1 for an
  // input that cannot be read, as with a folder given to --config or a recording that does not
  // exist. A candidate is checked against the settings it is laid over: max_volume_out=10 is
  // refused because the default minimum is 15. The row with seven --compare options is one above
  // the limit of six.
  const command_case cases[] = {
      {{"--help"},
       0,
       {"usage: volume_tune", "--summary", "--csv FILE", "gain ", "target ", "Exit status", "--offset DB",
        "--calibrate INTERCOM_DBFS", "--compare KEY=VALUE"},
       {}},
      {{"-h"}, 0, {"usage: volume_tune"}, {}},
      {{"--version"}, 0, {version_line}, {}},
      {{"-V"}, 0, {version_line}, {}},
      {{"--summary", room},
       0,
       {"1 evaluations", "levels reached", "assumes: the stand-in preprocessing (",
        "assumes: enc_enable preprocessing and realtime alike",
        "assumes: the recording's level is the level the board's microphone hears"},
       {}},
      {{"--summary", "--offset", "-3.5", room}, 0, {"assumes: the recording's level -3.5 dB (--offset)"}, {}},
      {{"--summary", "--compare", "max_volume_out=22", room}, 0, {"compared over the same recording:"}, {}},
      {{"--", (d / "-room.wav").string()}, 0, {"time_s", "1 evaluations"}, {}},
      {{"--config", (d / "mistakes.conf").string(), room},
       0,
       {"1 evaluations"},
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
      {{room, "--offset", "61"}, 2, {}, {"--offset is a number of dB from -60 to 60"}},
      {{room, "--offset", "3dB"}, 2, {}, {"--offset is a number of dB"}},
      {{room, "--compare", "max_volume_out"}, 2, {}, {"--compare takes KEY=VALUE"}},
      {{room, "--compare", "enc_value=3,,max_volume_out=22"}, 2, {}, {"--compare takes KEY=VALUE"}},
      {{room, "--compare", "enc_enable=realtime"}, 2, {}, {"a candidate does not set it", "accepted: enc_value"}},
      {{room, "--compare", "enc_valeu=3"}, 2, {}, {"did you mean enc_value?"}},
      {{room, "--compare", "max_volume_out=99"}, 2, {}, {"--compare max_volume_out=99: volume:max_volume_out"}},
      {{room, "--compare", "max_volume_out=10"}, 2, {}, {"min_volume_out = \"15\"", "above max_volume_out 10"}},
      {{room, "--compare", "enc_value=1", "--compare", "enc_value=2", "--compare", "enc_value=3", "--compare",
        "enc_value=4", "--compare", "enc_value=5", "--compare", "enc_value=6", "--compare", "enc_value=7"},
       2,
       {},
       {"at most 6 candidates"}},
      {{"--calibrate", "-52", "--offset", "3", room}, 2, {}, {"not also --offset"}},
      {{"--calibrate", "-96", room}, 2, {}, {"above -96 and at most 0"}},
      {{"--calibrate", "3", room}, 2, {}, {"above -96 and at most 0"}},
      {{room, "--plot", (d / "room.gif").string()}, 2, {}, {".png, .svg or .pdf"}},
      {{room, "--plot", (d / "no" / "room.png").string()}, 2, {}, {"no folder"}},
      {{room, "--csv", d.string()}, 2, {}, {"is a folder"}},
      {{room, "--report", d.string()}, 2, {}, {"--report", "is a folder"}},
      {{room, "--goal-changes", "2"}, 2, {}, {"--goal-changes belongs to --recommend, which is not given"}},
      {{room, "--weights", "1"}, 2, {}, {"--weights belongs to --recommend"}},
      {{"--recommend", room, "--goal-changes", "-1"}, 2, {}, {"--goal-changes is a number of level changes"}},
      {{"--recommend", room, "--goal-at-limit", "101"}, 2, {}, {"--goal-at-limit is a share of the time"}},
      {{"--recommend", room, "--goal-band", "20-10"}, 2, {}, {"--goal-band is two levels LOW-HIGH from 0 to 30"}},
      {{"--recommend", room, "--goal-band", "5-31"}, 2, {}, {"--goal-band is two levels"}},
      {{"--recommend", room, "--weights", "1,2"}, 2, {}, {"--weights gives 2 weights for 1 recording"}},
      {{"--recommend", room, "--weights", "0"}, 2, {}, {"--weights takes positive numbers"}},
      {{"--recommend", "-", "-"}, 2, {}, {"standard input (-) is one recording only"}},
      {{"--recommend", room, "--write-config", (d / "new.conf").string()}, 2, {}, {"give it with --config"}},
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
    // A successful row that expects no message must be silent on standard error, so a new warning
    // from the tool shows up here even though no row names it.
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
  // Seven seconds hold evaluations at 3 s and 6 s, hence the two counted in the CSV and named in
  // the report.
  write_wav(room, 16000, 4, 16000 * 7, 300);
  // Through a shell for the redirection; the tool itself as child_process would
  // start it (behind the emulator in a cross build).
  std::string command = "exec";
  // The leading exec makes the shell replace itself, so the exit status read below is the tool's
  // own. Every word is wrapped in single quotes, which works as long as no word contains a single
  // quote.
  for (const std::string& word : test_support::command_with_emulator({VOLUME_TUNE_BIN, "--csv", "-", "-"}))
    command += " '" + word + "'";
  // The two dashes differ by position: the first is the value of --csv and means standard output,
  // the second is the recording and means standard input, which the shell connects to the WAV.
  child_process tool({"/bin/sh", "-c", command + " < '" + room.string() + "'"}, {}, dir.path() / "out");
  ASSERT_EQ(tool.wait_exit(60s), 0) << tool.err();
  const std::string csv = tool.out();
  // What made the figures first, as comment lines; then the table.
  ASSERT_EQ(csv.rfind(std::string("# volume_tune ") + program_version() + ", ", 0), 0u) << csv;
  // The leading newline in each text anchors it to the start of a line, so a match inside another
  // comment line does not count. It works because the first line of the output is the program's
  // own and is checked just above.
  for (const char* said :
       {"\n# recording: - (", "\n# offset: none (no --offset)\n",
        "\n# settings: enc_enable disabled, enc_value 5, max_volume_out 26, min_volume_out 15, start level 15, "
        "volume table default, from the daemon's defaults\n",
        "\nkind,time_s,"}) {
    EXPECT_NE(csv.find(said), std::string::npos) << said << " in " << csv;
  }
  std::istringstream lines(csv);
  int evaluations = 0;
  for (std::string line; std::getline(lines, line);) {
    // Past the comment lines, the column heading and each data row must have nine commas, which is
    // ten columns. A field that contained a comma, or a row kind with fewer columns, would fail
    // here.
    if (line.rfind("# ", 0) == 0) continue;
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 9) << line;
    if (line.rfind("evaluation,", 0) == 0) ++evaluations;
  }
  EXPECT_EQ(evaluations, 2);
  // With the CSV occupying standard output, the report has to be on standard error, so its count
  // of evaluations is looked for there.
  EXPECT_NE(tool.err().find("2 evaluations"), std::string::npos) << tool.err();
}

// Opens a recording and runs the whole analysis in process. It returns a value, so it cannot use
// ASSERT: a failure is recorded and the result comes back empty or partial. Callers should check
// the number of windows or evaluations before they index into it.
tune_result tune(const fs::path& recording_path, const volume_config& config,
                 const volume_table_t& table = volume_table_default) {
  recording rec;
  std::string error;
  tune_result result;
  EXPECT_TRUE(recording_open(recording_path.string(), rec, error)) << error;
  EXPECT_TRUE(run_all(rec, table, config, result, error)) << error;
  return result;
}

// Renders a simulated room to a file and waits for the renderer to finish, so the file is complete
// on return. The result is the renderer's exit status, which callers compare with 0. Without
// further arguments the file is at 16 kHz with four channels; the options in `more` go after the
// positional arguments.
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
  // Both files come from the same source and length, so what differs between the two analyses is
  // the rate conversion and the spreading of one channel to four.
  ASSERT_EQ(render(dir.path(), room, 10, dir.path() / "board.wav"), 0);
  ASSERT_EQ(render(dir.path(), room, 10, dir.path() / "phone.wav", {"--rate", "48000", "--channels", "1"}), 0);
  const volume_config config = cfg(1, 5, 26, 15, 15);
  const tune_result board = tune(dir.path() / "board.wav", config);
  const tune_result phone = tune(dir.path() / "phone.wav", config);
  // Ten seconds hold 12.5 windows of 0.8 s, and the unfinished half is dropped. The size is
  // asserted because the loop below indexes both lists. The three evaluations fall at 3, 6 and 9
  // s.
  ASSERT_EQ(board.windows.size(), 12u);
  ASSERT_EQ(phone.windows.size(), board.windows.size());
  EXPECT_EQ(phone.evaluations.size(), 3u);
  // The first window holds the resampler's settling.
  for (std::size_t i = 1; i < board.windows.size(); ++i) {
    SCOPED_TRACE(i);
    // A constant 1000 is 20*log10(1000/32768), about -30.3 dBFS. The board's recording is held to
    // that within 0.1 dB, and the converted one to the board's within 0.5 dB for noise and 1 dB
    // for voice.
    EXPECT_NEAR(board.windows[i].noise_db, -30.3, 0.1);
    EXPECT_NEAR(phone.windows[i].noise_db, board.windows[i].noise_db, 0.5);
    EXPECT_NEAR(phone.windows[i].voice_db, board.windows[i].voice_db, 1);
  }
}

// The converter the tool used before: libsamplerate's fastest sinc over the first
// channel, written out at 16 kHz, which the tool reads without converting.
void reference_resample(const fs::path& in, const fs::path& out) {
  SF_INFO info{};
  SNDFILE* f = sf_open(in.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // Frames are interleaved, so the buffer needs a value for each channel of each frame. Read as
  // float, the PCM samples are scaled to the range -1 to 1, which is what libsamplerate expects.
  std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
  const sf_count_t frames = sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  std::vector<float> first(static_cast<std::size_t>(frames));
  // Taking one value per stride of info.channels picks the first channel: for stereo the indices
  // are 0, 2, 4 and so on. The count actually read is used, not the one in the header.
  for (sf_count_t i = 0; i < frames; ++i)
    first[static_cast<std::size_t>(i)] = all[static_cast<std::size_t>(i * info.channels)];
  // The ratio is output rate over input rate: 48 kHz gives one third, 8 kHz gives 2.
  const double ratio = 16000.0 / info.samplerate;
  // The 4096 extra frames are headroom, so that the converter does not run out of space when its
  // output is a little longer than the rounded-down estimate. The surplus does not reach the file,
  // because output_frames_gen tells how many frames were produced.
  std::vector<float> converted(static_cast<std::size_t>(static_cast<double>(frames) * ratio) + 4096);
  SRC_DATA data{};
  data.data_in = first.data();
  data.input_frames = frames;
  data.data_out = converted.data();
  data.output_frames = static_cast<long>(converted.size());
  data.src_ratio = ratio;
  data.end_of_input = 1;
  // The whole signal goes through one call, and the last argument is the channel count, 1 here
  // because the first channel was picked out beforehand.
  ASSERT_EQ(src_simple(&data, SRC_SINC_FASTEST, 1), 0);
  std::vector<short> samples(static_cast<std::size_t>(data.output_frames_gen));
  // Scales the floats back to 16 bits and clips what lies outside the range, so an overshoot of
  // the sinc filter cannot wrap round to the opposite sign.
  src_float_to_short_array(converted.data(), samples.data(), static_cast<int>(samples.size()));
  SF_INFO out_info{};
  out_info.samplerate = 16000;
  out_info.channels = 1;
  out_info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* o = sf_open(out.c_str(), SFM_WRITE, &out_info);
  ASSERT_NE(o, nullptr) << sf_strerror(nullptr);
  sf_writef_short(o, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(o);
}

// Spoken words at six loudnesses, from shouted to whispered, between a faint hiss:
// the sound files of alsa-utils (48 kHz mono), one after the other.
bool write_speech(const fs::path& out) {
  std::vector<std::vector<short>> clips;
  for (const auto& entry : fs::directory_iterator("/usr/share/sounds/alsa")) {
    if (entry.path().extension() != ".wav" || entry.path().filename() == "Noise.wav") continue;
    SF_INFO info{};
    SNDFILE* f = sf_open(entry.path().c_str(), SFM_READ, &info);
    // Clips at another rate or with more channels are skipped, since they are joined end to end
    // under one header that says 48 kHz mono. The handle may be null here or open, and it is
    // closed in the second case alone.
    if (f == nullptr || info.samplerate != 48000 || info.channels != 1) {
      if (f != nullptr) sf_close(f);
      continue;
    }
    std::vector<short> clip(static_cast<std::size_t>(info.frames));
    // The clip is cut to the frames that were really read, so a file shorter than its header says
    // does not add a tail of zeros.
    clip.resize(static_cast<std::size_t>(sf_readf_short(f, clip.data(), info.frames)));
    sf_close(f);
    clips.push_back(std::move(clip));
  }
  // With fewer than four clips nothing is written, and the caller reports a failure for its speech
  // row instead of comparing an almost empty recording.
  if (clips.size() < 4) return false;
  // A directory lists its entries in no defined order. Comparing the clips by their samples makes
  // the result independent of that order and of the file names.
  std::sort(clips.begin(), clips.end());  // the same order wherever the files lie
  std::vector<short> speech;
  uint32_t seed = 1;
  // Appends n samples of faint pseudo-random noise. The top three bits of the state give 0 to 7,
  // so the samples lie between -4 and 3. The state is unsigned, so its overflow wraps in a defined
  // way, and the fixed starting seed gives the same hiss on every run.
  auto hiss = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      speech.push_back(static_cast<short>(static_cast<int>(seed >> 29) - 4));
    }
  };
  // The gains span about 54 dB, as 20*log10(0.002) is -54. None exceeds 1, so a scaled sample
  // still fits in 16 bits. At the lowest gain a full-scale 32767 becomes 66. A quarter of a second
  // of hiss separates two clips, and 2 s follow each loudness.
  for (const double gain : {1.0, 0.3, 0.08, 0.02, 0.006, 0.002}) {
    for (const auto& clip : clips) {
      for (const short s : clip) speech.push_back(static_cast<short>(std::lround(s * gain)));
      hiss(48000 / 4);
    }
    hiss(48000 * 2);
  }
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(out.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  sf_writef_short(f, speech.data(), static_cast<sf_count_t>(speech.size()));
  sf_close(f);
  return true;
}

// Takes the length from the header alone, as frames divided by rate, and gives 0 for a file that
// cannot be opened. The handle is closed before the division, which is fine because the figures
// were copied into the local structure.
double recording_duration(const fs::path& file) {
  SF_INFO info{};
  SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
  if (f != nullptr) sf_close(f);
  return f != nullptr ? static_cast<double>(info.frames) / info.samplerate : 0;
}

// Reduces a run to its levels in time order, so two runs can be compared with one equality that
// ignores times and decibels.
std::vector<int32_t> levels_of(const tune_result& r) {
  std::vector<int32_t> levels;
  for (const evaluation_row& e : r.evaluations) levels.push_back(e.level);
  return levels;
}

// The resampler that replaced libsamplerate's keeps every evaluation's level, and
// so every mixer value, on real speech and on rooms at the rates phones record.
TEST(TuneResampler, KeepsTheTrajectoryOfTheOneItReplaced) {
  temp_dir dir;
  // A row of the comparison of converters. An empty source selects the speech built by
  // write_speech, which comes at 48 kHz mono, so such a row must state that rate for its file name
  // and description to be true.
  struct room_case {
    const char* name;
    std::string source;  // micsim_render source; "" for the recorded speech
    int rate;
    int channels;
  };
  // The stretches add up to 84 s, the length passed to the renderer below, and each is a multiple
  // of 3 s. That makes 28 evaluations, with changes of loudness both upwards and downwards for the
  // converters to agree on.
  const std::string rooms = "profile:9s@-70,12s@-30,18s@-60,9s@-50,15s@-66,9s@-40,12s@-74";
  const room_case cases[] = {
      {"recorded speech", "", 48000, 1},
      {"a room at 48 kHz", rooms, 48000, 1},
      {"a room at 44.1 kHz", rooms, 44100, 1},
      {"a room at 22.05 kHz, stereo", rooms, 22050, 2},
      {"a room at 8 kHz (a phone call)", rooms, 8000, 1},
  };
  const volume_config config = cfg(1, 5, 26, 15, 15);
  for (const room_case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path original = dir.path() / (std::to_string(c.rate) + ".wav");
    if (c.source.empty()) {
      if (!write_speech(original)) {
        // Records the failure and goes on, so the rendered rooms are still compared on a machine
        // without the sound files.
        ADD_FAILURE() << "no sound files of alsa-utils in /usr/share/sounds/alsa";
        continue;
      }
    } else {
      ASSERT_EQ(render(dir.path(), c.source, 84, original,
                       {"--rate", std::to_string(c.rate), "--channels", std::to_string(c.channels)}),
                0);
    }
    const fs::path before = dir.path() / "before.wav";
    // Both runs pass through the same analysis with the same settings. The original is converted
    // inside the tool, while before.wav already arrives at 16 kHz, so a difference in level can be
    // laid to the converter.
    reference_resample(original, before);
    const tune_result now = tune(original, config);
    const tune_result then = tune(before, config);
    // libsamplerate comes up a few frames short at some rates, and with them
    // the last evaluation: the fault the new one mends.
    const std::vector<int32_t> levels = levels_of(now);
    std::vector<int32_t> before_levels = levels_of(then);
    // The tool's own converter must give an evaluation for every full 3 s: 84 s means exactly 28.
    // The reference may have one fewer, which the next assertion allows.
    ASSERT_EQ(levels.size(), static_cast<std::size_t>(recording_duration(original) / 3));
    ASSERT_GE(before_levels.size() + 1, levels.size());
    // Compares the stretch both runs cover. If the reference ended with 27 levels against 28, the
    // first 27 must be equal, with no tolerance, because one different level would be a different
    // mixer value.
    EXPECT_EQ(std::vector<int32_t>(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(before_levels.size())),
              before_levels);
    // Guards against an empty success: if the volume stayed at one level throughout, the two runs
    // would agree whatever the converters did.
    const auto [lowest, highest] = std::minmax_element(now.evaluations.begin(), now.evaluations.end(),
                                                       [](const auto& a, const auto& b) { return a.level < b.level; });
    EXPECT_LT(lowest->level, highest->level) << "the room should move the volume";
    // The first window holds the converters' settling.
    const std::size_t windows = std::min(now.windows.size(), then.windows.size());
    // Equal levels can hide a drift too small to cross a step of the gain law, so the window
    // levels are compared as well. The largest difference is kept rather than the mean, so a
    // single bad window fails. The count is the smaller of the two, since the reference may be a
    // window short.
    double worst = 0;
    for (std::size_t i = 1; i < windows; ++i)
      worst = std::max(worst, std::abs(now.windows[i].noise_db - then.windows[i].noise_db));
    EXPECT_LT(worst, 0.15) << "dB between the converters' window levels";
  }
}

// Every rate gives the evaluations of the recording's duration: the converter's
// tail is not lost at the end.
TEST(TuneResampler, SameEvaluationsForTheSameDurationAtEveryRate) {
  temp_dir dir;
  const volume_config config = cfg(1, 5, 26, 15, 15);
  for (const int rate : {16000, 44100, 48000, 22050, 8000}) {
    SCOPED_TRACE(rate);
    const fs::path file = dir.path() / (std::to_string(rate) + ".wav");
    // Thirty seconds put the tenth evaluation exactly on the end of the audio. A converter that
    // kept back a few frames would lose it and give nine. The windows are less sensitive: 30 / 0.8
    // is 37.5, so half a window is left over anyway.
    ASSERT_EQ(
        render(dir.path(), "profile:10s@-60,20s@-40", 30, file, {"--rate", std::to_string(rate), "--channels", "1"}),
        0);
    const tune_result r = tune(file, config);
    EXPECT_EQ(r.evaluations.size(), 10u);
    EXPECT_EQ(r.windows.size(), 37u);
    // The duration has to be exact and not merely close, whatever the input rate, so it cannot be
    // taken from a converted length that is a few frames off.
    EXPECT_DOUBLE_EQ(r.seconds, 30.0);
  }
}

// Writes `samples` (mono) as a WAV of the given rate and sample format.
void write_samples(const fs::path& path, int rate, int format, const std::vector<short>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  // `format` is just the sample format, for instance SF_FORMAT_PCM_U8, and is combined with the
  // WAV container here. The samples are passed as 16-bit values in any case, and libsndfile
  // converts them to the stored width.
  info.format = SF_FORMAT_WAV | format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

// A quiet room: noise near -70 dBFS, `seconds` long, in steps of `step`.
std::vector<short> quiet_room(int rate, int seconds, int step = 1) {
  std::vector<short> samples;
  // With the seed fixed, two calls with the same arguments give identical samples, so rows can
  // differ in one property at a time.
  uint32_t seed = 7;
  // The counter and the product are long because they count samples, not seconds: 6 s at 48 kHz
  // are 288000.
  for (long i = 0; i < static_cast<long>(rate) * seconds; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The top six bits give 0 to 63, so the samples lie between -32 and 31 times step. A step of
    // 256 leaves the low byte of each sample zero, which is what 8-bit material looks like in 16
    // bits, but raises the range to -8192 to 7936. The largest step used here stays well inside 16
    // bits.
    samples.push_back(static_cast<short>((static_cast<int>(seed >> 26) - 32) * step));
  }
  return samples;
}

// A recording at a fraction of its level.
std::vector<short> scaled(std::vector<short> samples, int divisor) {
  // Integer division cuts toward zero, so at a divisor of 16 the range -32 to 31 shrinks to -2 to
  // 1. A factor of 16 is about 24 dB, the offset that brings such a recording back.
  for (short& s : samples) s = static_cast<short>(s / divisor);
  return samples;
}

TEST(TuneRecordings, InputWarnings) {
  temp_dir dir;
  // The warnings must match in number and order, so an empty list means that the recording passes
  // without a word. offset_db stands last with a default, which lets the rows without an offset
  // leave it out.
  struct warning_case {
    const char* name;
    int rate;
    int format;
    std::vector<short> samples;
    long keep_bytes;                    // the file cut to this size; 0 keeps it whole
    std::vector<std::string> warnings;  // part of each warning expected, in order
    double offset_db = 0;
  };
  // Three recordings around the same rule, that a run of full-scale samples counts as clipping.
  // Forty samples at 32767 from 2 s and five at -32768 from 4 s are each one stretch, so both
  // signs count, while a pair at 32767 must pass unmentioned. Starting at rate times seconds puts
  // the stretch at the time the warning names.
  std::vector<short> clipped = quiet_room(48000, 6);
  std::fill_n(clipped.begin() + 48000 * 2, 40, short{32767});
  std::vector<short> clipped16 = quiet_room(16000, 6);
  std::fill_n(clipped16.begin() + 16000 * 4, 5, short{-32768});
  std::vector<short> peak = quiet_room(16000, 6);
  peak[16000] = 32767;
  peak[16001] = 32767;  // two in a row: an honest peak
  const std::string loud = "is loud throughout: even its quietest 0.8 s window meters";
  const std::string faint = "is quieter than the board's microphone hears a room";
  // The 8-bit rows expect two warnings because noise coarse enough to use just the top byte is
  // also loud. The file cut short keeps 44 bytes of header and 2 bytes for each of 64000 samples,
  // which is 4 of its 6 s. In the last row the peaks of 6400 times a gain of 10 exceed 32767, so
  // the offset itself drives the samples past full scale.
  const warning_case cases[] = {
      {"a clean 16-bit room", 16000, SF_FORMAT_PCM_16, quiet_room(16000, 6), 0, {}},
      {"a clean room with a peak", 16000, SF_FORMAT_PCM_16, peak, 0, {}},
      {"8-bit samples", 16000, SF_FORMAT_PCM_U8, quiet_room(16000, 6, 256), 0, {"holds 8-bit samples", loud}},
      {"8-bit samples at 44.1 kHz",
       44100,
       SF_FORMAT_PCM_U8,
       quiet_room(44100, 6, 256),
       0,
       {"holds 8-bit samples", loud}},
      {"an 8-bit recording in 16 bits",
       48000,
       SF_FORMAT_PCM_16,
       quiet_room(48000, 6, 256),
       0,
       {"uses only the top 8 bits", loud}},
      {"a file cut short", 16000, SF_FORMAT_PCM_16, quiet_room(16000, 6), 44 + 2 * 16000 * 4, {"is cut short"}},
      {"clipping at 48 kHz",
       48000,
       SF_FORMAT_PCM_16,
       clipped,
       0,
       {"clips: 1 stretch of samples at full scale, the first at 2.0 s"}},
      {"clipping at 16 kHz",
       16000,
       SF_FORMAT_PCM_16,
       clipped16,
       0,
       {"clips: 1 stretch of samples at full scale, the first at 4.0 s"}},
      // Levels the board's microphone would hardly deliver, and the offset that mends them.
      {"a room 25 dB below the board's", 16000, SF_FORMAT_PCM_16, scaled(quiet_room(16000, 6), 16), 0, {faint}},
      {"the same room with its offset", 16000, SF_FORMAT_PCM_16, scaled(quiet_room(16000, 6), 16), 0, {}, 24},
      {"a room loud throughout", 16000, SF_FORMAT_PCM_16, quiet_room(16000, 6, 60), 0, {loud}},
      {"the same room with its offset", 16000, SF_FORMAT_PCM_16, quiet_room(16000, 6, 60), 0, {}, -30},
      {"an offset past full scale",
       16000,
       SF_FORMAT_PCM_16,
       quiet_room(16000, 6, 200),
       0,
       {"with --offset 20.0 dB: ", "(with --offset 20.0) " + loud},
       20},
  };
  for (const warning_case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "room.wav";
    write_samples(file, c.rate, c.format, c.samples);
    // The cut is made after the file has been closed, so the header goes on announcing the full
    // length. That mismatch is what the warning is about.
    if (c.keep_bytes > 0) fs::resize_file(file, static_cast<std::uintmax_t>(c.keep_bytes));
    recording rec;
    std::string error;
    ASSERT_TRUE(recording_open(file.string(), rec, error)) << error;
    // The offset belongs to the opened recording and has to be set before run_all, which decodes
    // and meters it.
    recording_set_offset(rec, c.offset_db);
    std::vector<std::string> warnings;
    tune_reporter reporter;
    // In process the warnings arrive through this callback instead of standard error. The lambda
    // holds a reference to the vector, which is declared before the reporter and so outlives it.
    reporter.warning = [&](const std::string& w) { warnings.push_back(w); };
    tune_result result;
    ASSERT_TRUE(run_all(rec, volume_table_default, cfg(1, 5, 26, 15, 15), result, error, reporter)) << error;
    ASSERT_EQ(warnings.size(), c.warnings.size()) << testing::PrintToString(warnings);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_NE(warnings[i].find("'" + file.string() + "'"), std::string::npos) << warnings[i];
      EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << warnings[i];
    }
  }
}

// On the command line the warnings go to standard error before the report, and
// the report is made all the same.
TEST(TuneRecordings, WarningsOnStandardError) {
  temp_dir dir;
  const fs::path file = dir.path() / "cut.wav";
  // Twelve seconds are written and the file is then cut to its header and 9 s. The analysis must
  // go by what is there: 9 / 0.8 gives 11 full windows, and the evaluations are at 3, 6 and 9 s.
  write_samples(file, 16000, SF_FORMAT_PCM_16, quiet_room(16000, 12));
  fs::resize_file(file, 44 + 2 * 16000 * 9);
  const run_output r = run_tool(dir.path(), {file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole of standard error is compared, not a fragment, so a second warning or a change in
  // wording fails.
  EXPECT_EQ(r.err,
            "volume_tune: warning: '" + file.string() +
                "' is cut short: its header announces 12.0 s of audio, the file holds 9.0 s; only that is analysed.\n");
  EXPECT_NE(r.out.find("9.0 s of audio, 11 windows, 3 evaluations"), std::string::npos) << r.out;
}

// The terminal is chosen by the last extension, without regard to case. evening.png.txt therefore
// has none, and neither does .png alone, where the dot starts the name rather than an extension. A
// null result means that the plot is to be refused.
TEST(TunePlot, TerminalFromTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"evening.png", "pngcairo"},  {"EVENING.PNG", "pngcairo"}, {"out/evening.svg", "svg"},
      {"evening.Pdf", "pdfcairo"},  {"evening.jpg", nullptr},    {"evening", nullptr},
      {"evening.png.txt", nullptr}, {".png", nullptr},           {"png", nullptr},
  };
  for (const auto& [path, terminal] : cases) {
    SCOPED_TRACE(path);
    const char* got = plot_terminal_for(path);
    if (terminal == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, terminal);
    }
  }
}

// An hour of a room that rises and falls, as a run would leave it.
tune_result made_up_hour() {
  tune_result r;
  r.recording = "/somewhere/canteen evening.wav";
  r.table_name = "143";
  r.seconds = 3600;
  // 4500 windows of 0.8 s fill the 3600 s exactly. The time is the end of the window, so it starts
  // at 0.8. The room repeats every 1200 s, ten minutes at -70 dBFS and then ten at -40, which
  // gives three full cycles.
  for (int i = 1; i <= 4500; ++i) {
    const double t = i * 0.8;
    const double db = std::fmod(t, 1200) < 600 ? -70 : -40;
    r.windows.push_back({t, db, noise_to_gain(db), -50});
  }
  int32_t level = 15;
  for (int i = 1; i <= 1200; ++i) {
    // The evaluations follow the same cycle every 3 s, with levels 15 and 22. The mixer counts as
    // set when the level moves and at each evaluation that stands at 22, the maximum in the
    // configurations the tests pass along with this run. At the bottom it is set once, on arrival.
    const double t = i * 3.0;
    const int32_t want = std::fmod(t, 1200) < 600 ? 15 : 22;
    const bool moved = want != level;
    level = want;
    r.evaluations.push_back({t, want == 15 ? -70.0 : -40.0, want == 15 ? 62 : 90, want == 15 ? 5 : 30, level,
                             volume_table_gpio143[static_cast<std::size_t>(level)], moved || level == 22});
  }
  return r;
}

TEST(TunePlot, EachFormatWithItsTitleBoundsAndMinutes) {
  temp_dir dir;
  const tune_result hour = made_up_hour();
  const volume_config config = cfg(1, 5, 22, 15, 15);
  const std::pair<const char*, std::string> formats[] = {
      {"plot.png", "\x89PNG"}, {"plot.SVG", "<?xml"}, {"plot.pdf", "%PDF"}};
  // Each output is recognised by its first bytes, so a file of the wrong format under the right
  // name fails. The upper-case .SVG also passes the choice of terminal through a complete drawing.
  for (const auto& [name, magic] : formats) {
    SCOPED_TRACE(name);
    const fs::path out = dir.path() / name;
    std::string error;
    ASSERT_TRUE(plot_draw(hour, config, out.string(), error)) << error;
    EXPECT_EQ(test_support::read_file(out).substr(0, magic.size()), magic);
  }
  // The SVG's text: what an installer reads off the picture.
  const std::string svg = test_support::read_file(dir.path() / "plot.SVG");
  // SVG keeps its labels as text, so they can be searched for. The title must hold the file's name
  // without its folder, and an hour must be written as 1:00:00. The bounds of the gain law are
  // printed as figures the reader can compare with the curve.
  for (const char* text :
       {"volume_tune: canteen evening.wav (1:00:00)",
        "enc_enable preprocessing, enc_value 5, vol_min 15, vol_max 22, volume table 143, start level 15", "vol_max 22",
        "vol_min 15", "time (min)", "room noise (dBFS)", "volume level (0-30)", "the gain law: -73.7 to -44.5 dBFS",
        "mixer changed, with its value"}) {
    EXPECT_NE(svg.find(text), std::string::npos) << text;
  }
  // A run of an hour has its axis in minutes, and the label for seconds must not appear beside it.
  EXPECT_EQ(svg.find("time (s)"), std::string::npos);
}

TEST(TunePlot, ARecordingsNameIsNeverScript) {
  temp_dir dir;
  tune_result hour = made_up_hour();
  // The command a name would run if gnuplot read it as script; no slash in the name.
  const fs::path witness = dir.path() / "ran";
  ::setenv("TUNE_WITNESS", witness.c_str(), 1);
  hour.recording = (dir.path() / "a\"b\\`touch $TUNE_WITNESS`\n.wav").string();
  std::string error;
  const fs::path out = dir.path() / "plot.svg";
  ASSERT_TRUE(plot_draw(hour, cfg(1, 5, 22, 15, 15), out.string(), error)) << error;
  ::unsetenv("TUNE_WITNESS");
  // Two independent signs are checked: the command was not run, and the title shows a question
  // mark for the double quote, the backslash, both backticks and the newline. The dollar sign and
  // the rest of the name stay readable.
  EXPECT_FALSE(fs::exists(witness));
  EXPECT_NE(test_support::read_file(out).find("volume_tune: a?b??touch $TUNE_WITNESS??.wav"), std::string::npos);
}

// Whatever the names of the plot, of its folder and of the temporary folder hold,
// the tool writes the one file asked for and runs nothing: each name below would
// run a command if gnuplot read it as script, or a shell read it. Two of them
// draw on another file system (/dev/shm, when it is one), so the plot is copied
// over; one replaces a file of mode 0600, which keeps its mode.
TEST(TunePlot, TheToolWritesExactlyTheNameGivenAndRunsNothing) {
  temp_dir dir;
  const fs::path room = dir.path() / "room.wav";
  write_wav(room, 16000, 4, 16000 * 4, 100);
  // mkdtemp replaces the X's in place, so it needs a writable buffer and the name has to end in
  // six of them. When it fails, the test's own folder is used, and the rows marked `across` then
  // run on a single file system.
  std::string shm_pattern = "/dev/shm/volume_tune_test.XXXXXX";
  const fs::path elsewhere = mkdtemp(shm_pattern.data()) != nullptr ? fs::path(shm_pattern) : dir.path();
  // A shared_ptr calls its deleter even for a null pointer, which makes this a clean-up that also
  // runs when an ASSERT leaves the test early. It is declared after dir and so runs before it. The
  // comparison keeps it from deleting dir, which has an owner already, and the error_code form
  // keeps it from throwing.
  const std::shared_ptr<void> remove_elsewhere(nullptr, [&](void*) {
    std::error_code ec;
    if (elsewhere != dir.path()) fs::remove_all(elsewhere, ec);
  });
  const fs::path witness = dir.path() / "ran";
  const std::string run = "touch $TUNE_WITNESS";
  // Each row spells the same command in a different quoting style: a new script line, closed
  // single or double quotes, backticks, and a dollar with parentheses. The folder's name carries
  // it as well as the plot's, except in the first row.
  const struct {
    std::string folder;  // made under the test's folder, then the plot in it
    std::string name;
    std::string magic;
    bool across;       // the temporary folder on another file system
    bool was_private;  // the file is there first, with mode 0600
  } cases[] = {
      {"plain", "a\nsystem(\"" + run + "\")\n#.png", "\x89PNG", false, false},
      {"quotes' \"and\"\nsystem('" + run + "')\n#", "it's \"so\"'\n!" + run + "\n'.svg", "<?xml", true, false},
      {"`" + run + "`", "`" + run + "`.pdf", "%PDF", false, true},
      {"$(" + run + ")", "$(" + run + ") @x ;set output 'other'.png", "\x89PNG", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    const fs::path folder = dir.path() / c.folder;
    // The temporary folder has a difficult name too, since the path of the scratch files made in
    // it is another way for text to reach gnuplot.
    const fs::path temporary = (c.across ? elsewhere : dir.path()) / ("tmp\nsystem(\"" + run + "\")\n#");
    fs::create_directories(folder);
    fs::create_directories(temporary);
    if (c.was_private) {
      test_support::write_file(folder / c.name, "an older plot");
      fs::permissions(folder / c.name, fs::perms::owner_read | fs::perms::owner_write);
    }
    // The log goes beside the folder and not into it, because the folder is listed below and must
    // hold nothing except the plot. TMPDIR directs the scratch files, and the variable for the
    // witness completes the command hidden in the names.
    child_process tool({VOLUME_TUNE_BIN, "--summary", "--compare", "max_volume_out=20", "--plot",
                        (folder / c.name).string(), room.string()},
                       {{"TUNE_WITNESS", witness.string()}, {"TMPDIR", temporary.string()}}, dir.path() / "log");
    ASSERT_EQ(tool.wait_exit(60s), 0) << tool.err();
    EXPECT_NE(tool.out().find("plot: " + (folder / c.name).string() + "\n"), std::string::npos) << tool.out();
    std::vector<std::string> made;
    // The complete listing is compared, so a second file fails just as much as a wrong name, for
    // instance one written under a shortened name or by a stray set output.
    for (const auto& entry : fs::directory_iterator(folder)) made.push_back(entry.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{c.name});
    EXPECT_EQ(test_support::read_file(folder / c.name).substr(0, c.magic.size()), c.magic);
    if (c.was_private) {
      // The older file had mode 0600. If the tool put a new file in its place without carrying the
      // mode over, the plot could become readable to other users.
      EXPECT_EQ(fs::status(folder / c.name).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_TRUE(fs::is_empty(temporary)) << "the scratch folder is left";
    EXPECT_FALSE(fs::exists(witness));
    // Both folders are removed in each round, so the checks for an exact listing and for an empty
    // temporary folder start from nothing in the next row.
    fs::remove_all(folder);
    fs::remove_all(temporary);
  }
}

TEST(TunePlot, FailuresInOneLineOfOurOwn) {
  temp_dir dir;
  const tune_result hour = made_up_hour();
  const volume_config config = cfg(1, 5, 22, 15, 15);
  std::string error;
  // The name is judged before the folder and before gnuplot is started. Each message is compared
  // whole, because the caller prints it as the one line the user gets.
  EXPECT_FALSE(plot_draw(hour, config, (dir.path() / "plot.gif").string(), error));
  EXPECT_EQ(error,
            "cannot plot to '" + (dir.path() / "plot.gif").string() + "': the name must end in .png, .svg or .pdf");
  EXPECT_FALSE(plot_draw(hour, config, (dir.path() / "missing" / "plot.png").string(), error));
  EXPECT_EQ(error, "cannot write the plot '" + (dir.path() / "missing" / "plot.png").string() +
                       "': No such file or directory");

  // A gnuplot that fails as gnuplot does, naming its script.
  const fs::path bin = dir.path() / "bin";
  test_support::make_executable_script(
      bin / "gnuplot",
      "printf '         set output\\n                   ^\\n\"%s\" line 2: cannot open file; output not changed\\n' \"$1\" >&2\nexit 1\n");
  const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", bin.c_str(), 1);
  const fs::path out = dir.path() / "plot.png";
  const bool ok = plot_draw(hour, config, out.string(), error);
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "gnuplot could not draw the plot '" + out.string() + "': cannot open file; output not changed");
  EXPECT_FALSE(fs::exists(out)) << "the empty file made to try the path is left";
}

// The same room recorded 0, 10 and 20 dB quieter: --calibrate finds offsets 10
// and 20 dB apart from one reading of the board, and with those offsets the
// volume takes the same course in every recording.
TEST(TuneCalibration, TheSameRoomAtEveryLevelWithItsOffset) {
  temp_dir dir;
  const volume_config config = cfg(1, 5, 26, 15, 15);
  // Levels clear of the gain law's steps, so a tenth of a dB of rounding moves nothing.
  const int room[][2] = {{15, -66}, {24, -48}, {15, -62}, {18, -55}};
  std::vector<int32_t> reference;
  double reference_offset = 0;
  // The pass with 0 has to come first, since it sets the offset and the levels with which the
  // other two are compared.
  for (const int quieter : {0, 10, 20}) {
    SCOPED_TRACE(quieter);
    std::string profile = "profile:";
    // Builds the renderer's profile from the table, with each level lowered: in the pass with 10
    // the first stretch reads 15s@-76. The stretches add up to the 72 s rendered below. Each one
    // leaves a trailing comma, which pop_back removes.
    for (const auto& [seconds, db] : room)
      profile += std::to_string(seconds) + "s@" + std::to_string(db - quieter) + ",";
    profile.pop_back();
    const fs::path file = dir.path() / ("room" + std::to_string(quieter) + ".wav");
    const fs::path steady = dir.path() / ("steady" + std::to_string(quieter) + ".wav");
    ASSERT_EQ(render(dir.path(), profile, 72, file), 0);
    ASSERT_EQ(render(dir.path(), "noise:" + std::to_string(-60 - quieter), 10, steady), 0);

    // The board read -70 where the steady room's recording meters -60: its field,
    // cut toward zero, stands for -70.5.
    recording short_rec;
    std::string error;
    ASSERT_TRUE(recording_open(steady.string(), short_rec, error)) << error;
    calibration c;
    // The offset is what has to be added to the recording to meet the board. For the loudest room
    // it is -70.5 - (-60), about -10.5 dB, and for the one 20 dB quieter about 9.5 dB. Ten seconds
    // give 12 full windows to average.
    ASSERT_TRUE(run_calibrate(short_rec, -70, c, error)) << error;
    EXPECT_EQ(c.windows, 12u);
    EXPECT_NEAR(c.voice_db, -60.0 - quieter, 0.3);
    EXPECT_DOUBLE_EQ(c.board_db, -70.5);
    if (quieter == 0) reference_offset = c.offset_db;
    // The difference is compared rather than the offset itself, so the small error of the rendered
    // noise level, which both offsets share, cancels out.
    EXPECT_NEAR(c.offset_db - reference_offset, quieter, 0.2);

    recording rec;
    ASSERT_TRUE(recording_open(file.string(), rec, error)) << error;
    // The nominal 0, 10 or 20 dB is applied here and not the calibrated offset, so this half of
    // the test depends on the analysis alone and not on the calibration before it.
    recording_set_offset(rec, quieter);
    tune_result result;
    ASSERT_TRUE(run_all(rec, volume_table_default, config, result, error)) << error;
    const std::vector<int32_t> levels = levels_of(result);
    if (quieter == 0) {
      reference = levels;
      // The reference must climb above 20 from its start of 15. Without that, three recordings
      // stuck at the minimum would count as agreeing.
      ASSERT_GT(*std::max_element(levels.begin(), levels.end()), 20) << "the room should move the volume";
    } else {
      EXPECT_EQ(levels, reference);
    }
  }
}

// The calibration on the command line: its answer on standard output, and a
// warning when the room did not hold still.
TEST(TuneCalibration, CommandLine) {
  temp_dir dir;
  ASSERT_EQ(render(dir.path(), "noise:-60", 10, dir.path() / "steady.wav"), 0);
  ASSERT_EQ(render(dir.path(), "profile:5s@-60,5s@-45", 10, dir.path() / "moving.wav"), 0);
  // The reading is -70 and the recording meters about -60, so the offset starts with -10. The last
  // digit is left open because it depends on the rendered noise. The output must also give the
  // option to use, with the same figure.
  const run_output steady = run_tool(dir.path(), {"--calibrate", "-70", (dir.path() / "steady.wav").string()});
  EXPECT_EQ(steady.status, 0) << steady.err;
  EXPECT_EQ(steady.err, "");
  EXPECT_NE(steady.out.find("board: \"intercom\" -70, taken as -70.50 dBFS"), std::string::npos) << steady.out;
  EXPECT_NE(steady.out.find("offset: -10."), std::string::npos) << steady.out;
  EXPECT_NE(steady.out.find("use: volume_tune --offset -10."), std::string::npos) << steady.out;
  const run_output moving = run_tool(dir.path(), {"--calibrate", "-70", (dir.path() / "moving.wav").string()});
  EXPECT_EQ(moving.status, 0) << moving.err;
  // The room jumps by 15 dB halfway, so the spread named in the warning starts with the digit 1.
  // The status stays 0: an unsteady room makes the answer doubtful but does not withhold it.
  EXPECT_NE(moving.err.find("is not steady: its windows' voice levels spread over 1"), std::string::npos) << moving.err;
  // The same name is used twice on purpose. First there is no such file, which is status 1; then
  // it is written with 8000 frames at 16 kHz, half a second, which cannot fill one window of 0.8 s
  // and ends with status 1 as well.
  const run_output blip = run_tool(dir.path(), {"--calibrate", "-70", (dir.path() / "blip.wav").string()});
  EXPECT_EQ(blip.status, 1);
  write_wav(dir.path() / "blip.wav", 16000, 1, 8000, 100);
  const run_output half = run_tool(dir.path(), {"--calibrate", "-70", (dir.path() / "blip.wav").string()});
  EXPECT_EQ(half.status, 1);
  EXPECT_NE(half.err.find("shorter than one 0.8 s window"), std::string::npos) << half.err;
}

// The figures of the comparison over made-up runs: shares of the whole time, the
// start level holding until the first evaluation.
TEST(TuneCompare, SharesOfTheTimeChangesAndMeanLevel) {
  // Makes an evaluation in which just the time and the level vary, the two values from which the
  // expected figures are worked out. The remaining fields are fillers.
  auto eval = [](double t, int32_t level) { return evaluation_row{t, -60, 70, 10, level, 0, true}; };
  struct summary_case {
    const char* name;
    std::vector<evaluation_row> evaluations;
    double seconds;
    volume_config config;
    double at_min, at_max, changes_per_minute, mean_level;
  };
  // A row per case.
  // clang-format off
  const summary_case cases[] = {
      {"floor, a rise, the cap", {eval(3, 17), eval(6, 26), eval(9, 26)}, 12,
       cfg(1, 5, 26, 15, 15), 0.25, 0.5, 10, (15 * 3 + 17 * 3 + 26 * 6) / 12.0},
      {"a start level above the floor", {eval(3, 18), eval(6, 16), eval(9, 15)}, 12,
       cfg(1, 5, 26, 15, 20), 0.25, 0, 15, (20 * 3 + 18 * 3 + 16 * 3 + 15 * 3) / 12.0},
      {"no evaluation: the start level throughout", {}, 2, cfg(1, 5, 26, 15, 15), 1, 0, 0, 15},
  };
  // clang-format on
  for (const summary_case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first row level 15 holds for 3 s, 17 for 3 s and 26 for the last 6 s of 12: shares of
    // 0.25 and 0.5 and a mean of 21. Two changes in a fifth of a minute make 10 a minute. The step
    // away from the start level counts as a change, which is why the second row, starting at 20,
    // has three changes and 15 a minute.
    const tune_summary s = report_summary(c.evaluations, c.seconds, c.config);
    EXPECT_DOUBLE_EQ(s.share_at_min, c.at_min);
    EXPECT_DOUBLE_EQ(s.share_at_max, c.at_max);
    EXPECT_DOUBLE_EQ(s.changes_per_minute, c.changes_per_minute);
    EXPECT_DOUBLE_EQ(s.mean_level, c.mean_level);
  }
}

// The comparison line of every candidate is what a run of its own with the same
// settings reports: one decode gives what several would.
TEST(TuneCompare, EachCandidateAsItsOwnRun) {
  temp_dir dir;
  const fs::path room = dir.path() / "room.wav";
  ASSERT_EQ(render(dir.path(), "profile:15s@-70,30s@-47,12s@-60,15s@-52", 72, room), 0);
  const std::vector<std::string> candidates = {"max_volume_out=22", "enc_value=2,min_volume_out=12", "enc_value=8"};
  std::vector<std::string> args = {room.string(), "--summary", "--set", "enc_enable=preprocessing"};
  for (const std::string& c : candidates) args.insert(args.end(), {"--compare", c});
  const run_output all = run_tool(dir.path(), args);
  ASSERT_EQ(all.status, 0) << all.err;
  // Each line of the table without its first two columns: the figures and the settings.
  auto row = [](const std::string& report, std::size_t candidate) {
    // Finds one row of the comparison table in a report and returns its words. Two lines are
    // skipped for the title and the column heading. Candidate 0 is the run itself, and the
    // candidates given with --compare follow from 1.
    std::istringstream lines(report.substr(report.find("compared over the same recording:")));
    std::string line;
    for (std::size_t i = 0; i < candidate + 2; ++i) std::getline(lines, line);
    std::getline(lines, line);
    std::istringstream words(line);
    std::vector<std::string> figures;
    for (std::string w; words >> w;) figures.push_back(w);
    // Keeps the second to the eighth word. The first marks the row and would differ between the
    // two reports being compared. A row that is too short is returned whole, so the comparison
    // fails with its content on show.
    return figures.size() > 8 ? std::vector<std::string>(figures.begin() + 1, figures.begin() + 8) : figures;
  };
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    SCOPED_TRACE(candidates[i]);
    // The run on its own needs some --compare so that the table is printed at all. The values of
    // that candidate do not matter, because row 0, the run itself, is what is read.
    std::vector<std::string> alone_args = {room.string(), "--summary",  "--set", "enc_enable=preprocessing",
                                           "--compare",   "enc_value=0"};
    std::istringstream settings(candidates[i]);
    // A candidate such as enc_value=2,min_volume_out=12 is split at its commas into separate --set
    // options, which have to lead to the same configuration.
    for (std::string s; std::getline(settings, s, ',');) alone_args.insert(alone_args.end(), {"--set", s});
    const run_output alone = run_tool(dir.path(), alone_args);
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(row(all.out, i + 1), row(alone.out, 0)) << all.out << alone.out;
    distinct.insert(testing::PrintToString(row(all.out, i + 1)));
  }
  // If the candidates all gave the same row, the equality above would hold even when the tool
  // mixed them up.
  EXPECT_EQ(distinct.size(), candidates.size()) << "the candidates should differ: " << all.out;
}

// What the report assumes about the preprocessing follows the library the loader
// took: the stand-in, or another one put first on the library path.
TEST(TuneAssumptions, ThePreprocessingTheLoaderTook) {
  temp_dir dir;
  const fs::path room = dir.path() / "room.wav";
  write_wav(room, 16000, 4, 16000 * 4, 100);
  struct library_case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string says;
  };
  const library_case cases[] = {
      {"the stand-in", {}, "assumes: the stand-in preprocessing ("},
      {"another library first on the path",
       {{"LD_LIBRARY_PATH", OTHER_PREPROCESSING_DIR}},
       std::string("assumes: the preprocessing library (") + OTHER_PREPROCESSING_DIR +
           "/libaec_bf_process.so) is the device's own: it is not the stand-in\n"},
  };
  for (const library_case& c : cases) {
    SCOPED_TRACE(c.name);
    // With an empty environment the loader finds the library it was built to find. LD_LIBRARY_PATH
    // puts the other folder ahead of it, so the same binary runs with a library that passes one
    // microphone through.
    child_process tool({VOLUME_TUNE_BIN, "--summary", room.string()}, c.env, dir.path() / "out");
    ASSERT_EQ(tool.wait_exit(60s), 0) << tool.err();
    EXPECT_NE(tool.out().find(c.says), std::string::npos) << tool.out();
    EXPECT_EQ(tool.out().find("speech and music in the recording count as noise") != std::string::npos, c.env.empty())
        << tool.out();
  }
}

TEST(TunePlot, CandidatesOverTheVolume) {
  temp_dir dir;
  tune_result hour = made_up_hour();
  // Whether an offset was given is kept apart from its value, since an offset of 0 can be given
  // too. Both are set here so that the title mentions it.
  hour.offset_given = true;
  hour.offset_db = -19.8;
  const volume_config config = cfg(1, 5, 22, 15, 15);
  tune_candidate lower{"min_volume_out=12,max_volume_out=18,enc_value=7", cfg(1, 7, 18, 12, 12)};
  // The candidate's course is the hour's own with the levels cut at 18, its maximum. That keeps
  // the times identical and makes the curves differ where the room is loud.
  std::vector<evaluation_row> capped = hour.evaluations;
  for (evaluation_row& e : capped) e.level = std::min(e.level, 18);
  const fs::path out = dir.path() / "plot.svg";
  std::string error;
  ASSERT_TRUE(plot_draw(hour, config, out.string(), error, {{lower, capped}})) << error;
  const std::string svg = test_support::read_file(out);
  // The candidate's settings whole, over two lines of the key; the offset in
  // the title; the figures of both beside the plot.
  for (const char* text : {">1: min_volume_out=12,<", ">   max_volume_out=18,<", ">   enc_value=7<", "volume level",
                           "canteen evening.wav (1:00:00), offset -19.8 dB (--offset)", "at_min", "chg/min"}) {
    EXPECT_NE(svg.find(text), std::string::npos) << text;
  }
  // The run's own volume is drawn last, over the candidate's.
  const auto green = svg.rfind("rgb( 44, 160,  44)");
  const auto purple = svg.rfind("rgb(148, 103, 189)");
  ASSERT_NE(purple, std::string::npos);
  EXPECT_GT(green, purple);
}

// The tool and the daemon capturing the same room in real time set the mixer to
// the same values in the same order; only how often the capped value repeats
// depends on where the evaluations fall against the windows.
TEST(TuneAgainstTheDaemon, SameRoomSameMixerValues) {
  test_support::temp_dir dir;
  const fs::path root = dir.path();
  // The stretches last 39 s in all, the length rendered to the file. The daemon gets the same
  // source through the simulated microphone, so both sides hear the same room.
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
  // Keeps the values sent to the mixer and drops one that repeats its predecessor: 20, 26, 26, 20
  // becomes 20, 26, 20. The daemon's calls are reduced by the same rule below, as the number of
  // repeats depends on timing.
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
  child_process daemon(
      {VOLUME_DAEMON_BIN},
      {{"DEVICE_ROOT", root.string()}, {"ALSA_CONFIG_PATH", test_support::install_mic_sim(root / "alsa", mic)}},
      root / "out");
  std::vector<int32_t> sent;
  wait_until(
      [&] {
        // The list is rebuilt from the whole log at each poll, so appending to the result of the
        // previous poll would double it. The value is the last word of an amixer call.
        sent.clear();
        for (const std::string& call : volume_test::amixer_calls(root)) {
          const int32_t v = std::stoi(call.substr(call.rfind(' ') + 1));
          if (sent.empty() || sent.back() != v) sent.push_back(v);
        }
        return sent.size() >= expected.size();
      },
      60s);
  // The result of the wait is not looked at: after a timeout this comparison fails and shows both
  // sequences, which tells more than a bare timeout would.
  EXPECT_EQ(sent, expected) << daemon.out();
}

// The volume law is written once: the daemon's gain table ends where the law
// says, its loader's defaults are the law's, and the demo reads the same header.
TEST(TuneLaw, OneDefinitionForTheDaemonTheToolAndTheDemo) {
  // Each edge is probed on both sides by 0.01 dB. At the top the gain falls from 90 to 89, and at
  // the floor from 60 to 58, so an edge moved in one place and not the other is caught.
  EXPECT_EQ(noise_to_gain(volume_law_top_dbfs), 90);
  EXPECT_EQ(noise_to_gain(volume_law_top_dbfs - 0.01), 89);
  EXPECT_EQ(noise_to_gain(volume_law_floor_dbfs), 60);
  EXPECT_EQ(noise_to_gain(volume_law_floor_dbfs - 0.01), 58);
  static_assert(history_floor_dbfs == volume_law_floor_dbfs);
  static_assert(highest_volume_level == volume_law_highest_level);
  // An empty dictionary makes each lookup fall back to its default, so the loaded values are the
  // loader's defaults. Checking them against the law keeps the two from drifting apart.
  dictionary_ptr empty(dictionary_new(0));
  volume_config loaded;
  config_read_volume_keys(empty.get(), loaded);
  EXPECT_EQ(loaded.enc_value, volume_law_default_enc_value);
  EXPECT_EQ(loaded.vol_max, volume_law_default_max_volume_out);
  EXPECT_EQ(loaded.vol_min, volume_law_default_min_volume_out);

  temp_dir dir;
  // Python prints the demo's copy of the law as name=value pairs sorted by name. With -c, the
  // source folder arrives as sys.argv[1].
  child_process demo({"python3", "-c",
                      "import sys; sys.path.insert(0, sys.argv[1] + '/sim'); import simdevice; "
                      "print(' '.join(f'{k}={v}' for k, v in sorted(simdevice.VOLUME_LAW.items())))",
                      SOURCE_DIR},
                     {}, dir.path());
  ASSERT_EQ(demo.wait_exit(30s), 0) << demo.err();
  std::ostringstream law;
  // The names stand in alphabetical order because the Python side sorts them. The comparison is by
  // text, so both languages must print a number alike; a double with no fractional part would not,
  // as C++ streams print -44 where Python prints -44.0.
  law << "default_enc_value=" << volume_law_default_enc_value
      << " default_max_volume_out=" << volume_law_default_max_volume_out
      << " default_min_volume_out=" << volume_law_default_min_volume_out << " floor_dbfs=" << volume_law_floor_dbfs
      << " highest_level=" << volume_law_highest_level << " lowest_level=" << volume_law_lowest_level
      << " top_dbfs=" << volume_law_top_dbfs << "\n";
  EXPECT_EQ(demo.out(), law.str());
}

// Writes a stereo 16-bit file (WAV, or FLAC by its name) from the first channel
// of `from`, scaled on each side (0 for digital silence).
void write_stereo(const fs::path& from, const fs::path& to, double left, double right) {
  SF_INFO in_info{};
  SNDFILE* in = sf_open(from.c_str(), SFM_READ, &in_info);
  ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
  std::vector<short> frames(static_cast<std::size_t>(in_info.frames * in_info.channels));
  sf_readf_short(in, frames.data(), in_info.frames);
  sf_close(in);
  std::vector<short> stereo;
  for (sf_count_t i = 0; i < in_info.frames; ++i) {
    // One channel feeds both sides, so they differ in nothing but their factor. The factors should
    // stay within -1 to 1, since the cast to 16 bits does not clip. A factor of 0 gives samples
    // that are exactly zero.
    const double s = frames[static_cast<std::size_t>(i * in_info.channels)];
    stereo.push_back(static_cast<short>(std::lround(s * left)));
    stereo.push_back(static_cast<short>(std::lround(s * right)));
  }
  SF_INFO out_info{};
  out_info.samplerate = in_info.samplerate;
  out_info.channels = 2;
  // The container follows the name of the target and the sample format is 16 bits in both cases,
  // so the FLAC carries the same samples as a WAV would.
  out_info.format = (to.extension() == ".flac" ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(to.c_str(), SFM_WRITE, &out_info);
  ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
  sf_writef_short(out, stereo.data(), in_info.frames);
  sf_close(out);
}

// What the tool warns of, on standard error, with the status it would have had
// anyway; and what it refuses.
TEST(TuneWarnings, WhatTheInstallerShouldKnow) {
  temp_dir dir;
  const fs::path d = dir.path();
  ASSERT_EQ(render(d, "noise:-60", 12, d / "steady.wav"), 0);
  ASSERT_EQ(render(d, "noise:-60", 6, d / "short.wav"), 0);
  ASSERT_EQ(render(d, "noise:-70", 12, d / "zero.wav"), 0);
  ASSERT_EQ(render(d, "noise:-25", 40, d / "loud.wav"), 0);
  write_stereo(d / "steady.wav", d / "second-only.flac", 0, 1);
  write_stereo(d / "steady.wav", d / "first-only.wav", 1, 0);
  write_stereo(d / "steady.wav", d / "silent.wav", 0, 0);
  write_stereo(d / "steady.wav", d / "both.wav", 1, 0.5);
  const run_output mono = run_tool(d, {"--calibrate", "-70", (d / "steady.wav").string()});
  ASSERT_EQ(mono.status, 0) << mono.err;
  // From "offset: " to the end, the output of the mono calibration is the yardstick. The stereo
  // rows must contain that whole stretch, so the channel chosen has to give the same offset and
  // the same advice as the mono file.
  const std::string mono_offset = mono.out.substr(mono.out.find("offset: "));
  struct warning_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err;      // each found on standard error
    std::vector<std::string> out;      // each found on standard output
    std::vector<std::string> not_out;  // none found on standard output
  };
  // Most rows keep status 0, because a warning does not withhold the answer; digital silence is
  // the exception, as there is nothing to measure. The loud room comes twice: without an offset
  // the advice is to calibrate, and with --offset 0 the given offset is questioned instead. An
  // offset that rounds to zero must be printed as 0.0 and not with a minus sign.
  const warning_case cases[] = {
      {"the second channel holds the sound: calibrated on it",
       {"--calibrate", "-70", (d / "second-only.flac").string()},
       0,
       {"is one-sided: its first channel meters below -96 dBFS", "the second, which holds the sound, feeds"},
       {mono_offset},
       {}},
      {"the first channel holds the sound",
       {"--calibrate", "-70", (d / "first-only.wav").string()},
       0,
       {"is one-sided: its second channel meters below -96 dBFS", "the first, which holds the sound"},
       {mono_offset},
       {}},
      {"sound on both channels: the first, without a word",
       {"--calibrate", "-70", (d / "both.wav").string()},
       0,
       {},
       {mono_offset},
       {}},
      {"digital silence is nothing to calibrate on",
       {"--calibrate", "-70", (d / "silent.wav").string()},
       1,
       {"digital silence on both channels", "is digital silence where the board's voice channel is read"},
       {},
       {}},
      {"a short calibration", {"--calibrate", "-70", (d / "short.wav").string()}, 0, {"under 10 s"}, {"offset: "}, {}},
      {"an offset of about nothing is printed as it will be read",
       {"--calibrate", "-69.53", (d / "zero.wav").string()},
       0,
       {},
       {"use: volume_tune --offset 0.0 "},
       {"--offset -0.0"}},
      {"-0.0 given is an offset given",
       {"--summary", "--offset", "-0.0", (d / "steady.wav").string()},
       0,
       {},
       {"assumes: the recording's level +0.0 dB (--offset) is the level"},
       {"no --offset"}},
      {"far louder than the board hears, without --offset",
       {"--summary", (d / "loud.wav").string()},
       0,
       {"keeps the volume at max_volume_out 9", "volume_tune --calibrate INTERCOM_DBFS"},
       {},
       {}},
      {"the same with an offset: the installer calibrated, and the offset is questioned instead",
       {"--summary", "--offset", "0", (d / "loud.wav").string()},
       0,
       {"(with --offset 0.0) is loud throughout", "Check the offset"},
       {},
       {}},
      {"without --config: the defaults said as defaults",
       {"--summary", "--set", "max_volume_out=20", (d / "steady.wav").string()},
       0,
       {},
       {"note: no --config, so the daemon's defaults: enc_enable disabled, enc_value 5, min_volume_out 15\n",
        "note: with enc_enable disabled the device never changes the volume; what follows is what it would do "
        "with enc_enable preprocessing or realtime\n"},
       {"shown as if it did"}},
  };
  for (const warning_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_output r = run_tool(d, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& text : c.err) EXPECT_NE(r.err.find(text), std::string::npos) << text << " in " << r.err;
    // Each warning said once, as one line.
    if (c.err.size() <= 1) {
      // For rows that expect at most one message, the number of lines is bounded: one for an
      // expected text, one more when the run fails. A row that expects nothing and succeeds
      // therefore allows no line at all.
      EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), c.err.size() + (c.status != 0 ? 1 : 0)) << r.err;
    }
    for (const std::string& text : c.out) EXPECT_NE(r.out.find(text), std::string::npos) << text << " in " << r.out;
    for (const std::string& text : c.not_out) EXPECT_EQ(r.out.find(text), std::string::npos) << text << " in " << r.out;
  }
}

// --report: one HTML file with everything an installer hands on.
TEST(TuneReport, OneFileToHandOn) {
  temp_dir dir;
  const fs::path d = dir.path();
  ASSERT_EQ(render(d, "profile:15s@-70,30s@-47,12s@-60,15s@-52", 72, d / "evening room.wav"), 0);
  const fs::path report = d / "report.html";
  const run_output r = run_tool(d, {(d / "evening room.wav").string(), "--summary", "--offset", "-3", "--compare",
                                    "max_volume_out=22", "--report", report.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("report: " + report.string() + "\n"), std::string::npos) << r.out;
  const std::string html = test_support::read_file(report);
  // The report has to identify its own making: the recording and its format, the offset, where the
  // settings came from and the program's version, next to the figures and an inline SVG.
  for (const std::string& text : std::vector<std::string>{
           "<!DOCTYPE html>", "evening room.wav", "WAV (Microsoft), Signed 16 bit PCM, 16000 Hz, 4 channels",
           "-3.0 dB (--offset)", "the daemon's defaults (no --config)", std::string("volume_tune ") + program_version(),
           "<svg", "1: max_volume_out=22",
           "compared over the same recording:", "assumes: ", "enc_value 5, max_volume_out 26, min_volume_out 15"}) {
    EXPECT_NE(html.find(text), std::string::npos) << text;
  }
  // Nothing it needs lies outside it: the plot's only links are to its own parts.
  EXPECT_EQ(html.find("src="), std::string::npos);
  // Walks through each link in the page. The five characters of href= are skipped, and the next
  // two must be a quote and a hash, which is a reference within the same document, as SVG uses for
  // its repeated markers.
  for (auto at = html.find("href="); at != std::string::npos; at = html.find("href=", at + 1)) {
    EXPECT_EQ(html.substr(at + 5, 2), "'#") << html.substr(at, 60);
  }
  // A folder that cannot take it is refused before the analysis.
  const run_output refused =
      run_tool(d, {(d / "evening room.wav").string(), "--report", (d / "no" / "r.html").string()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--report"), std::string::npos) << refused.err;
}

// The volume section of a volctrl.conf with the chosen values: only those change.
TEST(TuneRecommend, ConfigTextKeepsEveryOtherLine) {
  // Three of these values are written: enc_value 7, maximum 24 and minimum 12. The mode is not:
  // the first row keeps enc_enable = realtime although the chosen configuration has 1, the number
  // for preprocessing.
  const volume_config chosen = cfg(1, 7, 24, 12, 12);
  struct text_case {
    const char* name;
    std::string before;
    std::string after;
  };
  // Keys and section names match without regard to case, and a key of the same name in another
  // section is left alone. New keys go before the blank line that ends the section and take over
  // the file's line ends. A last line without a newline gets one when a section follows it, and
  // stays without when its value is merely replaced.
  const text_case cases[] = {
      {"values replaced in place, spelling and comments kept",
       "; site A\n[volume]\nenc_enable = realtime\nEnc_Value = 5 ; quiet site\nmax_volume_out=\"26\"\n"
       "min_volume_out = 15\n\n[other]\nenc_value = 3\n",
       "; site A\n[volume]\nenc_enable = realtime\nEnc_Value = 7 ; quiet site\nmax_volume_out=24\n"
       "min_volume_out = 12\n\n[other]\nenc_value = 3\n"},
      {"missing keys added at the end of the section", "[volume]\nenc_enable = preprocessing\n\n[Other]\nx = 1\n",
       "[volume]\nenc_enable = preprocessing\nenc_value = 7\nmax_volume_out = 24\nmin_volume_out = 12\n\n[Other]\nx = 1\n"},
      {"no section: one added", "# nothing yet",
       "# nothing yet\n[volume]\nenc_value = 7\nmax_volume_out = 24\nmin_volume_out = 12\n"},
      {"line ends and the byte-order mark kept", "\xEF\xBB\xBF[VOLUME]\r\nenc_value = 5\r\n",
       "\xEF\xBB\xBF[VOLUME]\r\nenc_value = 7\r\nmax_volume_out = 24\r\nmin_volume_out = 12\r\n"},
      {"every copy of a key",
       "[volume]\nenc_value = 1\n[volume]\nenc_value = 2\nmax_volume_out = 26\nmin_volume_out = 15",
       "[volume]\nenc_value = 7\n[volume]\nenc_value = 7\nmax_volume_out = 24\nmin_volume_out = 12"},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recommend_config_text(c.before, chosen), c.after);
  }
}

// The figures of several recordings are each one's, averaged by weight.
TEST(TuneRecommend, FiguresWeightedAsGiven) {
  const tune_result hour = made_up_hour();
  tune_result quiet = hour;
  // Changing the noise gain is enough to change the figures, because the levels are worked out
  // afresh from the gains and those stored in the run are not used. The first expectation below
  // confirms it; otherwise the weighted averages would be trivially equal.
  for (evaluation_row& e : quiet.evaluations) e.noise_gain = 58;
  const volume_config config = cfg(1, 5, 22, 15, 15);
  const recommend_figures a = recommend_figures_of({{&hour, 1}}, volume_table_gpio143, config);
  const recommend_figures b = recommend_figures_of({{&quiet, 1}}, volume_table_gpio143, config);
  const recommend_figures both = recommend_figures_of({{&hour, 3}, {&quiet, 1}}, volume_table_gpio143, config);
  EXPECT_NE(a.mean_level, b.mean_level);
  // Weights of 3 and 1 are relative, so the average divides by their sum, 4. The same holds for
  // the share at the maximum and for the changes a minute.
  EXPECT_DOUBLE_EQ(both.mean_level, (3 * a.mean_level + b.mean_level) / 4);
  EXPECT_DOUBLE_EQ(both.share_at_max, (3 * a.share_at_max + b.share_at_max) / 4);
  EXPECT_DOUBLE_EQ(both.changes_per_minute, (3 * a.changes_per_minute + b.changes_per_minute) / 4);
}

// The whole loop: goals on the command line, the proposals' figures those of a
// run of their own, and the written volctrl.conf as the daemon's own check reads it.
TEST(TuneRecommend, ProposalsMeetTheGoalsAndTheConfigPassesTheDaemonsCheck) {
  temp_dir dir;
  const fs::path d = dir.path();
  ASSERT_EQ(render(d, "profile:20s@-70,20s@-55,20s@-62,20s@-50,20s@-66", 100, d / "room.wav"), 0);
  ASSERT_EQ(render(d, "profile:50s@-72,50s@-64", 100, d / "quiet.wav"), 0);
  const std::string site =
      "; the site's settings\n[volume]\nenc_enable = preprocessing\nenc_value = 5 ; as shipped\n"
      "max_volume_out = 26\nmin_volume_out = 15\nwl_microphone_mode = interrupt\n";
  test_support::write_file(d / "volctrl.conf", site);
  test_support::write_file(d / "speaker.conf", "[system]\nmodel = SPK\n");
  // The weights belong to the recordings by position: the room counts 2 and the quiet one 1. The
  // goals allow two changes a minute, 60 percent of the time at a limit, and levels from 10 to 28.
  const run_output r =
      run_tool(d, {"--recommend", (d / "room.wav").string(), (d / "quiet.wav").string(), "--weights", "2,1",
                   "--goal-changes", "2", "--goal-at-limit", "60", "--goal-band", "10-28", "--config",
                   (d / "volctrl.conf").string(), "--write-config", (d / "new.conf").string(), "--summary"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto table = r.out.find(" proposal enc_value");
  ASSERT_NE(table, std::string::npos) << r.out;
  std::istringstream lines(r.out.substr(table));
  std::string line;
  // The first read consumes the rest of the heading, the second gets the first proposal. Its words
  // are then taken in column order: number, enc_value, minimum, maximum, four figures and the
  // verdict on the goals.
  std::getline(lines, line);
  std::getline(lines, line);
  std::istringstream words(line);
  int index = 0, enc = 0, low = 0, high = 0;
  double at_min = 0, at_max = 0, changes = 0, mean = 0;
  std::string goals;
  words >> index >> enc >> low >> high >> at_min >> at_max >> changes >> mean >> goals;
  EXPECT_EQ(goals, "met") << r.out;
  EXPECT_LE(changes, 2);
  EXPECT_LE(at_min, 60);
  EXPECT_LE(at_max, 60);
  EXPECT_GE(low, 10);
  EXPECT_LE(high, 28);

  // The written file: the three values, every other line as it was, and the
  // daemon's check finds nothing suspect in it.
  const std::string written = test_support::read_file(d / "new.conf");
  std::string expected = site;
  // The expected file is the original with three values exchanged. The lengths 13 and 19 are those
  // of "enc_value = 5" and of the two longer entries, so the comment behind enc_value and the key
  // the tool does not use must survive unchanged.
  expected.replace(expected.find("enc_value = 5"), 13, "enc_value = " + std::to_string(enc));
  expected.replace(expected.find("max_volume_out = 26"), 19, "max_volume_out = " + std::to_string(high));
  expected.replace(expected.find("min_volume_out = 15"), 19, "min_volume_out = " + std::to_string(low));
  EXPECT_EQ(written, expected);
  child_process check({VOLUME_DAEMON_BIN, "--check", (d / "new.conf").string(), (d / "speaker.conf").string()}, {},
                      d / "check");
  EXPECT_EQ(check.wait_exit(30s), 0) << check.err();
  for (const std::string& text :
       {"volume:enc_value = " + std::to_string(enc), "volume:max_volume_out = " + std::to_string(high),
        "volume:min_volume_out = " + std::to_string(low)}) {
    EXPECT_NE(check.out().find(text), std::string::npos) << text << " in " << check.out();
  }

  // A proposal's figures are those of the comparison with its setting: the
  // search regulates as the run does.
  const run_output one = run_tool(d, {"--recommend", (d / "room.wav").string(), "--summary"});
  ASSERT_EQ(one.status, 0) << one.err;
  std::istringstream one_lines(one.out.substr(one.out.find(" proposal enc_value")));
  std::getline(one_lines, line);
  std::getline(one_lines, line);
  std::istringstream proposal(line);
  std::vector<std::string> figures;
  for (std::string w; proposal >> w;) figures.push_back(w);
  ASSERT_EQ(figures.size(), 9u) << line;
  const run_output compared =
      run_tool(d, {(d / "room.wav").string(), "--summary", "--compare",
                   "enc_value=" + figures[1] + ",min_volume_out=" + figures[2] + ",max_volume_out=" + figures[3]});
  ASSERT_EQ(compared.status, 0) << compared.err;
  std::istringstream compared_lines(compared.out.substr(compared.out.find("compared over the same recording:")));
  // The fourth line is the candidate: title, column heading and the run itself come before it.
  for (int i = 0; i < 4; ++i) std::getline(compared_lines, line);
  std::istringstream candidate(line);
  std::vector<std::string> candidate_figures;
  for (std::string w; candidate >> w;) candidate_figures.push_back(w);
  ASSERT_GE(candidate_figures.size(), 8u) << line;
  // Seven words are compared as printed: the three settings and the four figures. The leading
  // number is left out, and so is the verdict on the goals, which the comparison table does not
  // have.
  EXPECT_EQ(std::vector<std::string>(figures.begin() + 1, figures.begin() + 8),
            std::vector<std::string>(candidate_figures.begin() + 1, candidate_figures.begin() + 8))
      << one.out << compared.out;
}

}  // namespace
