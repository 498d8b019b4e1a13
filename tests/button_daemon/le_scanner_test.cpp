#include "le_scanner.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_link.h"
#include "device_paths.h"
#include "file_handle.h"
#include "hci_packets.h"
#include "press.h"
#include "process_util.h"
#include "scripted_controller.h"
#include "test_support.h"

namespace {

using strings = std::vector<std::string>;
using namespace std::chrono_literals;

const strings set_up_calls = {
    "open_dev 0",
    "dev_up 7 0",
    "send_req 7 ogf=0x03 ocf=0x0003 event=0x0E clen=0 rlen=1 timeout=1000",
    "send_req 7 ogf=0x08 ocf=0x0003 event=0x0E clen=0 rlen=9 timeout=1000",
    "get_filter 7",
    "set_filter 7 type=0x00000010 events=0x00000000,0x40000000 opcode=0x0000",
    "le_set_scan_enable 7 enable=0 dup=0 timeout=1000",
    "le_set_scan_parameters 7 type=1 interval=0x0010 window=0x0010 own=0 policy=0 timeout=1000",
    "le_set_scan_enable 7 enable=1 dup=0 timeout=1000",
};
const strings teardown_calls = {
    "le_set_scan_enable 7 enable=0 dup=0 timeout=1000",
    "set_filter 7 type=0x00001234 events=0x00005678,0x00009ABC opcode=0x0DEF",
    "close 7",
};

void restore_default_stop_handling(le_scanner& scanner) {
  le_scanner_release_stops(scanner);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  stop_requested = 0;
}

bool blocked(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

class Scanner : public ::testing::Test {
 protected:
  void TearDown() override { restore_default_stop_handling(scanner); }
  int open_quietly() {
    testing::internal::CaptureStderr();
    const int r = le_scanner_open(scanner);
    err = testing::internal::GetCapturedStderr();
    return r;
  }
  scripted_controller hci;
  le_scanner scanner{&hci};
  std::string err;
};

TEST_F(Scanner, SetUpMakesTheCallsInOrderAndLetsStopsInOnlyDuringWaits) {
  ASSERT_EQ(open_quietly(), le_scanner_on);
  EXPECT_EQ(err, "");
  EXPECT_EQ(hci.calls, set_up_calls);
  EXPECT_EQ(scanner.hci_socket, scripted_controller::socket);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    EXPECT_EQ(current.sa_handler, on_stop_signal);
    EXPECT_EQ(current.sa_flags & SA_RESTART, 0);
    EXPECT_TRUE(blocked(sig)) << sig;
    EXPECT_EQ(sigismember(&le_scanner_wait_mask(scanner), sig), 0) << sig;
  }
  // Everything else waits with the mask it had.
  EXPECT_FALSE(blocked(SIGUSR1));
  EXPECT_EQ(sigismember(&le_scanner_wait_mask(scanner), SIGUSR1), 0);

  EXPECT_EQ(le_scanner_close(scanner), 0);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    EXPECT_FALSE(blocked(sig)) << sig;
  }
}

