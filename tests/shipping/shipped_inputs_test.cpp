// What the packages ship and installers feed the programs: the example
// configuration files pass the checks, and the inputs that once crashed the
// programs are read by every one of them.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
namespace fs = std::filesystem;

class ShippedInputs : public test_support::device_root_fixture {
 protected:
  int run(const std::vector<std::string>& argv, std::string& out, std::string& err) {
    child_process child(argv, {}, root() / ("run" + std::to_string(++runs_)));
    const int status = child.wait_exit(20s);
    out = child.out();
    err = child.err();
    return status;
  }
  int runs_ = 0;
};

TEST_F(ShippedInputs, TheExampleConfigurationFilesPassTheChecks) {
  const std::string examples = EXAMPLES_DIR;
  std::string out, err;
  EXPECT_EQ(run({VOLUME_DAEMON_BIN, "--check", examples + "/volctrl.conf", examples + "/speaker.conf"}, out, err), 0)
      << out << err;
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("volume:enc_enable = 2 (realtime)"), std::string::npos) << out;
  // The seq log is the device root's: none yet, which is no fault.
  EXPECT_EQ(run({BUTTON_DAEMON_BIN, "--check", examples + "/schedule.conf"}, out, err), 0) << out << err;
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("[bluetooth] bind_list = 2 buttons"), std::string::npos) << out;
}

// A section named like a key crashed the daemon's check and volume_tune.
TEST_F(ShippedInputs, ASectionNamedLikeAKeyIsReadByTheCheckAndByVolumeTune) {
  const fs::path conf = root() / "volctrl.conf";
  test_support::write_file(conf, "[volume]\n[volume:min_volume_out]\n");
  std::string out, err;
  EXPECT_EQ(run({VOLUME_DAEMON_BIN, "--check", conf.string()}, out, err), 1) << out << err;
  EXPECT_NE(err.find("section [volume:min_volume_out] is read as the key volume:min_volume_out without a value"),
            std::string::npos)
      << err;
  // The tool reads the configuration before the recording: a missing recording
  // ends it with status 1 once the configuration has been read.
  EXPECT_EQ(run({VOLUME_TUNE_BIN, "--config", conf.string(), (root() / "none.wav").string()}, out, err), 1)
      << out << err;
  EXPECT_NE(err.find("section [volume:min_volume_out]"), std::string::npos) << err;
  // A byte-order mark is read past by the tool too.
  test_support::write_file(conf, "\xEF\xBB\xBF[volume]\nenc_enable = realtime\nmax_volume_out = 99\n");
  EXPECT_EQ(run({VOLUME_TUNE_BIN, "--config", conf.string(), (root() / "none.wav").string()}, out, err), 1);
  EXPECT_NE(err.find("volume:max_volume_out = \"99\""), std::string::npos) << err;
}

}  // namespace
