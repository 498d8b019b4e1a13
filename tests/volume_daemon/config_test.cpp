/*
 * Checks the configuration loader by direct calls inside the test process, with no daemon started.
 * Each test plants volctrl.conf and speaker.conf under a temporary root, calls the loader, and
 * compares the filled volume_config along with what was printed on either stream. The loader reads
 * volctrl.conf first, and that file alone decides between success (1) and failure (0);
 * speaker.conf is read only afterwards, and its absence counts as an empty file. A failed load
 * leaves the struct as it was, so a running daemon can keep its earlier values. Some tests go one
 * level down, to the functions that fetch a single value.
 */
#include "config.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "volume_test_support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using volume_test::under;

class VolumeConfig : public volume_test::volume_root_test {
 protected:
  // Loads with both streams captured and keeps the texts in out and err, replaced at each call.
  // googletest allows one capture per stream at a time, so both are ended here before returning; a
  // test that captures for itself must not call this in between.
  int load(volume_config& c) {
    CaptureStdout();
    CaptureStderr();
    const int r = load_volume_config(c);
    out = GetCapturedStdout();
    err = GetCapturedStderr();
    return r;
  }
  std::string volctrl() const { return under(root(), device_paths::volctrl_conf).string(); }
  std::string speaker() const { return under(root(), device_paths::speaker_conf).string(); }
  std::string out, err;
};

TEST_F(VolumeConfig, MissingKeysTakeTheirDefaults) {
  volume_test::write_volctrl(root(), "");
  volume_test::write_speaker(root(), "");
  volume_config c;
  // These are values the loader would not come up with by itself, so a field it must leave alone
  // still shows its number. echocancel starts at 1 for the opposite reason: it has to be reset to
  // 0.
  c.is_t5 = 7;
  c.volume_level = 9;
  c.echocancel = 1;
  EXPECT_EQ(load(c), 1);
  EXPECT_EQ(c.enc_enable, 0);
  EXPECT_EQ(c.enc_value, 5);
  EXPECT_EQ(c.vol_max, 26);
  EXPECT_EQ(c.vol_min, 15);
  EXPECT_EQ(c.echocancel, 0);
  EXPECT_EQ(c.is_t5, 7);         // not the loader's
  EXPECT_EQ(c.volume_level, 9);  // not the loader's
  // Without a stream for the configuration line, the loader prints nothing.
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(config_line(c), "enc_enable: 0, enc_value: 5, vol_max: 26, vol_min: 15.\n");
}

TEST_F(VolumeConfig, ValuesAreComparedExactly) {
  // Each row pairs an enc_enable value with an echocancel value. Only the exact lower-case words
  // count, after iniparser has trimmed blanks and quotes, and a longer text that merely begins
  // with an accepted word is not a match.
  const struct {
    const char* mode;
    const char* echocancel;
    int enc_enable;
    int echo;
  } cases[] = {
      {"preprocessing", "yes", 1, 1},
      {"realtime", "no", 2, 0},
      {"Preprocessing", "Yes", 0, 0},
      {"REALTIME", "YES", 0, 0},
      {"disabled", "yes ", 0, 1},  // iniparser trims surrounding blanks
      {"preprocessing-and-then-some-more-text", "yesyesyes", 0, 0},
      {"\"realtime\"", "\"yes\"", 2, 1},  // iniparser drops the quotes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    volume_test::write_volctrl(root(), std::string("enc_enable = ") + c.mode + "\n");
    volume_test::write_speaker(root(), std::string("[sip_advance]\nechocancel = ") + c.echocancel + "\n");
    // A new struct for each row, so a value that was not written cannot pass thanks to the row
    // before.
    volume_config v;
    ASSERT_EQ(load(v), 1);
    EXPECT_EQ(v.enc_enable, c.enc_enable);
    EXPECT_EQ(v.echocancel, c.echo);
  }
}

TEST_F(VolumeConfig, IntegersInEveryBaseIniparserReads) {
  // 0x3 is 3, and 030 is octal: 3 * 8 = 24. "loud" has no digits and reads as 0; the default of 15
  // is for a key that is not set, not for one with a bad value.
  volume_test::write_volctrl(root(), "enc_value = 0x3\nmax_volume_out = 030\nmin_volume_out = loud\n");
  volume_config c;
  ASSERT_EQ(load(c), 1);
  EXPECT_EQ(c.enc_value, 3);
  EXPECT_EQ(c.vol_max, 24);
  EXPECT_EQ(c.vol_min, 0);
}

