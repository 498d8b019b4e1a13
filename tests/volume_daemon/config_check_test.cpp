// volume_daemon --check against a device root, and the suspect lines at start-up.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "volume_test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::wait_until;
using volume_test::count_of;

// What one finished --check run leaves behind. The tests below expect status 0 for a clean
// configuration, 1 when something is suspect and 2 when a file cannot be read or parsed, with the
// findings on err and the report and verdict on out.
struct check_output {
  int status;
  std::string out;
  std::string err;
};

// Runs the real daemon binary with --check against the files a test has planted under its device
// root. A test writes its files first, calls check(), then compares status, out and err; in a loop
// it may call check() again after rewriting the files.
class VolumeCheck : public test_support::device_root_fixture {
 protected:
  std::string volctrl() const { return at(device_paths::volctrl_conf).string(); }
  std::string speaker() const { return at(device_paths::speaker_conf).string(); }
  // No Redis, no sound card: the check needs neither.
  check_output check() {
    // The counter gives each run its own output path ("check1", "check2" and so on), so a case in
    // a loop never reads what an earlier case printed.
    child_process daemon({VOLUME_DAEMON_BIN, "--check"}, {}, root() / ("check" + std::to_string(++runs_)));
    // The wait comes before out() and err() are read: only after the exit is the output complete,
    // and a missing message can be told from one not yet written.
    const int status = daemon.wait_exit(10s);
    return {status, daemon.out(), daemon.err()};
  }
  // googletest builds a new fixture object for each test, so the count starts again at 0 in each,
  // under that test's own root.
  int runs_ = 0;
};

// Both keys hold accepted values, so speaker.conf adds no suspect line of its own. A case that
// uses this text and still ends with status 1 owes it to volctrl.conf.
constexpr const char* clean_speaker = "[system]\nmodel = SPK-T5\n[sip_advance]\nechocancel = yes\n";