TEST_F(Scanner, StopBeforeTheControllerIsOpenEndsSetUpQuietly) {
  // A stop that came before set-up (the daemon catches them from its start) is
  // pending; the wait for the controller lets it in.
  le_scanner_catch_stops(scanner);
  std::raise(SIGTERM);
  EXPECT_EQ(stop_requested, 0);
  EXPECT_EQ(open_quietly(), le_scanner_stopped);
  EXPECT_EQ(stop_requested, 1);
  EXPECT_EQ(err, "");
  EXPECT_EQ(hci.calls, strings{"open_dev 0"});
  struct sigaction current {};
  sigaction(SIGTERM, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
  EXPECT_FALSE(blocked(SIGTERM));
}

TEST_F(Scanner, SetUpFailures) {
  struct failure_case {
    const char* key;
    hci_result result;
    int status;  // non-zero: a reply status byte in place of a failed call
    int expected;
    std::string err;
  } cases[] = {
      {"open_dev", {-1, ENODEV}, 0, 1, "hci_open_dev: No such device\n"},
      {"dev_up", {-1, EALREADY}, 0, 0, ""},
      {"dev_up", {-1, EPERM}, 0, 1, "HCIDEVUP: Operation not permitted\n"},
      {"send_req/0x03", {-1, ETIMEDOUT}, 0, 0, "hci_reset(hci_send_req): Connection timed out\n"},
      {"send_req/0x03", {0, EAGAIN}, 0x0C, 0, "hci_reset(hci_send_req): Resource temporarily unavailable\n"},
      {"send_req/0x08",
       {-1, EIO},
       0,
       0,
       "hci_le_read_local_supported_features(hci_send_req): Input/output error\n"
       "LE features not available; controller may not be ready or not support LE.\n"},
      {"send_req/0x08",
       {0, 0},
       0x01,
       0,
       "hci_le_read_local_supported_features(hci_send_req): Success\n"
       "LE features not available; controller may not be ready or not support LE.\n"},
      {"get_filter", {-1, EBADF}, 0, 1, "getsockopt(HCI_FILTER): Bad file descriptor\n"},
      {"set_filter", {-1, EINVAL}, 0, 1, "setsockopt(HCI_FILTER): Invalid argument\n"},
      {"le_set_scan_enable/0", {-1, EIO}, 0, 0, ""},
      {"le_set_scan_enable/0", {-1, EPERM}, 0, 0, ""},
      {"le_set_scan_enable/0", {-1, ETIMEDOUT}, 0, 0, "hci_le_set_scan_enable(disable): Connection timed out\n"},
      {"le_set_scan_parameters",
       {-1, EIO},
       0,
       0,
       "hci_le_set_scan_parameters failed (EIO/EPERM); try enabling scan anyway.\n"},
      {"le_set_scan_parameters",
       {-1, EPERM},
       0,
       0,
       "hci_le_set_scan_parameters failed (EIO/EPERM); try enabling scan anyway.\n"},
      {"le_set_scan_parameters", {-1, EBUSY}, 0, 1, "hci_le_set_scan_parameters: Device or resource busy\n"},
      {"le_set_scan_enable/1", {-1, EIO}, 0, 1, "hci_le_set_scan_enable: Input/output error\n"},
  };
  for (const auto& c : cases) {
    restore_default_stop_handling(scanner);
    hci = scripted_controller{};
    scanner = le_scanner{&hci};
    if (c.status != 0) {
      hci.reply_status[c.key] = static_cast<uint8_t>(c.status);
    }
    hci.results[c.key] = c.result;
    const std::string name = std::string(c.key) + " " + std::to_string(c.result.error);
    EXPECT_EQ(open_quietly(), c.expected) << name;
    EXPECT_EQ(err, c.err) << name;
    if (c.expected == 0) {
      // Set-up went on to the end.
      EXPECT_EQ(hci.calls, set_up_calls) << name;
    } else if (std::string(c.key) == "open_dev") {
      EXPECT_EQ(hci.calls, strings{"open_dev 0"}) << name;  // nothing to close
    } else {
      ASSERT_FALSE(hci.calls.empty());
      EXPECT_EQ(hci.calls.back(), "close 7") << name;
      // The saved filter is not put back on the way out.
      EXPECT_EQ(std::count(hci.calls.begin(), hci.calls.end(), teardown_calls[1]), 0) << name;
      struct sigaction current {};
      sigaction(SIGTERM, nullptr, &current);
      EXPECT_EQ(current.sa_handler, SIG_DFL) << name;
      EXPECT_FALSE(blocked(SIGTERM)) << name;
    }
  }
}

TEST_F(Scanner, TeardownDisablesTheScanRestoresTheFilterAndCloses) {
  ASSERT_EQ(open_quietly(), 0);
  hci.calls.clear();
  // Every result ignored.
  hci.results["le_set_scan_enable/0"] = {-1, EIO};
  hci.results["set_filter"] = {-1, EBADF};
  EXPECT_EQ(le_scanner_close(scanner), 0);
  EXPECT_EQ(hci.calls, teardown_calls);
}

TEST_F(Scanner, StopSignalEndsABlockedReadAtOnce) {
  ASSERT_EQ(open_quietly(), 0);
  hci.calls.clear();
  hci.reads.push_back({{}, EINTR, 0});        // a signal that asks for nothing: read again
  hci.reads.push_back({{}, EINTR, SIGTERM});  // the read a stop signal interrupts
  hci.reads.push_back({hci_packets::acl_packet(), 0, 0});
  button_table table;
  button_config_init_table(table);
  // A clock that stands still: each wait is the whole silence limit, however slow
  // the machine.
  scanner.now_ms = [] { return uint64_t{5000}; };
  testing::internal::CaptureStderr();
  le_scanner_run(scanner, table, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(stop_requested, 1);
  EXPECT_EQ(hci.calls, (strings{"read 7 size=260 timeout=90000", "read 7 size=260 timeout=90000"}));
}

TEST_F(Scanner, SigintStopsTooAndAStopThatCameWhileBusyIsTakenBeforeTheNextWait) {
  ASSERT_EQ(open_quietly(), 0);
  hci.calls.clear();
  // Came while the daemon was busy: pending, not lost, and not left to a wait
  // (which an always-readable socket would never make take it).
  std::raise(SIGINT);
  EXPECT_EQ(stop_requested, 0);
  hci.reads.push_back({hci_packets::acl_packet(), 0, 0});
  button_table table;
  button_config_init_table(table);
  EXPECT_EQ(le_scanner_run(scanner, table, {}), 0);
  EXPECT_EQ(stop_requested, 1);
  EXPECT_EQ(hci.calls, strings{});
  EXPECT_EQ(hci.reads.size(), 1u);
}

class ScannerClock : public Scanner {
 protected:
  void SetUp() override {
    clock_ms = 100000;
    hci.clock = &clock_ms;
    scanner.now_ms = [] { return clock_ms; };
    scanner.quiet_limit_ms = 1000;
  }
  static uint64_t clock_ms;
};
uint64_t ScannerClock::clock_ms = 0;

TEST_F(ScannerClock, ASilentScanIsStartedAgainAndAFailureToRestartItEndsTheLoopWithFailure) {
  using namespace hci_packets;
  const bytes report = advertising_event({{"11:22:33:44:55:66", bytes{0x02, 0x01, 0x06}}});
  const std::string restarted = "no advertising report for 1.0 s while scanning; LE scan restarted\n";
  struct quiet_case {
    hci_result enable;  // what switching the scan on again gives
    int status;
    std::string err;
    strings calls;
  } cases[] = {
      {{0, 0},
       0,
       restarted + "read: Input/output error\n",
       // A report after 600 ms puts the limit off; then 1000 ms of nothing.
       {"read 7 size=260 timeout=1000", "read 7 size=260 timeout=1000",
        "le_set_scan_enable 7 enable=0 dup=0 timeout=1000", "le_set_scan_enable 7 enable=1 dup=0 timeout=1000",
        "read 7 size=260 timeout=1000"}},
      {{-1, EIO},
       1,
       restarted + "hci_le_set_scan_enable: Input/output error\n",
       {"read 7 size=260 timeout=1000", "read 7 size=260 timeout=1000",
        "le_set_scan_enable 7 enable=0 dup=0 timeout=1000", "le_set_scan_enable 7 enable=1 dup=0 timeout=1000"}},
  };
  for (const auto& c : cases) {
    restore_default_stop_handling(scanner);
    hci = scripted_controller{};
    hci.clock = &clock_ms;
    ASSERT_EQ(open_quietly(), 0);
    hci.calls.clear();
    hci.results["le_set_scan_enable/1"] = c.enable;
    hci.reads.push_back({report, 0, 0, 600});
    hci.reads.push_back({{}, ETIMEDOUT, 0});
    button_table table;
    button_config_init_table(table);
    testing::internal::CaptureStderr();
    EXPECT_EQ(le_scanner_run(scanner, table, {}), c.status) << c.status;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.status;
    EXPECT_EQ(hci.calls, c.calls) << c.status;
  }
}

TEST_F(ScannerClock, ARestartedScanIsSaidOnceASilenceAndAgainOnlyAfterAnHourOfIt) {
  using namespace hci_packets;
  const bytes report = advertising_event({{"11:22:33:44:55:66", bytes{0x02, 0x01, 0x06}}});
  struct silence_case {
    uint64_t limit_ms;
    int quiet_waits;  // whole silence limits without a report
    std::string err;
  } cases[] = {
      {1000, 3,
       "no advertising report for 1.0 s while scanning; LE scan restarted\n"
       "advertising reports again after 3.5 s without one\n"},
      {1000000, 5,
       "no advertising report for 1000.0 s while scanning; LE scan restarted\n"
       "no advertising report for 5000.0 s while scanning; LE scan restarted\n"
       "advertising reports again after 5000.5 s without one\n"},
  };
  for (const auto& c : cases) {
    restore_default_stop_handling(scanner);
    hci = scripted_controller{};
    hci.clock = &clock_ms;
    clock_ms = 100000;
    scanner.quiet_limit_ms = c.limit_ms;
    ASSERT_EQ(open_quietly(), 0);
    hci.calls.clear();
    for (int i = 0; i < c.quiet_waits; ++i) hci.reads.push_back({{}, ETIMEDOUT, 0});
    hci.reads.push_back({report, 0, 0, 500});
    button_table table;
    button_config_init_table(table);
    testing::internal::CaptureStderr();
    EXPECT_EQ(le_scanner_run(scanner, table, {}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err + "read: Input/output error\n") << c.limit_ms;
    // Restarted at every silence limit all the same.
    EXPECT_EQ(std::count(hci.calls.begin(), hci.calls.end(), "le_set_scan_enable 7 enable=1 dup=0 timeout=1000"),
              c.quiet_waits)
        << c.limit_ms;
  }
}

TEST_F(ScannerClock, TheWatchdogIsPingedInTimeWhileNothingArrives) {
  test_support::temp_dir dir;
  test_support::notify_listener manager((dir.path() / "notify").string());
  setenv("NOTIFY_SOCKET", manager.address().c_str(), 1);
  setenv("WATCHDOG_USEC", "400000", 1);
  const service_notifier notifier = service_notify_from_environment();
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  scanner.notifier = &notifier;
  scanner.quiet_limit_ms = 90000;
  // No Redis: the daemon is not ready, and says what it waits for.
  const std::string socket = (dir.path() / "redis.sock").string();
  bus_set_process_link(bus_link_open(socket));
  ASSERT_EQ(open_quietly(), 0);
  hci.calls.clear();
  using namespace hci_packets;
  // Silence, a report 150 ms into a wait, silence.
  hci.reads.push_back({{}, ETIMEDOUT, 0});
  hci.reads.push_back({advertising_event({{"11:22:33:44:55:66", bytes{0x02, 0x01, 0x06}}}), 0, 0, 150});
  hci.reads.push_back({{}, ETIMEDOUT, 0});
  hci.reads.push_back({{}, ETIMEDOUT, 0});
  button_table table;
  button_config_init_table(table);
  testing::internal::CaptureStderr();
  EXPECT_EQ(le_scanner_run(scanner, table, {}), 0);
  testing::internal::GetCapturedStderr();
  // Never a wait longer than what is left to the next ping, half the period.
  EXPECT_EQ(hci.calls,
            (strings{"read 7 size=260 timeout=200", "read 7 size=260 timeout=200", "read 7 size=260 timeout=50",
                     "read 7 size=260 timeout=200", "read 7 size=260 timeout=200"}));
  strings told;
  for (auto n = manager.next(0ms); !n.text.empty(); n = manager.next(0ms)) told.push_back(n.text);
  EXPECT_EQ(told,
            (strings{"WATCHDOG=1",
                     "STATUS=waiting for Redis at " + socket + "; scanning; 0 buttons bound, 0 presses since start",
                     "WATCHDOG=1", "WATCHDOG=1", "WATCHDOG=1"}));
}

// The BlueZ controller's wait, on a pipe standing in for the HCI socket: data
// is read as it comes, and a pending stop ends the wait on an empty socket.
TEST_F(Scanner, BluezReadWaitsWithTheStopSignalsLetIn) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const unique_fd in(ends[0]), out(ends[1]);
  auto bluez = hci_controller_make_bluez();
  le_scanner_catch_stops(scanner);
  uint8_t buffer[8] = {};
  ASSERT_EQ(write(out.get(), "\x04\x3E", 2), 2);
  uint64_t arrival_ms = 0;
  hci_result r = bluez->read(in.get(), buffer, sizeof buffer, le_scanner_wait_mask(scanner), -1, arrival_ms);
  EXPECT_EQ(r.value, 2);
  EXPECT_EQ(buffer[1], 0x3E);

  std::raise(SIGTERM);
  r = bluez->read(in.get(), buffer, sizeof buffer, le_scanner_wait_mask(scanner), -1, arrival_ms);
  EXPECT_EQ(r.value, -1);
  EXPECT_EQ(r.error, EINTR);
  EXPECT_EQ(stop_requested, 1);
}

class ScannerWithBus : public test_support::device_root_test {
 protected:
  void TearDown() override {
    restore_default_stop_handling(scanner);
    test_support::device_root_test::TearDown();
  }
  scripted_controller hci;
  le_scanner scanner{&hci};
};

TEST_F(ScannerWithBus, ReadLoopHandsOnlyAdvertisingReportsToTheWalkAndEndsAtAReadError) {
  using namespace hci_packets;
  bus_set_process_link(bus_link_open(device_paths::resolve(device_paths::redis_socket)));
  std::filesystem::create_directories(at("/oem/etc"));
  testing::internal::CaptureStderr();
  ASSERT_EQ(le_scanner_open(scanner), 0);
  button_table table;
  button_config_init_table(table);
  table.enabled = 1;
  str2ba("AA:BB:CC:DD:EE:01", &table.devices[table.count++].device_address);

  // A connection-complete subevent whose bytes would read as a press at the
  // places of a report, a four-byte event, then one real press.
  bytes fake = advertising_event({{"AA:BB:CC:DD:EE:01", press_data(1)}});
  fake[3] = 0x01;
  hci.reads.push_back({fake, 0, 0});
  hci.reads.push_back({{0x04, 0x3E, 0x01, 0x02}, 0, 0});
  hci.reads.push_back({advertising_event({{"AA:BB:CC:DD:EE:01", press_data(2)}}), 0, 0});
  hci.reads.push_back({{}, EIO, 0});
  testing::internal::CaptureStdout();
  le_scanner_run(scanner, table, {});
  EXPECT_EQ(le_scanner_close(scanner), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "read: Input/output error\n");

  EXPECT_EQ(out,
            "match: AA:BB:CC:DD:EE:01\nBluetooth key status count: 1\n"
            "bluetooth-channel [{\"type\":\"Bluetooth\",\"key_action\":\"yes\",\"key_status\":1}]\n");
  EXPECT_EQ(redis_.list("bluetooth-channel"),
            strings{"{\"type\":\"Bluetooth\",\"key_action\":\"yes\",\"key_status\":1}"});
  EXPECT_EQ(redis_.list("writelog-channel"), strings{"BUTTON, Bluetooth Button Pressed ,CardID: AA:BB:CC:DD:EE:01"});
  EXPECT_EQ(test_support::read_file(at("/oem/etc/bluetooth_log.conf")), "[AA:BB:CC:DD:EE:01]\nseq=2\n");
  EXPECT_EQ(strings(hci.calls.end() - 3, hci.calls.end()), teardown_calls);
}

// Each scanner keeps its press counter, its waiting presses and its caught
// signals in its own record: a second one in the same process starts afresh.
TEST_F(ScannerWithBus, TwoScannersInOneProcessShareNoState) {
  using namespace hci_packets;
  bus_set_process_link(bus_link_open(device_paths::resolve(device_paths::redis_socket)));
  std::filesystem::create_directories(at("/oem/etc"));
  scripted_controller other_hci;
  le_scanner other{&other_hci};
  button_table tables[2];
  for (button_table& table : tables) {
    button_config_init_table(table);
    table.enabled = 1;
    str2ba("AA:BB:CC:DD:EE:01", &table.devices[table.count++].device_address);
  }
  hci.reads.push_back({advertising_event({{"AA:BB:CC:DD:EE:01", press_data(1)}}), 0, 0});
  other_hci.reads.push_back({advertising_event({{"AA:BB:CC:DD:EE:01", press_data(2)}}), 0, 0});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(le_scanner_open(scanner), le_scanner_on);
  EXPECT_TRUE(scanner.signals.caught);
  EXPECT_FALSE(other.signals.caught);
  EXPECT_EQ(le_scanner_run(scanner, tables[0], {}), 0);
  EXPECT_EQ(le_scanner_close(scanner), 0);
  ASSERT_EQ(le_scanner_open(other), le_scanner_on);
  EXPECT_EQ(le_scanner_run(other, tables[1], {}), 0);
  EXPECT_EQ(le_scanner_close(other), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(scanner.publisher.key_status, 1);
  EXPECT_EQ(other.publisher.key_status, 1);
  EXPECT_EQ(scanner.presses, 1u);
  EXPECT_EQ(other.presses, 1u);
  const std::string one_press =
      "match: AA:BB:CC:DD:EE:01\nBluetooth key status count: 1\n"
      "bluetooth-channel [{\"type\":\"Bluetooth\",\"key_action\":\"yes\",\"key_status\":1}]\n";
  EXPECT_EQ(out, one_press + one_press);
}

// The scanner as the daemon runs it, on a scripted controller that gives each
// advert its arrival time, against the real server: the test's clock moves only
// as the script says, so the outcome does not hang on the machine's speed.
class ScannerBurst : public ScannerWithBus {
 protected:
  void SetUp() override {
    ScannerWithBus::SetUp();
    process_ignore_sigpipe();  // as the daemon does: a server that went away is found by a write
    bus_set_process_link(bus_link_open(device_paths::resolve(device_paths::redis_socket)));
    std::filesystem::create_directories(at("/oem/etc"));
    clock_ms = start_ms;
    hci.clock = &clock_ms;
    scanner.now_ms = [] { return clock_ms; };
    testing::internal::CaptureStderr();
    ASSERT_EQ(le_scanner_open(scanner), 0);
    testing::internal::GetCapturedStderr();
    hci.calls.clear();
    button_config_init_table(table);
    table.enabled = 1;
  }
  void TearDown() override {
    if (redis_.running()) kill(redis_.pid(), SIGCONT);
    ScannerWithBus::TearDown();
  }
  void bind(const std::string& address) { str2ba(address.c_str(), &table.devices[table.count++].device_address); }
  // An advert of `address` with press `seq` that reached the host at `at_ms`
  // and is read at once: a backlog that drains.
  void advert(const std::string& address, uint16_t seq, uint64_t at_ms, std::function<void()> before = nullptr) {
    scripted_read r;
    r.packet = hci_packets::advertising_event({{address, hci_packets::press_data(seq)}});
    r.arrival_ms = at_ms;
    r.before = std::move(before);
    hci.reads.push_back(std::move(r));
  }
  // A wait in which nothing comes, until no press waits for Redis any more; the
  // clock reads `now_ms` from its start (when the link comes back).
  void quiet_until_delivered(uint64_t now_ms, std::function<void()> before) {
    scripted_read r;
    r.error = ETIMEDOUT;
    r.before = [now_ms, before = std::move(before)] {
      clock_ms = now_ms;
      if (before) before();
    };
    r.hold_while = [this] { return press_waiting_count(scanner.publisher) > 0; };
    hci.reads.push_back(std::move(r));
  }
  int run() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = le_scanner_run(scanner, table, {});
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return status;
  }
  static strings oldest_first(strings list) {
    std::reverse(list.begin(), list.end());
    return list;
  }

  static constexpr uint64_t start_ms = 1000000;
  static uint64_t clock_ms;
  button_table table;
  std::string out, err;
};
uint64_t ScannerBurst::clock_ms = 0;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string json_of(int key_status) {
  return "{\"type\":\"Bluetooth\",\"key_action\":\"yes\",\"key_status\":" + std::to_string(key_status) + "}";
}

TEST_F(ScannerBurst, AButtonPressedEvery2500msWhileRedisHangsHasEveryPressAcceptedAndDeliveredOnceInOrder) {
  const std::string A1 = "AA:BB:CC:DD:EE:01";
  bind(A1);
  // Press k at 2.5 k s, advertised ten times, 100 ms apart. Redis hangs from
  // press 1 to press 8 (20 s); press 9 comes once it answers again. All the
  // adverts are read at once, as a socket backlog drains after a hold-up.
  constexpr int presses = 10;
  for (int k = 0; k < presses; ++k) {
    const uint64_t pressed = start_ms + 2500 * k;
    std::function<void()> stall;
    if (k == 1) stall = [this] { ASSERT_EQ(kill(redis_.pid(), SIGSTOP), 0); };
    if (k == presses - 1) quiet_until_delivered(pressed - 500, [this] { kill(redis_.pid(), SIGCONT); });
    for (int repeat = 0; repeat < 10; ++repeat) {
      advert(A1, static_cast<uint16_t>(k + 1), pressed + 100 * repeat, repeat == 0 ? stall : nullptr);
    }
  }
  EXPECT_EQ(run(), 0);

  const size_t accepted = count_of(out, "match: ");
  const strings events = oldest_first(redis_.list("bluetooth-channel"));
  const strings records = redis_.list("writelog-channel");
  std::printf("[ measured ] Redis hung for 20 s: %d presses made, %zu accepted, %zu events and %zu records delivered\n",
              presses, accepted, events.size(), records.size());
  EXPECT_EQ(accepted, static_cast<size_t>(presses));
  strings expected;
  for (int k = 0; k < presses; ++k) expected.push_back(json_of(k % 2 + 1));
  EXPECT_EQ(events, expected);
  EXPECT_EQ(records, strings(presses, "BUTTON, Bluetooth Button Pressed ,CardID: " + A1));
  EXPECT_EQ(test_support::read_file(at("/oem/etc/bluetooth_log.conf")), "[AA:BB:CC:DD:EE:01]\nseq=10\n");
  // The first press into the hang waited for its reply, which came late: it is
  // unconfirmed and not sent again (the server applied both its pushes once it
  // ran again); the seven after it waited in memory, and only they count as late.
  EXPECT_EQ(err,
            "press of AA:BB:CC:DD:EE:01 unconfirmed: no reply within 1 s; Redis may still apply its event and log "
            "record (both or neither), so they are not sent again\n"
            "Redis unreachable (the server does not answer): presses kept in memory until it is back "
            "(at most 64, for 30 s)\n"
            "7 presses delivered late\n"
            "read: Input/output error\n");
}

// A press sent into a stopped server, then a stop of the daemon before the
// server runs again: the press is neither split (its event without its log
// record) nor counted as lost, and the line at the stop counts only the press
// that never left.
TEST_F(ScannerBurst, APressSentIntoAStoppedServerArrivesWholeLaterAndOnlyThoseThatNeverLeftAreCountedLost) {
  const std::string A1 = "AA:BB:CC:DD:EE:01", A2 = "AA:BB:CC:DD:EE:02";
  bind(A1);
  bind(A2);
  advert(A1, 1, start_ms, [this] { ASSERT_EQ(kill(redis_.pid(), SIGSTOP), 0); });
  scripted_read second;
  second.packet = hci_packets::advertising_event({{A2, hci_packets::press_data(1)}});
  second.arrival_ms = start_ms + 100;
  second.raise_after = SIGTERM;
  hci.reads.push_back(std::move(second));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(count_of(out, "match: "), 2u);
  EXPECT_EQ(err,
            "press of AA:BB:CC:DD:EE:01 unconfirmed: no reply within 1 s; Redis may still apply its event and log "
            "record (both or neither), so they are not sent again\n"
            "Redis unreachable (the server does not answer): presses kept in memory until it is back "
            "(at most 64, for 30 s)\n"
            "1 press not delivered: stopped while they waited for Redis\n");
  ASSERT_EQ(kill(redis_.pid(), SIGCONT), 0);
  EXPECT_TRUE(test_support::wait_until([this] { return redis_.list("writelog-channel").size() == 1; }));
  EXPECT_EQ(redis_.list("bluetooth-channel"), strings{json_of(1)});
  EXPECT_EQ(redis_.list("writelog-channel"), strings{"BUTTON, Bluetooth Button Pressed ,CardID: " + A1});
}

// A server restarted with a data set to load answers LOADING for a while. The
// presses of that while wait as they do while it is away, and reach both lists
// once, in order, when it has loaded. The load is slowed down per key
// (key-load-delay) until the presses have met it, then let go: the test waits
// on what the server says, not on the machine's speed.
TEST_F(ScannerBurst, PressesWhileRedisLoadsItsDataSetWaitAndArriveOnceInOrder) {
  // A data set to load, saved while nothing of the presses is in it.
  auto populated = redis_.command(
      {"EVAL", "for i = 1, 20000 do redis.call('SET', 'key:' .. i, string.rep('v', 100)) end return 1", "0"});
  ASSERT_TRUE(populated && populated->type == REDIS_REPLY_INTEGER);
  auto saved = redis_.command({"SAVE"});
  ASSERT_TRUE(saved && saved->type == REDIS_REPLY_STATUS);
  strings buttons;
  for (int i = 0; i < 10; ++i) {
    char text[18];
    std::snprintf(text, sizeof text, "AA:BB:CC:DD:EE:%02X", i + 1);
    buttons.emplace_back(text);
    bind(text);
  }
  std::unique_ptr<test_support::child_process> loading;
  const auto loading_answer = [this] {
    auto r = redis_.command({"PING"});
    return r && r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : std::string();
  };
  strings before_restart_events, before_restart_records;
  for (int i = 0; i < 10; ++i) {
    std::function<void()> change;
    if (i == 3) {
      // The lists go with the server (it saves nothing at its stop): read first.
      change = [&] {
        before_restart_events = oldest_first(redis_.list("bluetooth-channel"));
        before_restart_records = oldest_first(redis_.list("writelog-channel"));
        redis_.stop();
        loading = std::make_unique<test_support::child_process>(
            std::vector<std::string>{"redis-server", "--port", "0", "--unixsocket", redis_.socket_path(),
                                     "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir",
                                     root().string(), "--key-load-delay", "1000",
                                     "--loading-process-events-interval-bytes", "1024"},
            std::map<std::string, std::string>{}, root() / "loading");
        ASSERT_TRUE(test_support::wait_until([&] { return loading_answer().rfind("LOADING ", 0) == 0; }));
      };
    }
    if (i == 9) {
      quiet_until_delivered(start_ms + 250 * i, [&] {
        EXPECT_EQ(loading_answer().rfind("LOADING ", 0), 0u);  // still loading: the presses met it
        auto r = redis_.command({"CONFIG", "SET", "key-load-delay", "0"});
        EXPECT_TRUE(r && r->type == REDIS_REPLY_STATUS);
      });
    }
    advert(buttons[i], 7, start_ms + 250 * i, change);
  }
  EXPECT_EQ(run(), 0);

  strings events = before_restart_events, records = before_restart_records;
  for (const auto& e : oldest_first(redis_.list("bluetooth-channel"))) events.push_back(e);
  for (const auto& r : oldest_first(redis_.list("writelog-channel"))) records.push_back(r);
  strings expected_events, expected_records;
  for (int i = 0; i < 10; ++i) {
    expected_events.push_back(json_of(i % 2 + 1));
    expected_records.push_back("BUTTON, Bluetooth Button Pressed ,CardID: " + buttons[i]);
  }
  EXPECT_EQ(before_restart_records.size(), 3u);
  EXPECT_EQ(events, expected_events);
  EXPECT_EQ(records, expected_records);
  const auto keys = redis_.command({"DBSIZE"});
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->integer, 20002);  // the data set loaded whole, and the two lists
  EXPECT_EQ(err,
            "Redis not ready (LOADING Redis is loading the dataset in memory): presses kept in memory until it "
            "takes them (at most 64, for 30 s)\n"
            "6 presses delivered late\n"
            "read: Input/output error\n");
}

TEST_F(ScannerBurst, PressesWhileRedisRestartsAreDeliveredOnceInOrderWhenItIsBack) {
  strings buttons;
  for (int i = 0; i < 12; ++i) {
    char text[18];
    std::snprintf(text, sizeof text, "AA:BB:CC:DD:EE:%02X", i + 1);
    buttons.emplace_back(text);
    bind(text);
  }
  strings before_restart_events, before_restart_records;
  for (int i = 0; i < 12; ++i) {
    std::function<void()> change;
    if (i == 4) {
      // The server goes away with what it holds: read it first.
      change = [&] {
        before_restart_events = oldest_first(redis_.list("bluetooth-channel"));
        before_restart_records = oldest_first(redis_.list("writelog-channel"));
        redis_.stop();
      };
    }
    if (i == 8) quiet_until_delivered(start_ms + 250 * i, [this] { redis_.start(); });
    advert(buttons[i], 7, start_ms + 250 * i, change);
  }
  EXPECT_EQ(run(), 0);

  strings records = before_restart_records;
  for (const auto& r : oldest_first(redis_.list("writelog-channel"))) records.push_back(r);
  strings events = before_restart_events;
  for (const auto& e : oldest_first(redis_.list("bluetooth-channel"))) events.push_back(e);
  std::printf(
      "[ measured ] Redis restarted in a burst: 12 presses made, %zu accepted, %zu events and %zu records "
      "delivered\n",
      count_of(out, "match: "), events.size(), records.size());
  strings expected_records, expected_events;
  for (int i = 0; i < 12; ++i) {
    expected_records.push_back("BUTTON, Bluetooth Button Pressed ,CardID: " + buttons[i]);
    expected_events.push_back(json_of(i % 2 + 1));
  }
  EXPECT_EQ(before_restart_records.size(), 4u);
  EXPECT_EQ(records, expected_records);
  EXPECT_EQ(events, expected_events);
  EXPECT_EQ(err,
            "Redis unreachable (No such file or directory): presses kept in memory until it is back "
            "(at most 64, for 30 s)\n"
            "4 presses delivered late\n"
            "read: Input/output error\n");
}

TEST_F(ScannerBurst, AtMost64PressesWaitAndNoneOlderThan30sGoesOut) {
  // 64 buttons, one press each, then the first two again 3 s later: 66 presses
  // while Redis is away. The two oldest make room; Redis comes back 31 s after
  // the first presses, so those of them that still wait are too old by then,
  // and only the two late ones go out.
  redis_.stop();
  strings buttons;
  for (int i = 0; i < 64; ++i) {
    char text[18];
    std::snprintf(text, sizeof text, "AA:BB:CC:DD:EE:%02X", i + 1);
    buttons.emplace_back(text);
    bind(text);
    advert(text, 1, start_ms + 10 * i);
  }
  advert(buttons[0], 2, start_ms + 3000);
  advert(buttons[1], 2, start_ms + 3010);
  quiet_until_delivered(start_ms + 31000, [this] { redis_.start(); });
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(count_of(out, "match: "), 66u);
  EXPECT_EQ(oldest_first(redis_.list("writelog-channel")),
            (strings{"BUTTON, Bluetooth Button Pressed ,CardID: " + buttons[0],
                     "BUTTON, Bluetooth Button Pressed ,CardID: " + buttons[1]}));
  EXPECT_EQ(redis_.list("bluetooth-channel").size(), 2u);
  EXPECT_EQ(err,
            "Redis unreachable (No such file or directory): presses kept in memory until it is back "
            "(at most 64, for 30 s)\n"
            "more than 64 presses waiting for Redis; the oldest dropped\n"
            "62 presses dropped: older than 30 s when Redis came back\n"
            "2 presses delivered late\n"
            "read: Input/output error\n");
}

TEST_F(ScannerBurst, AStopTakesEffectBetweenEventsAndTheEventInHandIsHandledWhole) {
  const std::string A1 = "AA:BB:CC:DD:EE:01", A2 = "AA:BB:CC:DD:EE:02", A3 = "AA:BB:CC:DD:EE:03";
  bind(A1);
  bind(A2);
  bind(A3);
  using namespace hci_packets;
  // The stop comes while the first event is handled: both its presses go out
  // and are stored; the next event stays unread.
  hci.reads.push_back({advertising_event({{A1, press_data(1)}, {A2, press_data(2)}}), 0, 0, 0, SIGTERM, start_ms});
  hci.reads.push_back({advertising_event({{A3, press_data(3)}}), 0, 0, 0, 0, start_ms + 10});
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(stop_requested, 1);
  EXPECT_EQ(count_of(out, "match: "), 2u);
  EXPECT_EQ(
      oldest_first(redis_.list("writelog-channel")),
      (strings{"BUTTON, Bluetooth Button Pressed ,CardID: " + A1, "BUTTON, Bluetooth Button Pressed ,CardID: " + A2}));
  EXPECT_EQ(test_support::read_file(at("/oem/etc/bluetooth_log.conf")),
            "[AA:BB:CC:DD:EE:01]\nseq=1\n\n[AA:BB:CC:DD:EE:02]\nseq=2\n");
  EXPECT_EQ(hci.reads.size(), 1u);
  EXPECT_EQ(err, "");
}

// The silence limit is the scanner record's: a scan that goes quiet is started
// again, and a press after the restart is reported as any other.
TEST_F(ScannerBurst, AScanThatGoesQuietIsStartedAgainAndAPressAfterItIsReported) {
  const std::string A1 = "AA:BB:CC:DD:EE:01";
  bind(A1);
  scanner.quiet_limit_ms = 300;
  hci.reads.push_back({{}, ETIMEDOUT, 0});
  scripted_read press;
  press.packet = hci_packets::advertising_event({{A1, hci_packets::press_data(5)}});
  press.wait_ms = 100;
  hci.reads.push_back(std::move(press));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(err,
            "no advertising report for 0.3 s while scanning; LE scan restarted\n"
            "advertising reports again after 0.4 s without one\n"
            "read: Input/output error\n");
  EXPECT_EQ(count_of(out, "match: " + A1), 1u);
  EXPECT_EQ(std::count(hci.calls.begin(), hci.calls.end(), "le_set_scan_enable 7 enable=1 dup=0 timeout=1000"), 1);
  EXPECT_EQ(redis_.list("bluetooth-channel").size(), 1u);
}

class ScannerSupervised : public ScannerBurst {
 protected:
  void notify(const char* watchdog_usec) {
    listener = std::make_unique<test_support::notify_listener>((root() / "notify").string());
    setenv("NOTIFY_SOCKET", listener->address().c_str(), 1);
    if (watchdog_usec != nullptr) setenv("WATCHDOG_USEC", watchdog_usec, 1);
    notifier = service_notify_from_environment();
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    scanner.notifier = &notifier;
  }
  strings told() {
    strings all;
    for (auto n = listener->next(0ms); !n.text.empty(); n = listener->next(0ms)) all.push_back(n.text);
    return all;
  }
  std::unique_ptr<test_support::notify_listener> listener;
  service_notifier notifier;
};

TEST_F(ScannerSupervised, ReadyOnlyOnceRedisIsUpAndUntilThenTheStatusSaysWhatItWaitsFor) {
  // Started while Redis is away.
  redis_.stop();
  bus_set_process_link(bus_link_open(device_paths::resolve(device_paths::redis_socket)));
  notify(nullptr);
  bind("AA:BB:CC:DD:EE:01");
  scripted_read quiet;
  quiet.error = ETIMEDOUT;
  hci.reads.push_back(quiet);
  quiet.before = [this] { redis_.start(); };
  quiet.hold_while = [] { return !bus_link_up(); };
  hci.reads.push_back(quiet);
  hci.reads.push_back({{}, ETIMEDOUT, 0});
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(told(), (strings{"STATUS=waiting for Redis at " + redis_.socket_path() +
                                 "; scanning; 1 button bound, 0 presses since start",
                             "READY=1", "STATUS=scanning; 1 button bound, 0 presses since start"}));
  // Waiting on the link, the loop looks again within a quarter of a second.
  EXPECT_EQ(hci.calls.front(), "read 7 size=260 timeout=250");
}

TEST_F(ScannerSupervised, TheWatchdogHearsFromTheLoopWhileAPressWaitsForRedis) {
  notify("400000");          // a ping every 200 ms
  scanner.now_ms = nullptr;  // the real clock: the wait for Redis is real
  const std::string A1 = "AA:BB:CC:DD:EE:01";
  bind(A1);
  advert(A1, 1, press_now_ms(), [this] { ASSERT_EQ(kill(redis_.pid(), SIGSTOP), 0); });
  scripted_read quiet;
  quiet.error = ETIMEDOUT;
  quiet.before = [this] { kill(redis_.pid(), SIGCONT); };
  quiet.hold_while = [this] { return press_waiting_count(scanner.publisher) > 0; };
  hci.reads.push_back(quiet);
  EXPECT_EQ(run(), 0);
  const strings all = told();
  // Between the status before the press and the one after it, the event's wait
  // for Redis (a whole second) is not a silence.
  const auto before = std::find(all.begin(), all.end(), "STATUS=scanning; 1 button bound, 0 presses since start");
  const auto after = std::find_if(all.begin(), all.end(), [](const std::string& m) {
    return m.rfind("STATUS=scanning; 1 button bound, 1 press since start", 0) == 0;
  });
  ASSERT_NE(before, all.end());
  ASSERT_NE(after, all.end());
  EXPECT_GE(std::count(before, after, "WATCHDOG=1"), 2) << testing::PrintToString(all);
  EXPECT_EQ(redis_.list("writelog-channel").size(), 1u);
}

}  // namespace