TEST_F(VolumeConfig, FailedReloadKeepsEarlierValues) {
  volume_test::write_volctrl(root(),
                             "enc_enable = realtime\nenc_value = 3\nmax_volume_out = 28\n"
                             "min_volume_out = 10\n");
  volume_test::write_speaker(root(), "[sip_advance]\nechocancel = yes\n");
  volume_config c;
  ASSERT_EQ(load(c), 1);
  const volume_config good = c;

  std::filesystem::remove(volctrl());
  // speaker.conf is changed to "no" at the same time, so that echocancel still being 1 afterwards
  // proves the file was not read.
  volume_test::write_speaker(root(), "[sip_advance]\nechocancel = no\n");
  EXPECT_EQ(load(c), 0);
  // iniparser says why on a line of its own before ours.
  EXPECT_TRUE(err.ends_with("cannot parse file: " + volctrl() + "\n")) << err;
  EXPECT_EQ(out, "");
  EXPECT_EQ(c.enc_enable, good.enc_enable);
  EXPECT_EQ(c.enc_value, good.enc_value);
  EXPECT_EQ(c.vol_max, good.vol_max);
  EXPECT_EQ(c.vol_min, good.vol_min);
  EXPECT_EQ(c.echocancel, 1);  // speaker.conf is not read after a failed load
}

TEST_F(VolumeConfig, MissingSpeakerConfReadsAsEmpty) {
  volume_test::write_volctrl(root(), "enc_enable = preprocessing\n");
  volume_config c;
  // Starts at 1 to show that a missing speaker.conf actively switches the setting off, and does
  // not keep the earlier value as a failed volctrl.conf does.
  c.echocancel = 1;
  ASSERT_EQ(load(c), 1);
  EXPECT_EQ(c.echocancel, 0);
  EXPECT_EQ(c.enc_enable, 1);
  EXPECT_NE(err.find("cannot parse file: " + speaker() + "\n"), std::string::npos) << err;
}