// The values are written in forms that are unusual but valid: Enc_Value must be found as
// enc_value, since key names ignore case, and 0x1A must come out as 26 (1 * 16 + 10) with the
// written text beside it. history_minutes is left out on purpose, to show how a default is
// reported.
TEST_F(VolumeCheck, CleanDeviceIsOkAndShowsEveryKey) {
  volume_test::write_volctrl(root(),
                             "enc_enable = realtime\nEnc_Value = 3\nmax_volume_out = 0x1A\nmin_volume_out = 12\n"
                             "wl_microphone_mode = interrupt\n");
  volume_test::write_speaker(root(), clean_speaker);
  // A GPIO line counts when it reads 0. One of the two does here, so the report can name gpio139
  // instead of falling back to the default table.
  volume_test::write_gpio(root(), "1\n", "0\n");
  const check_output r = check();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string v = volctrl() + ": volume:";
  for (const std::string& line :
       {v + "enc_enable = 2 (realtime) (written \"realtime\")\n", v + "enc_value = 3 (written \"3\")\n",
        v + "max_volume_out = 26 (written \"0x1A\")\n", v + "min_volume_out = 12 (written \"12\")\n",
        v + "history_minutes = 60 minutes of history (not set: the default)\n",
        speaker() + ": sip_advance:echocancel = on (a SIP call stops realtime regulation too) (written \"yes\")\n",
        speaker() + ": system:model = a T5 (the wireless microphone is switched), read once at start-up "
                    "(written \"SPK-T5\")\n",
        std::string("volume table = gpio139\n"), std::string("configuration ok: nothing suspect\n")}) {
    // Each line is searched for by itself, so the order of the report is left open; the trailing
    // newline in the text still pins where the line ends.
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
  // Nothing but the report: no configuration line, no capture device.
  EXPECT_EQ(count_of(r.out, "enc_enable: "), 0u);
  EXPECT_EQ(count_of(r.out, "alsa: "), 0u);
}

// One mistake for each case, with the rest of the configuration clean, so the status of 1 and the
// line on standard error can both be put down to that mistake.
TEST_F(VolumeCheck, PlantedMistakesAreEachNamed) {
  // The line is matched as a substring. Most cases therefore leave out the path or the end of the
  // message, and only those that matter for the wording spell out the "accepted:" part.
  struct mistake {
    const char* volctrl;  // the whole file
    const char* speaker;
    std::string line;  // found on standard error; {v} is volctrl.conf's path, {s} speaker.conf's
  };
  const mistake cases[] = {
      {"[volume]\nenc_enable = 1\n", clean_speaker,
       "{v}: volume:enc_enable = \"1\" is taken as 0 (disabled); accepted: preprocessing, realtime or disabled"},
      {"[volume]\nenc_enable = on\n", clean_speaker, "volume:enc_enable = \"on\" is taken as 0 (disabled)"},
      {"[volume]\nenc_enable = Preprocessing\n", clean_speaker,
       "volume:enc_enable = \"Preprocessing\" is taken as 0 (disabled)"},
      {"[volume]\nmax_volume_out = abc\n", clean_speaker,
       "{v}: volume:max_volume_out = \"abc\" is taken as 0 (not a number); accepted: a whole number from 0 to 30"},
      {"[volume]\nmax_volume_out = 1e3\n", clean_speaker,
       "volume:max_volume_out = \"1e3\" is taken as 1 (the text after \"1\" is ignored); accepted: a whole number "
       "from 0 to 30"},
      {"[volume]\nmax_volume_out = 99\n", clean_speaker,
       "volume:max_volume_out = \"99\" is taken as 99 (outside the levels 0 to 30; the volume rule holds it at 30)"},
      {"[volume]\nmin_volume_out = -5\n", clean_speaker,
       "volume:min_volume_out = \"-5\" is taken as -5 (outside the levels 0 to 30; the volume rule holds it at 0)"},
      {"[volume]\nmax_volume_out = 10\nmin_volume_out = 20\n", clean_speaker,
       "volume:min_volume_out = \"20\" is taken as 20 (above max_volume_out 10)"},
      {"[volume]\nenc_value = -2\n", clean_speaker, "volume:enc_value = \"-2\" is taken as -2 (a negative enc_value"},
      {"[volume]\nmin_volume_out = 010\n", clean_speaker,
       "volume:min_volume_out = \"010\" is taken as 8 (a leading 0 makes it octal)"},
      {"[volume]\nmax_volume_out =\n", clean_speaker,
       "volume:max_volume_out = \"\" is taken as 0 (an empty value reads as 0, not as the default 26"},
      {"[volume]\nmax_volume_out = 4294967322\n", clean_speaker,
       "volume:max_volume_out = \"4294967322\" is taken as 26 (too large"},
      {"[volume]\nenc_valeu = 3\n", clean_speaker,
       "volume:enc_valeu = \"3\" is taken as nothing: the daemon reads no such key (did you mean enc_value?)"},
      {"[volume]\nhistory_minutes = 5000\n", clean_speaker,
       "{v}: volume:history_minutes = \"5000\" is taken as 1440 minutes of history (outside 0 to 1440 minutes; the "
       "daemon holds it at 1440); accepted: 0 (none) to 1440 minutes"},
      {"[volume]\nhistory_minutes = 1h\n", clean_speaker,
       "volume:history_minutes = \"1h\" is taken as 1 minute of history (the text after \"1\" is ignored)"},
      {"[volume]\nwl_microphone_mode = Interrupt\n", clean_speaker,
       "volume:wl_microphone_mode = \"Interrupt\" is taken as no switching of the wireless microphone"},
      {"enc_enable = preprocessing\n[volume]\n", clean_speaker,
       "{v}: enc_enable = \"preprocessing\" is taken as nothing: it stands before any section header"},
      {"[volum]\nenc_enable = preprocessing\n", clean_speaker,
       "{v}: section [volum] is not read (did you mean [volume]?)"},
      {"", clean_speaker, "{v}: no [volume] section: every key takes its default"},
      {"[volume]\n", "[sip_advance]\nechocancel = Yes\n",
       "{s}: sip_advance:echocancel = \"Yes\" is taken as off; accepted: yes (exactly, in lower case)"},
      {"[volume]\n", "[sip_advance]\nechocancel = 1\n", "sip_advance:echocancel = \"1\" is taken as off"},
      {"[volume]\n", "[system]\nmodel = SPK-t5\n", "system:model = \"SPK-t5\" is taken as not a T5 (the T5 at its end"},
      {"[volume]\n", "[system]\nmodel = SPEAKER-WITH-A-VERY-LONG-MODEL-NAME-T5\n",
       "is taken as not a T5 (only its first 31 characters are read)"},
      // iniparser keeps a section named like a key as that key without a value.
      {"[volume]\n[volume:min_volume_out]\n", clean_speaker,
       "{v}: section [volume:min_volume_out] is read as the key volume:min_volume_out without a value: the daemon "
       "takes min_volume_out as not set (its default 15); accepted: [volume] with min_volume_out = VALUE under it"},
      {"[volume]\n[volume:enc_enable]\n", clean_speaker,
       "section [volume:enc_enable] is read as the key volume:enc_enable without a value: the daemon takes "
       "enc_enable as not set (its default disabled)"},
      {"[volume]\n", "[system:model]\n",
       "{s}: section [system:model] is read as the key system:model without a value: the daemon takes model as not set"},
      {"\xEF\xBB\xBF[volume]\nenc_enable = realtime\n", clean_speaker,
       "{v}: starts with a UTF-8 byte-order mark: the daemon reads past it, other readers of the file may not; "
       "accepted: save it as UTF-8 without a byte-order mark"},
      {"[volume]\nmax_volume_out = 20\nenc_enable = realtime\nmax_volume_out = 30\n", clean_speaker,
       "{v}:4: volume:max_volume_out = \"30\" is taken as the value that wins: the key is given again here, and line 2 "
       "is not read; accepted: each key once"},
      {"[volume]\nmax_volume_out = 20\n[volume]\nmin_volume_out = 10\n", clean_speaker,
       "{v}:3: section [volume] appears again (first on line 1): its keys join the first one's"},
      {"[volume]\nenc_enable = realtime\x01\n", clean_speaker,
       "{v}:2: holds bytes that are not text (control characters)"},
  };
  for (const mistake& c : cases) {
    SCOPED_TRACE(c.volctrl + std::string(" / ") + c.speaker);
    // The text goes out as the whole file, header included, because several cases are about the
    // header itself (missing, misspelt, repeated) or about bytes that must stand before it.
    test_support::write_file(volctrl(), c.volctrl);
    volume_test::write_speaker(root(), c.speaker);
    const check_output r = check();
    EXPECT_EQ(r.status, 1) << r.err;
    std::string line = c.line;
    // The cases are const and the paths depend on the test's root, so the placeholder is filled in
    // a copy. One replacement for each placeholder is enough: no line of this table holds the same
    // one twice.
    if (auto v = line.find("{v}"); v != std::string::npos) line.replace(v, 3, volctrl());
    if (auto s = line.find("{s}"); s != std::string::npos) line.replace(s, 3, speaker());
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\nin\n" << r.err;
    // The verdict goes to standard output even when the findings go to standard error, so a reader
    // of either stream alone learns that something is wrong.
    EXPECT_NE(r.out.find("configuration suspect"), std::string::npos) << r.out;
  }
}

// Either file is enough for status 2: the last case has a readable volctrl.conf and lacks only
// speaker.conf. The messages also state what the daemon falls back to, which differs: zeros for
// volctrl.conf, but "off" and "not a T5" for speaker.conf.
TEST_F(VolumeCheck, UnreadableFilesEndWithStatus2) {
  struct unreadable {
    const char* name;
    // Puts a directory where volctrl.conf belongs. The text pointer must be null in such a case,
    // or the test would try to write a file over the directory.
    bool volctrl_folder;
    const char* volctrl;  // null: missing
    const char* speaker;  // null: missing
    std::string line;
  };
  // In the "not INI" case the second line has no "=", which iniparser reports as a syntax error;
  // the (2) in the expected text is that line's number.
  const unreadable cases[] = {
      {"volctrl.conf missing", false, nullptr, clean_speaker,
       "{v}: cannot be read (No such file or directory): the daemon keeps every value at 0 (enc_enable disabled, "
       "enc_value, max_volume_out and min_volume_out 0): no regulation, and the volume starts at level 0"},
      {"volctrl.conf a folder", true, nullptr, clean_speaker, "{v}: cannot be read (Is a directory): the daemon keeps"},
      {"volctrl.conf not INI", false, "[volume]\nenc_enable preprocessing\n", clean_speaker,
       "{v}: cannot be parsed (iniparser: syntax error in {v} (2)"},
      {"speaker.conf missing", false, "[volume]\n", nullptr,
       "{s}: cannot be read (No such file or directory): the daemon takes sip_advance:echocancel as off and "
       "system:model as not a T5"},
  };
  for (const unreadable& c : cases) {
    SCOPED_TRACE(c.name);
    // Both paths are cleared before each case: a "missing" case needs the file gone, and the
    // folder left by the second case would stand in the way of the file the third one writes.
    // remove_all copes with a file, a folder or nothing at all.
    std::filesystem::remove_all(volctrl());
    std::filesystem::remove_all(speaker());
    if (c.volctrl_folder) std::filesystem::create_directories(volctrl());
    if (c.volctrl) test_support::write_file(volctrl(), c.volctrl);
    if (c.speaker) test_support::write_file(speaker(), c.speaker);
    const check_output r = check();
    EXPECT_EQ(r.status, 2);
    std::string line = c.line;
    // This one loops because the syntax error line names the file twice, once from the check and
    // once inside iniparser's own message. The search starts from the beginning each time, so it
    // ends only because the path itself does not contain the placeholder.
    for (auto v = line.find("{v}"); v != std::string::npos; v = line.find("{v}")) line.replace(v, 3, volctrl());
    if (auto s = line.find("{s}"); s != std::string::npos) line.replace(s, 3, speaker());
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\nin\n" << r.err;
    EXPECT_NE(r.out.find("configuration unreadable"), std::string::npos) << r.out;
  }
}

// A NUL byte ends iniparser's line: mostly it then refuses the file as "input
// line too long", which the check names as the NUL byte it is.
TEST_F(VolumeCheck, ANulByteIsNamedAsOne) {
  // The texts need an explicit length, since a std::string built from a plain literal would stop
  // at the NUL. The first is 9 bytes of header, 21 up to "realtime", the NUL, "x", a newline and
  // 14 bytes for enc_value: 47. The second stops after the "x", at 32. Those 21 characters before
  // the NUL make it column 22.
  const struct {
    std::string volctrl;
    // The status depends on where the NUL stands. In the middle of the file iniparser refuses
    // everything, hence 2; in a last line without a newline the text before it is still read,
    // hence 1.
    int status;
    std::string line;
  } cases[] = {
      {std::string("[volume]\nenc_enable = realtime\0x\nenc_value = 3\n", 47), 2,
       "{v}: cannot be parsed (line 2 holds a NUL byte (column 22), which ends the line for iniparser; it then "
       "refuses the whole file as \"input line too long\"): the daemon keeps every value at 0"},
      {std::string("[volume]\nenc_enable = realtime\0x", 32), 1,
       "{v}:2: holds a NUL byte (column 22): the daemon reads the line only up to it"},
  };
  volume_test::write_speaker(root(), clean_speaker);
  for (const auto& c : cases) {
    test_support::write_file(volctrl(), c.volctrl);
    const check_output r = check();
    EXPECT_EQ(r.status, c.status);
    std::string line = c.line;
    // There is no check for npos here, so each line in the table must contain the placeholder;
    // without it replace would throw std::out_of_range.
    line.replace(line.find("{v}"), 3, volctrl());
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\nin\n" << r.err;
    // iniparser's raw message reads "input line too long in" and then the file. The check quotes
    // only "input line too long", followed by a quotation mark, so this counts the raw message
    // alone and proves it was not let through.
    EXPECT_EQ(count_of(r.err, "too long in"), 0u) << r.err;
  }
}

// The daemon reads the values as ever and prints its lines on standard output as
// ever; the suspect lines go once to standard error, not at each reload.
class VolumeStartUpReport : public test_support::device_root_test {};

// Runs the daemon proper, without --check, through one start and one reload, then compares both
// streams whole. An exact match is what shows that the suspect lines were neither repeated nor
// mixed into standard output.
TEST_F(VolumeStartUpReport, SuspectLinesOnceOnStandardErrorAndStandardOutputAsBefore) {
  volume_test::write_volctrl(root(), "enc_enable = 1\nmax_volume_out = 1e3\n");
  volume_test::write_speaker(root(), clean_speaker);
  volume_test::install_amixer_standin(root());
  child_process daemon({VOLUME_DAEMON_BIN}, volume_test::mic_env(root(), volume_test::quiet_room()), root() / "out");
  // What the two planted mistakes are read as: "1" is no known mode, so 0, and 1e3 is cut to 1.
  // enc_value and min_volume_out are not in the file and take their defaults, 5 and 15.
  const std::string config_line = "enc_enable: 0, enc_value: 5, vol_max: 1, vol_min: 15.\n";
  ASSERT_TRUE(wait_until([&] { return count_of(daemon.out(), config_line) >= 1; }, 20s)) << daemon.out();
  // Pushing a volume update makes the daemon load its configuration again, which shows as a second
  // configuration line.
  redis_.command({"LPUSH", "volume-value-update", R"({"volume_out":5})"});
  // The reload has to be over before standard error is compared; checked any earlier, a daemon
  // that repeats its suspect lines on reload would still pass.
  ASSERT_TRUE(wait_until([&] { return count_of(daemon.out(), config_line) >= 2; }, 20s)) << daemon.out();
  EXPECT_EQ(volume_test::without_alsa_lines(daemon.out()), std::string(config_line) + config_line);
  const std::string v = at(device_paths::volctrl_conf).string();
  // There are three lines for two mistakes: with the maximum read as 1, the default minimum of 15
  // lies above it and is reported too, although the file never sets it.
  EXPECT_EQ(daemon.err(), v +
                              ": volume:enc_enable = \"1\" is taken as 0 (disabled); accepted: preprocessing, "
                              "realtime or disabled (exactly, in lower case)\n" +
                              v +
                              ": volume:max_volume_out = \"1e3\" is taken as 1 (the text after \"1\" is "
                              "ignored); accepted: a whole number from 0 to 30, written in decimal\n" +
                              v +
                              ": volume:min_volume_out = \"15\" is taken as 15 (above max_volume_out 1); "
                              "accepted: a level no higher than max_volume_out\n");
}

// Files that are not files: refused at once, never read (a FIFO does not block,
// /dev/zero does not spin), by --check and by the daemon's loader alike.
TEST_F(VolumeCheck, FilesThatAreNotRegularFilesAreRefusedAtOnce) {
  // speaker.conf is good, so the status of 2 can come only from volctrl.conf.
  volume_test::write_speaker(root(), clean_speaker);
  // Neither mkfifo nor create_symlink makes missing parent folders, so the folder must exist
  // first.
  std::filesystem::create_directories(std::filesystem::path(volctrl()).parent_path());
  for (const char* kind : {"fifo", "device"}) {
    SCOPED_TRACE(kind);
    // On the second round this removes the FIFO. Called on a symlink, remove_all takes away the
    // link itself and not what it points to, so /dev/zero is never at risk.
    std::filesystem::remove_all(volctrl());
    if (std::string(kind) == "fifo") {
      // Nothing ever opens the other end. A plain blocking open for reading would wait for a
      // writer for good, and the 10 second limit in check() would expire.
      ASSERT_EQ(mkfifo(volctrl().c_str(), 0600), 0);
    } else {
      // The check has to look at what the link leads to: /dev/zero delivers bytes without end and
      // without a newline, so a reader would never reach the end of a line or of the file.
      std::filesystem::create_symlink("/dev/zero", volctrl());
    }
    const check_output r = check();
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(volctrl() + ": cannot be read (not a regular file): the daemon keeps every value at 0"),
              std::string::npos)
        << r.err;
  }
}

