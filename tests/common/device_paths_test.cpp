/*
 * Runs one parameterized check per table row: put the row's root into DEVICE_ROOT, resolve a
 * device path, compare with the expected location.
 */
#include "device_paths.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace {

struct RootCase {
  const char* root;  // null: DEVICE_ROOT unset
  const char* device_path;
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in RootCase's namespace; a
// null root needs its own text because streaming a null char pointer is undefined.
void PrintTo(const RootCase& c, std::ostream* os) { *os << (c.root ? c.root : "(unset)") << " + " << c.device_path; }

class DevicePathsTest : public ::testing::TestWithParam<RootCase> {
 protected:
  // The environment belongs to the whole process, so a root left set would leak into later tests.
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

// An empty root counts as unset, and a trailing slash is not doubled: "/srv/dev/" gives
// "/srv/dev/oem/...", "/" gives "/etc/speaker.conf".
INSTANTIATE_TEST_SUITE_P(
    Roots, DevicePathsTest,
    ::testing::Values(RootCase{nullptr, device_paths::redis_socket, "/tmp/redis.sock"},
                      RootCase{"", device_paths::volctrl_conf, "/oem/etc/volctrl.conf"},
                      RootCase{"/srv/dev", device_paths::redis_socket, "/srv/dev/tmp/redis.sock"},
                      RootCase{"/srv/dev/", device_paths::seq_log, "/srv/dev/oem/etc/bluetooth_log.conf"},
                      RootCase{"/srv/dev", device_paths::gpio143_value, "/srv/dev/sys/class/gpio/gpio143/value"},
                      RootCase{"/srv/dev", device_paths::amixer, "/srv/dev/usr/bin/amixer"},
                      RootCase{"/", device_paths::speaker_conf, "/etc/speaker.conf"}));

}  // namespace