TEST_F(VolumeConfig, IniGetStringCutsLongValuesAndEmptiesOnFailure) {
  volume_test::write_speaker(root(), "[system]\nmodel = ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-T5\n");
  // The buffer of 32 leaves room for 31 characters and the terminator: 26 letters and then
  // "01234". All three buffers begin with "junk" to show that the call overwrites them.
  char model[32] = "junk";
  EXPECT_EQ(ini_get_string(speaker(), "system:model", model, sizeof model), 1);
  EXPECT_EQ(std::string(model), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");

  char missing_key[8] = "junk";
  // The return value tells whether the file could be parsed, not whether the key exists: a missing
  // key gives 1 and an empty string, an unreadable file gives 0 and an empty string.
  EXPECT_EQ(ini_get_string(speaker(), "system:none", missing_key, sizeof missing_key), 1);
  EXPECT_EQ(std::string(missing_key), "");

  char no_file[8] = "junk";
  CaptureStderr();
  EXPECT_EQ(ini_get_string((root() / "absent.conf").string(), "system:model", no_file, sizeof no_file), 0);
  const std::string e = GetCapturedStderr();
  EXPECT_EQ(std::string(no_file), "");
  EXPECT_NE(e.find("cannot parse file: " + (root() / "absent.conf").string() + "\n"), std::string::npos);
}

// At least one character must stand before the ending, so "XT5" passes while a bare "T5" does not.
// The comparison respects case.
TEST(ModelIsT5, OnlyALongerNameEndingInT5) {
  EXPECT_TRUE(config_model_is_t5("SPK-T5"));
  EXPECT_TRUE(config_model_is_t5("XT5"));
  EXPECT_FALSE(config_model_is_t5("T5"));
  EXPECT_FALSE(config_model_is_t5("T5X"));
  EXPECT_FALSE(config_model_is_t5("SPK-t5"));
  EXPECT_FALSE(config_model_is_t5(""));
}

// iniparser keeps a section as a key without a value: a section named like a key
// must read as that key not set, never hand a null on.
TEST_F(VolumeConfig, ASectionNamedLikeAKeyReadsAsTheKeyNotSet) {
  volume_test::write_speaker(root(), "[system:model]\n[sip_advance:echocancel]\n");
  // The first text has a real [volume] section beside the odd one; the second has none, only
  // headers named like keys. Both must come out as plain defaults.
  for (const char* volctrl_text :
       {"[volume]\n[volume:min_volume_out]\n", "[volume:enc_enable]\n[volume:enc_value]\n[volume:max_volume_out]\n"}) {
    SCOPED_TRACE(volctrl_text);
    test_support::write_file(volctrl(), volctrl_text);
    volume_config c;
    ASSERT_EQ(load(c), 1);
    EXPECT_EQ(config_line(c), "enc_enable: 0, enc_value: 5, vol_max: 26, vol_min: 15.\n");
    EXPECT_EQ(c.echocancel, 0);
    EXPECT_EQ(err, "");
  }
  char model[32] = "junk";
  EXPECT_EQ(ini_get_string(speaker(), "system:model", model, sizeof model), 1);
  EXPECT_EQ(std::string(model), "");
  // Loads the second text of the loop, which is still on disk. There volume:max_volume_out exists
  // without a value, so the raw lookup gives null and the typed ones give back the default passed
  // in.
  dictionary_ptr dict = config_load_ini(volctrl());
  ASSERT_TRUE(dict);
  EXPECT_EQ(config_ini_value(dict.get(), "volume:max_volume_out"), nullptr);
  EXPECT_EQ(config_ini_int(dict.get(), "volume:max_volume_out", 26), 26);
  EXPECT_STREQ(config_ini_string(dict.get(), "volume:enc_enable", "disabled"), "disabled");
}

TEST_F(VolumeConfig, AByteOrderMarkIsReadPastAndIniparsersLinesNameTheFile) {
  // This file also has CRLF line ends. A carriage return left on the value would make "realtime"
  // fail the exact comparison, so the expected 2 shows that it is trimmed.
  test_support::write_file(volctrl(), "\xEF\xBB\xBF[volume]\r\nenc_enable = realtime\r\nmax_volume_out = 20\r\n");
  volume_test::write_speaker(root(), "\xEF\xBB\xBF[sip_advance]\nechocancel = yes\n");
  volume_config c;
  ASSERT_EQ(load(c), 1);
  EXPECT_EQ(config_line(c), "enc_enable: 2, enc_value: 5, vol_max: 20, vol_min: 15.\n");
  EXPECT_EQ(c.echocancel, 1);

  test_support::write_file(volctrl(), "[volume]\nenc_enable preprocessing\n");
  EXPECT_EQ(load(c), 0);
  // The whole text is compared: iniparser's message must carry the real path and line number 2,
  // with the loader's own line after it.
  EXPECT_EQ(err, "iniparser: syntax error in " + volctrl() +
                     " (2):\n-> enc_enable preprocessing\ncannot parse file: " + volctrl() + "\n");
}

// Not a regular file: refused at once, as a missing one, never read.
TEST_F(VolumeConfig, FilesThatAreNotRegularAreRefusedLikeAMissingOne) {
  volume_test::write_speaker(root(), "");
  std::filesystem::create_directories(std::filesystem::path(volctrl()).parent_path());
  for (const char* kind : {"fifo", "device", "folder"}) {
    SCOPED_TRACE(kind);
    // Clears what the round before left, since neither the FIFO, the link nor the folder can be
    // created over an existing entry.
    std::filesystem::remove_all(volctrl());
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(mkfifo(volctrl().c_str(), 0600), 0);
    }
    if (std::string(kind) == "device") std::filesystem::create_symlink("/dev/zero", volctrl());
    if (std::string(kind) == "folder") std::filesystem::create_directory(volctrl());
    volume_config c;
    // A marker that is neither the default 26 nor 0, so a refused load that still wrote the field
    // would show.
    c.vol_max = 9;
    EXPECT_EQ(load(c), 0);
    EXPECT_EQ(c.vol_max, 9);
    EXPECT_EQ(err, "cannot parse file: " + volctrl() + "\n");
  }
}

// The configuration line goes out between the two files, so a technician reads
// it before anything said about speaker.conf.
TEST_F(VolumeConfig, TheConfigurationLineComesBeforeSpeakerConfIsRead) {
  // speaker.conf is left out on purpose: its error line is what the configuration line has to come
  // before.
  volume_test::write_volctrl(root(), "enc_enable = realtime\n");
  std::FILE* merged = std::tmpfile();
  ASSERT_NE(merged, nullptr);
  CaptureStderr();
  volume_config c;
  ASSERT_EQ(load_volume_config(c, merged), 1);
  const std::string e = GetCapturedStderr();
  EXPECT_EQ(e, "cannot parse file: " + speaker() + "\n");
  // Flushed at once: what follows on another stream cannot overtake it.
  struct stat st {};
  ASSERT_EQ(fstat(fileno(merged), &st), 0);
  // fstat sees only the bytes that have reached the file. A line still waiting in the stream's
  // buffer would leave the size at 0.
  EXPECT_EQ(st.st_size, static_cast<off_t>(config_line(c).size()));
  std::fclose(merged);
}

}  // namespace