// An unreadable GPIO file gives status 2 like an unreadable configuration file, even though both
// configuration files are in order here.
TEST_F(VolumeCheck, AGpioValueFileThatIsAFolderIsNamed) {
  volume_test::write_volctrl(root(), "enc_enable = realtime\n");
  volume_test::write_speaker(root(), clean_speaker);
  std::filesystem::create_directories(at(device_paths::gpio143_value));
  const check_output r = check();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(at(device_paths::gpio143_value).string() +
                       ": cannot be read (Is a directory): the daemon takes the line as not 0"),
            std::string::npos)
      << r.err;
  // The report still runs to its end: the line that could not be read counts as not 0, so the
  // default table is chosen and named.
  EXPECT_NE(r.out.find("volume table = default (neither GPIO line reads 0)"), std::string::npos) << r.out;
}

// Files given on the command line are checked in place of the device's, and only
// those: the GPIO lines belong to the device.
TEST_F(VolumeCheck, PathsGivenAreCheckedInPlaceOfTheDevicesFiles) {
  // The test writes only these two files and no volctrl.conf or speaker.conf at the device paths,
  // so a check that fell back to those would not find them.
  test_support::write_file(root() / "a.conf", "[volume]\nenc_enable = realtime\n");
  test_support::write_file(root() / "b.conf", "[sip_advance]\nechocancel = Yes\n");
  // A single path stands for volctrl.conf. No speaker.conf is looked for in that case, not even
  // the device's, so the run can end with 0.
  child_process one({VOLUME_DAEMON_BIN, "--check", (root() / "a.conf").string()}, {}, root() / "one");
  EXPECT_EQ(one.wait_exit(10s), 0) << one.err();
  EXPECT_NE(one.out().find((root() / "a.conf").string() + ": volume:enc_enable = 2 (realtime)"), std::string::npos);
  EXPECT_EQ(count_of(one.out(), "speaker.conf"), 0u) << one.out();
  EXPECT_EQ(count_of(one.out(), "volume table"), 0u) << one.out();

  // The second path takes the place of speaker.conf. Since a.conf passed alone just before, the
  // status of 1 comes from the capital letter in "Yes".
  child_process two({VOLUME_DAEMON_BIN, "--check", (root() / "a.conf").string(), (root() / "b.conf").string()}, {},
                    root() / "two");
  EXPECT_EQ(two.wait_exit(10s), 1);
  EXPECT_NE(two.err().find((root() / "b.conf").string() + ": sip_advance:echocancel = \"Yes\" is taken as off"),
            std::string::npos)
      << two.err();
}

