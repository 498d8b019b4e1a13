// volume_daemon --check against a device root, and the suspect lines at start-up.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "volume_test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::wait_until;
using volume_test::count_of;

struct check_output {
  int status;
  std::string out;
  std::string err;
};

class VolumeCheck : public test_support::device_root_fixture {
 protected:
  std::string volctrl() const { return at(device_paths::volctrl_conf).string(); }
  std::string speaker() const { return at(device_paths::speaker_conf).string(); }
  // No Redis, no sound card: the check needs neither.
  check_output check() {
    child_process daemon({VOLUME_DAEMON_BIN, "--check"}, {}, root() / ("check" + std::to_string(++runs_)));
    const int status = daemon.wait_exit(10s);
    return {status, daemon.out(), daemon.err()};
  }
  int runs_ = 0;
};

constexpr const char* clean_speaker = "[system]\nmodel = SPK-T5\n[sip_advance]\nechocancel = yes\n";

TEST_F(VolumeCheck, CleanDeviceIsOkAndShowsEveryKey) {
  volume_test::write_volctrl(root(),
                             "enc_enable = realtime\nEnc_Value = 3\nmax_volume_out = 0x1A\nmin_volume_out = 12\n"
                             "wl_microphone_mode = interrupt\n");
  volume_test::write_speaker(root(), clean_speaker);
  volume_test::write_gpio(root(), "1\n", "0\n");
  const check_output r = check();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string v = volctrl() + ": volume:";
  for (const std::string& line :
       {v + "enc_enable = 2 (realtime) (written \"realtime\")\n", v + "enc_value = 3 (written \"3\")\n",
        v + "max_volume_out = 26 (written \"0x1A\")\n", v + "min_volume_out = 12 (written \"12\")\n",
        speaker() + ": sip_advance:echocancel = 1 (on: a SIP call stops realtime regulation) (written \"yes\")\n",
        speaker() + ": system:model = is_t5 1 (the wireless microphone is switched), read once at start-up "
                    "(written \"SPK-T5\")\n",
        std::string("volume table = gpio139\n"), std::string("configuration ok: nothing suspect\n")}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
  // Nothing but the report: no configuration line, no capture device.
  EXPECT_EQ(count_of(r.out, "enc_enable: "), 0u);
  EXPECT_EQ(count_of(r.out, "alsa: "), 0u);
}

TEST_F(VolumeCheck, PlantedMistakesAreEachNamed) {
  struct mistake {
    const char* volctrl;  // the whole file
    const char* speaker;
    std::string line;     // found on standard error; {v} is volctrl.conf's path, {s} speaker.conf's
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
      {"[volume]\nwl_microphone_mode = Interrupt\n", clean_speaker,
       "volume:wl_microphone_mode = \"Interrupt\" is taken as no switching of the wireless microphone"},
      {"enc_enable = preprocessing\n[volume]\n", clean_speaker,
       "{v}: enc_enable = \"preprocessing\" is taken as nothing: it stands before any section header"},
      {"[volum]\nenc_enable = preprocessing\n", clean_speaker,
       "{v}: section [volum] is not read (did you mean [volume]?)"},
      {"", clean_speaker, "{v}: no [volume] section: every key takes its default"},
      {"[volume]\n", "[sip_advance]\nechocancel = Yes\n",
       "{s}: sip_advance:echocancel = \"Yes\" is taken as 0 (off); accepted: yes (exactly, in lower case)"},
      {"[volume]\n", "[sip_advance]\nechocancel = 1\n", "sip_advance:echocancel = \"1\" is taken as 0 (off)"},
      {"[volume]\n", "[system]\nmodel = SPK-t5\n", "system:model = \"SPK-t5\" is taken as is_t5 0 (the T5 at its end"},
      {"[volume]\n", "[system]\nmodel = SPEAKER-WITH-A-VERY-LONG-MODEL-NAME-T5\n",
       "is taken as is_t5 0 (only its first 31 characters are read)"},
  };
  for (const mistake& c : cases) {
    SCOPED_TRACE(c.volctrl + std::string(" / ") + c.speaker);
    test_support::write_file(volctrl(), c.volctrl);
    volume_test::write_speaker(root(), c.speaker);
    const check_output r = check();
    EXPECT_EQ(r.status, 1) << r.err;
    std::string line = c.line;
    if (auto v = line.find("{v}"); v != std::string::npos) line.replace(v, 3, volctrl());
    if (auto s = line.find("{s}"); s != std::string::npos) line.replace(s, 3, speaker());
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\nin\n" << r.err;
    EXPECT_NE(r.out.find("configuration suspect"), std::string::npos) << r.out;
  }
}

TEST_F(VolumeCheck, UnreadableFilesEndWithStatus2) {
  struct unreadable {
    const char* name;
    bool volctrl_folder;
    const char* volctrl;  // null: missing
    const char* speaker;  // null: missing
    std::string line;
  };
  const unreadable cases[] = {
      {"volctrl.conf missing", false, nullptr, clean_speaker,
       "{v}: cannot be read (No such file or directory): the daemon keeps enc_enable 0, enc_value 0, vol_max 0 and "
       "vol_min 0"},
      {"volctrl.conf a folder", true, nullptr, clean_speaker,
       "{v}: a folder, not a file: the daemon reads it as empty, every key takes its default"},
      {"volctrl.conf not INI", false, "[volume]\nenc_enable preprocessing\n", clean_speaker,
       "{v}: cannot be parsed (iniparser: syntax error in {v} (2)"},
      {"speaker.conf missing", false, "[volume]\n", nullptr,
       "{s}: cannot be read (No such file or directory): the daemon takes echocancel 0 and is_t5 0"},
  };
  for (const unreadable& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(volctrl());
    std::filesystem::remove_all(speaker());
    if (c.volctrl_folder) std::filesystem::create_directories(volctrl());
    if (c.volctrl) test_support::write_file(volctrl(), c.volctrl);
    if (c.speaker) test_support::write_file(speaker(), c.speaker);
    const check_output r = check();
    EXPECT_EQ(r.status, 2);
    std::string line = c.line;
    for (auto v = line.find("{v}"); v != std::string::npos; v = line.find("{v}")) line.replace(v, 3, volctrl());
    if (auto s = line.find("{s}"); s != std::string::npos) line.replace(s, 3, speaker());
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\nin\n" << r.err;
    EXPECT_NE(r.out.find("configuration unreadable"), std::string::npos) << r.out;
  }
}

// The daemon reads the values as ever and prints its lines on standard output as
// ever; the suspect lines go once to standard error, not at each reload.
class VolumeStartUpReport : public test_support::device_root_test {};

TEST_F(VolumeStartUpReport, SuspectLinesOnceOnStandardErrorAndStandardOutputAsBefore) {
  volume_test::write_volctrl(root(), "enc_enable = 1\nmax_volume_out = 1e3\n");
  volume_test::write_speaker(root(), clean_speaker);
  volume_test::install_amixer_standin(root());
  child_process daemon({VOLUME_DAEMON_BIN}, volume_test::mic_env(root(), volume_test::quiet_room()), root() / "out");
  const std::string config_line = "enc_enable: 0, enc_value: 5, vol_max: 1, vol_min: 15.\n";
  ASSERT_TRUE(wait_until([&] { return count_of(daemon.out(), config_line) >= 1; }, 20s)) << daemon.out();
  redis_.command({"LPUSH", "volume-value-update", R"({"volume_out":5})"});
  ASSERT_TRUE(wait_until([&] { return count_of(daemon.out(), config_line) >= 2; }, 20s)) << daemon.out();
  EXPECT_EQ(volume_test::without_alsa_lines(daemon.out()), std::string(config_line) + config_line);
  const std::string v = at(device_paths::volctrl_conf).string();
  EXPECT_EQ(daemon.err(), v + ": volume:enc_enable = \"1\" is taken as 0 (disabled); accepted: preprocessing, "
                              "realtime or disabled (exactly, in lower case)\n" +
                              v + ": volume:max_volume_out = \"1e3\" is taken as 1 (the text after \"1\" is "
                              "ignored); accepted: a whole number from 0 to 30, written in decimal\n" +
                              v + ": volume:min_volume_out = \"15\" is taken as 15 (above max_volume_out 1); "
                              "accepted: a level no higher than max_volume_out\n");
}

}  // namespace
