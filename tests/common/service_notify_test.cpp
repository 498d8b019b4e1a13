/*
 * Checks how a notifier built from the environment reports to a service manager. Each test sets
 * the variables first, then builds the notifier from them and sends through it or asks for its
 * watchdog interval. Where messages are expected, a listener in the test itself plays the manager
 * and hands them back. The variables belong to the whole process, so the fixture clears them
 * before and after each test.
 */
#include "service_notify.h"

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::notify_listener;

class ServiceNotify : public ::testing::Test {
 protected:
  // Each test starts from none of the three, whatever runs the tests set.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(name);
  }
  static void set(const std::map<std::string, std::string>& env) {
    // The 1 replaces a value already set; variables that the map does not name keep theirs.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  }
  test_support::temp_dir dir_;
};

TEST_F(ServiceNotify, WithoutNotifySocketNothingIsSentAndNothingFails) {
  set({{"WATCHDOG_USEC", "10000000"}});
  const service_notifier n = service_notify_from_environment();
  EXPECT_LT(n.socket.get(), 0);
  service_notify_ready(n);
  service_notify_status(n, "idle");
  EXPECT_EQ(service_notify_watchdog_interval(n), 0us);
}

TEST_F(ServiceNotify, MessagesReachASocketByPathAndByAbstractName) {
  // An abstract name is no file in the temporary directory, so the process id keeps it apart from
  // other runs.
  const std::string abstract = "@service-notify-test-" + std::to_string(getpid());
  for (const std::string& address : {(dir_.path() / "notify").string(), abstract}) {
    notify_listener manager(address);
    set({{"NOTIFY_SOCKET", manager.address()}});
    const service_notifier n = service_notify_from_environment();
    service_notify_ready(n);
    // The line break has to arrive as a space, because a notify message holds one assignment per
    // line.
    service_notify_status(n, "scanning,\n2 buttons");
    service_notify_watchdog(n);
    EXPECT_EQ(manager.next(2s).text, "READY=1") << address;
    EXPECT_EQ(manager.next(2s).text, "STATUS=scanning, 2 buttons") << address;
    EXPECT_EQ(manager.next(2s).text, "WATCHDOG=1") << address;
  }
}

TEST_F(ServiceNotify, TheWatchdogAppliesOnlyToTheProcessItNames) {
  notify_listener manager((dir_.path() / "notify").string());
  const std::string self = std::to_string(getpid());
  struct watchdog_case {
    std::map<std::string, std::string> env;
    // Half of WATCHDOG_USEC: 10000000 us are 10 s, so 5 s is expected.
    std::chrono::microseconds interval;
  } cases[] = {
      {{{"WATCHDOG_USEC", "10000000"}}, 5s},
      {{{"WATCHDOG_USEC", "10000000"}, {"WATCHDOG_PID", self}}, 5s},
      {{{"WATCHDOG_USEC", "10000000"}, {"WATCHDOG_PID", "1"}}, 0us},  // inherited from a parent
      {{{"WATCHDOG_USEC", "0"}}, 0us},
      {{{"WATCHDOG_USEC", "10s"}}, 0us},
      {{{"WATCHDOG_USEC", "-5"}}, 0us},
      {{}, 0us},
  };
  for (const auto& c : cases) {
    // set only adds, so a WATCHDOG_PID from the case before would otherwise still apply.
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    set(c.env);
    // Without a socket the interval is 0 whatever the other two say.
    setenv("NOTIFY_SOCKET", manager.address().c_str(), 1);
    EXPECT_EQ(service_notify_watchdog_interval(service_notify_from_environment()), c.interval)
        << (c.env.count("WATCHDOG_USEC") ? c.env.at("WATCHDOG_USEC") : "unset");
  }
}

TEST_F(ServiceNotify, AnUnusableNotifySocketIsReportedOnceAndSendsNothing) {
  set({{"NOTIFY_SOCKET", "vsock:2:1234"}});
  testing::internal::CaptureStderr();
  const service_notifier n = service_notify_from_environment();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "NOTIFY_SOCKET vsock:2:1234: not a Unix socket this daemon can reach; the service manager is not told\n");
  EXPECT_LT(n.socket.get(), 0);
  service_notify_ready(n);
}

}  // namespace