// The daemon itself: its own options misused start nothing, a second daemon on
// the same device does not start, and the start-up reads past what editors leave.
class VolumeCommandLine : public test_support::device_root_test {
 protected:
  // Redis's count of connections accepted since it started. Each query opens a connection of its
  // own and so raises the count by one, which the comparison below has to allow for.
  long long connections() const { return redis_.info_number("total_connections_received"); }
};

TEST_F(VolumeCommandLine, AMisusedOptionStartsNothingAndEndsWithStatus2) {
  // Options that are not the daemon's own (--chek, -c) run it: VolumeDaemon's
  // StrayWordsAreIgnoredAndOnlyTheSingleWordDebugTurnsDebugOn.
  const std::vector<std::vector<std::string>> lines = {
      {"--help", "me"}, {"--version", "debug"}, {"--check=x"}, {"--check", "a", "b", "c"}, {"--check", "--help"}};
  for (const auto& args : lines) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    const long long before = connections();
    std::vector<std::string> argv{VOLUME_DAEMON_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // The count doubles as a unique name: the queries themselves raise it from round to round, so
    // no two rounds share an output path.
    child_process daemon(argv, {}, root() / ("bad" + std::to_string(before)));
    EXPECT_EQ(daemon.wait_exit(10s), 2);
    EXPECT_EQ(daemon.out(), "");
    // rfind with position 0 matches only at the very start, so this tests for a prefix. With the
    // newline count below it pins the error to a single line that opens with the program's name.
    EXPECT_EQ(daemon.err().rfind("volume_daemon: ", 0), 0u) << daemon.err();
    EXPECT_EQ(count_of(daemon.err(), "\n"), 1u) << daemon.err();
    EXPECT_NE(daemon.err().find("see volume_daemon --help"), std::string::npos) << daemon.err();
    EXPECT_EQ(connections(), before + 1);  // this query's own
    // The options are judged before the lock is taken; otherwise a mistyped command would leave a
    // lock file behind.
    EXPECT_FALSE(std::filesystem::exists(at(device_paths::volume_daemon_lock)));
  }
}

