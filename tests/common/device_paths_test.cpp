#include "device_paths.h"

#include <stdlib.h>

#include <csignal>

#include <gtest/gtest.h>

#include "process_util.h"
#include "test_support.h"

namespace {

struct RootCase {
  const char* root;  // null: DEVICE_ROOT unset
  const char* device_path;
  const char* expected;
};

void PrintTo(const RootCase& c, std::ostream* os) {
  *os << (c.root ? c.root : "(unset)") << " + " << c.device_path;
}

class DevicePathsTest : public ::testing::TestWithParam<RootCase> {
 protected:
  void TearDown() override { unsetenv("DEVICE_ROOT"); }
};

TEST_P(DevicePathsTest, ResolvesUnderTheRootOnlyWhenSet) {
  const RootCase& c = GetParam();
  if (c.root == nullptr) {
    unsetenv("DEVICE_ROOT");
  } else {
    setenv("DEVICE_ROOT", c.root, 1);
  }
  EXPECT_EQ(device_paths::resolve(c.device_path), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Roots, DevicePathsTest,
    ::testing::Values(RootCase{nullptr, device_paths::redis_socket, "/tmp/redis.sock"},
                      RootCase{"", device_paths::volctrl_conf, "/oem/etc/volctrl.conf"},
                      RootCase{"/srv/dev", device_paths::redis_socket, "/srv/dev/tmp/redis.sock"},
                      RootCase{"/srv/dev/", device_paths::seq_log, "/srv/dev/oem/etc/bluetooth_log.conf"},
                      RootCase{"/srv/dev", device_paths::gpio143_value, "/srv/dev/sys/class/gpio/gpio143/value"},
                      RootCase{"/srv/dev", device_paths::amixer, "/srv/dev/usr/bin/amixer"},
                      RootCase{"/", device_paths::speaker_conf, "/etc/speaker.conf"}));

TEST(RunProgramTest, PassesArgumentsVerbatimWithoutAShell) {
  test_support::temp_dir dir;
  const auto script = dir.path() / "record.sh";
  const auto log = dir.path() / "args";
  test_support::make_executable_script(script, "printf '%s\\n' \"$@\" > \"" + log.string() + "\"\nexit 3\n");
  EXPECT_EQ(run_program({script.string(), "a b", "$(touch pwned);", "'quoted'"}), 3);
  EXPECT_EQ(test_support::read_file(log), "a b\n$(touch pwned);\n'quoted'\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(RunProgramTest, MissingProgramReportsFailureToStart) {
  EXPECT_EQ(run_program({"/nonexistent/amixer", "-q"}), -1);
  EXPECT_EQ(run_program({}), -1);
}

// The daemons ignore SIGPIPE; the programs they start must not inherit that.
TEST(RunProgramTest, ChildStartsWithSigpipeAtItsDefault) {
  test_support::temp_dir dir;
  const auto script = dir.path() / "pipe.sh";
  // An inherited SIG_IGN survives exec and a shell cannot undo it, so the kill
  // would then do nothing and the script would exit 0.
  test_support::make_executable_script(script, "kill -PIPE $$\nexit 0\n");
  ignore_sigpipe();
  const int status = run_program({script.string()});
  std::signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(status, 128 + SIGPIPE);
}

}  // namespace