TEST_F(VolumeCommandLine, ASecondDaemonOnTheSameDeviceNamesTheFirstAndEndsWithStatus1) {
  volume_test::write_volctrl(root(), "enc_enable = disabled\n");
  volume_test::write_speaker(root(), clean_speaker);
  child_process first({VOLUME_DAEMON_BIN}, volume_test::mic_env(root(), volume_test::quiet_room()), root() / "first");
  // The configuration line shows that the first daemon is up. Started without this wait, the
  // second could reach the lock first and the roles would be swapped.
  ASSERT_TRUE(wait_until([&] { return count_of(first.out(), "enc_enable: 0") >= 1; }, 20s)) << first.out();

  // The word "debug" is a valid way to start the daemon, so what is refused here is the second
  // instance and not its command line. It must stop before printing any configuration line.
  child_process second({VOLUME_DAEMON_BIN, "debug"}, volume_test::mic_env(root(), volume_test::quiet_room()),
                       root() / "second");
  EXPECT_EQ(second.wait_exit(10s), 1);
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(second.err(), "volume_daemon: already running (pid " + std::to_string(first.pid()) + " holds " +
                              at(device_paths::volume_daemon_lock).string() + "); not started\n");
  // --check takes no lock: it runs beside the daemon.
  child_process check({VOLUME_DAEMON_BIN, "--check"}, {}, root() / "check");
  EXPECT_EQ(check.wait_exit(10s), 0) << check.err();

  // The kernel lets the lock go with the process, however it ends.
  first.signal(SIGKILL);
  // The lock is held until the process is really gone, so the third daemon may be started only
  // after this wait.
  first.wait_exit();
  child_process third({VOLUME_DAEMON_BIN}, volume_test::mic_env(root(), volume_test::quiet_room()), root() / "third");
  EXPECT_TRUE(wait_until([&] { return count_of(third.out(), "enc_enable: 0") >= 1; }, 20s)) << third.err();
}

// A byte-order mark is read past, a section named like a key reads as the key not
// set, a FIFO in place of speaker.conf is refused without blocking; and the
// configuration line comes before speaker.conf is read, in a merged log too.
TEST_F(VolumeCommandLine, StartUpReadsWhatEditorsLeaveAndPrintsTheConfigurationLineFirst) {
  // The lone [volume:min_volume_out] header must read as the key not set, which is why 15 and not
  // 0 is expected as the minimum below.
  test_support::write_file(at(device_paths::volctrl_conf),
                           "\xEF\xBB\xBF[volume]\nenc_enable = realtime\n[volume:min_volume_out]\n");
  std::filesystem::create_directories(at(device_paths::speaker_conf).parent_path());
  ASSERT_EQ(mkfifo(at(device_paths::speaker_conf).c_str(), 0600), 0);
  volume_test::install_amixer_standin(root());
  std::vector<std::string> shell = test_support::command_with_emulator({VOLUME_DAEMON_BIN});
  // With exec the shell is replaced by the daemon, so the process that daemon stands for is the
  // daemon itself and not a shell waiting for it.
  std::string command = "exec";
  // Single quotes keep spaces and special characters in a word intact. This holds as long as no
  // word contains a single quote.
  for (const std::string& word : shell) command += " '" + word + "'";
  // Both streams are joined in one file, because the order of lines across two separate captures
  // could not be compared.
  child_process daemon({"/bin/sh", "-c", command + " 2>&1"}, volume_test::mic_env(root(), volume_test::quiet_room()),
                       root() / "merged");
  const std::string config_line = "enc_enable: 2, enc_value: 5, vol_max: 26, vol_min: 15.\n";
  const std::string speaker_refused = "cannot parse file: " + at(device_paths::speaker_conf).string() + "\n";
  // Waiting for the second refusal shows that the daemon got past the FIFO twice, once for
  // echocancel and once for the model, without blocking on either.
  ASSERT_TRUE(wait_until([&] { return count_of(daemon.out(), speaker_refused) >= 2; }, 20s)) << daemon.out();
  const std::string out = daemon.out();
  // The model lookup reads speaker.conf once more at start-up.
  EXPECT_LT(out.find(config_line), out.find(speaker_refused)) << out;
}

}  // namespace
