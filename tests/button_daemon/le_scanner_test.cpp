#include "le_scanner.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_link.h"
#include "device_paths.h"
#include "file_handle.h"
#include "hci_packets.h"
#include "press.h"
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

void restore_default_stop_handling() {
  stop_signals_release();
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
  void TearDown() override { restore_default_stop_handling(); }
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
  ASSERT_EQ(open_quietly(), scanner_on);
  EXPECT_EQ(err, "");
  EXPECT_EQ(hci.calls, set_up_calls);
  EXPECT_EQ(scanner.hci_socket, scripted_controller::socket);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    EXPECT_EQ(current.sa_handler, on_stop_signal);
    EXPECT_EQ(current.sa_flags & SA_RESTART, 0);
    EXPECT_TRUE(blocked(sig)) << sig;
    EXPECT_EQ(sigismember(&stop_wait_mask(), sig), 0) << sig;
  }
  // Everything else waits with the mask it had.
  EXPECT_FALSE(blocked(SIGUSR1));
  EXPECT_EQ(sigismember(&stop_wait_mask(), SIGUSR1), 0);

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
  stop_signals_catch();
  std::raise(SIGTERM);
  EXPECT_EQ(stop_requested, 0);
  EXPECT_EQ(open_quietly(), scanner_stopped);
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
      {"send_req/0x08", {-1, EIO}, 0, 0,
       "hci_le_read_local_supported_features(hci_send_req): Input/output error\n"
       "LE features not available; controller may not be ready or not support LE.\n"},
      {"send_req/0x08", {0, 0}, 0x01, 0,
       "hci_le_read_local_supported_features(hci_send_req): Success\n"
       "LE features not available; controller may not be ready or not support LE.\n"},
      {"get_filter", {-1, EBADF}, 0, 1, "getsockopt(HCI_FILTER): Bad file descriptor\n"},
      {"set_filter", {-1, EINVAL}, 0, 1, "setsockopt(HCI_FILTER): Invalid argument\n"},
      {"le_set_scan_enable/0", {-1, EIO}, 0, 0, ""},
      {"le_set_scan_enable/0", {-1, EPERM}, 0, 0, ""},
      {"le_set_scan_enable/0", {-1, ETIMEDOUT}, 0, 0, "hci_le_set_scan_enable(disable): Connection timed out\n"},
      {"le_set_scan_parameters", {-1, EIO}, 0, 0,
       "hci_le_set_scan_parameters failed (EIO/EPERM); try enabling scan anyway.\n"},
      {"le_set_scan_parameters", {-1, EPERM}, 0, 0,
       "hci_le_set_scan_parameters failed (EIO/EPERM); try enabling scan anyway.\n"},
      {"le_set_scan_parameters", {-1, EBUSY}, 0, 1, "hci_le_set_scan_parameters: Device or resource busy\n"},
      {"le_set_scan_enable/1", {-1, EIO}, 0, 1, "hci_le_set_scan_enable: Input/output error\n"},
  };
  for (const auto& c : cases) {
    restore_default_stop_handling();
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
  button_table_init(table);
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
  button_table_init(table);
  EXPECT_EQ(le_scanner_run(scanner, table, {}), 0);
  EXPECT_EQ(stop_requested, 1);
  EXPECT_EQ(hci.calls, strings{});
  EXPECT_EQ(hci.reads.size(), 1u);
}

TEST_F(Scanner, NoPressGoesOutOnceAStopIsPendingAndItIsNotStoredEither) {
  ASSERT_EQ(open_quietly(), 0);
  hci.calls.clear();
  button_table table;
  button_table_init(table);
  table.enabled = 1;
  str2ba("AA:BB:CC:DD:EE:01", &table.devices[table.count++].device_address);
  str2ba("AA:BB:CC:DD:EE:02", &table.devices[table.count++].device_address);
  using namespace hci_packets;
  // The stop comes while the first event is handled; the second button's press
  // in the same event and the next event's press stay where they are.
  hci.reads.push_back({advertising_event({{"AA:BB:CC:DD:EE:01", press_data(1)}}), 0, 0, 0, SIGTERM});
  hci.reads.push_back({advertising_event({{"AA:BB:CC:DD:EE:02", press_data(2)}}), 0, 0});
  testing::internal::CaptureStdout();
  EXPECT_EQ(le_scanner_run(scanner, table, {}), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");  // the first press saw the stop pending too
  EXPECT_EQ(stop_requested, 1);
  EXPECT_EQ(scanner.presses, 0u);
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
      {{0, 0}, 0, restarted + "read: Input/output error\n",
       // A report after 600 ms puts the limit off; then 1000 ms of nothing.
       {"read 7 size=260 timeout=1000", "read 7 size=260 timeout=1000",
        "le_set_scan_enable 7 enable=0 dup=0 timeout=1000", "le_set_scan_enable 7 enable=1 dup=0 timeout=1000",
        "read 7 size=260 timeout=1000"}},
      {{-1, EIO}, 1, restarted + "hci_le_set_scan_enable: Input/output error\n",
       {"read 7 size=260 timeout=1000", "read 7 size=260 timeout=1000",
        "le_set_scan_enable 7 enable=0 dup=0 timeout=1000", "le_set_scan_enable 7 enable=1 dup=0 timeout=1000"}},
  };
  for (const auto& c : cases) {
    restore_default_stop_handling();
    hci = scripted_controller{};
    hci.clock = &clock_ms;
    ASSERT_EQ(open_quietly(), 0);
    hci.calls.clear();
    hci.results["le_set_scan_enable/1"] = c.enable;
    hci.reads.push_back({report, 0, 0, 600});
    hci.reads.push_back({{}, ETIMEDOUT, 0});
    button_table table;
    button_table_init(table);
    testing::internal::CaptureStderr();
    EXPECT_EQ(le_scanner_run(scanner, table, {}), c.status) << c.status;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.status;
    EXPECT_EQ(hci.calls, c.calls) << c.status;
  }
}

TEST_F(ScannerClock, TheWatchdogIsPingedInTimeWhileNothingArrives) {
  test_support::temp_dir dir;
  test_support::notify_listener manager((dir.path() / "notify").string());
  setenv("NOTIFY_SOCKET", manager.address().c_str(), 1);
  setenv("WATCHDOG_USEC", "400000", 1);
  const service_notifier notifier = service_notifier_from_environment();
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  scanner.notifier = &notifier;
  scanner.quiet_limit_ms = 90000;
  ASSERT_EQ(open_quietly(), 0);
  hci.calls.clear();
  using namespace hci_packets;
  // Silence, a report 150 ms into a wait, silence.
  hci.reads.push_back({{}, ETIMEDOUT, 0});
  hci.reads.push_back({advertising_event({{"11:22:33:44:55:66", bytes{0x02, 0x01, 0x06}}}), 0, 0, 150});
  hci.reads.push_back({{}, ETIMEDOUT, 0});
  hci.reads.push_back({{}, ETIMEDOUT, 0});
  button_table table;
  button_table_init(table);
  testing::internal::CaptureStderr();
  EXPECT_EQ(le_scanner_run(scanner, table, {}), 0);
  testing::internal::GetCapturedStderr();
  // Never a wait longer than what is left to the next ping, half the period.
  EXPECT_EQ(hci.calls, (strings{"read 7 size=260 timeout=200", "read 7 size=260 timeout=200",
                                "read 7 size=260 timeout=50", "read 7 size=260 timeout=200",
                                "read 7 size=260 timeout=200"}));
  strings told;
  for (auto n = manager.next(0ms); !n.text.empty(); n = manager.next(0ms)) told.push_back(n.text);
  EXPECT_EQ(told, (strings{"WATCHDOG=1", "STATUS=scanning; 0 buttons bound, 0 presses since start", "WATCHDOG=1",
                           "WATCHDOG=1", "WATCHDOG=1"}));
}

// The BlueZ controller's wait, on a pipe standing in for the HCI socket: data
// is read as it comes, and a pending stop ends the wait on an empty socket.
TEST_F(Scanner, BluezReadWaitsWithTheStopSignalsLetIn) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const unique_fd in(ends[0]), out(ends[1]);
  auto bluez = make_bluez_controller();
  stop_signals_catch();
  uint8_t buffer[8] = {};
  ASSERT_EQ(write(out.get(), "\x04\x3E", 2), 2);
  hci_result r = bluez->read(in.get(), buffer, sizeof buffer, stop_wait_mask(), -1);
  EXPECT_EQ(r.value, 2);
  EXPECT_EQ(buffer[1], 0x3E);

  std::raise(SIGTERM);
  r = bluez->read(in.get(), buffer, sizeof buffer, stop_wait_mask(), -1);
  EXPECT_EQ(r.value, -1);
  EXPECT_EQ(r.error, EINTR);
  EXPECT_EQ(stop_requested, 1);
}

class ScannerWithBus : public test_support::device_root_test {
 protected:
  void TearDown() override {
    restore_default_stop_handling();
    key_status = 0;
    test_support::device_root_test::TearDown();
  }
};

TEST_F(ScannerWithBus, ReadLoopHandsOnlyAdvertisingReportsToTheWalkAndEndsAtAReadError) {
  using namespace hci_packets;
  bus_set_process_link(bus_link_open(device_paths::resolve(device_paths::redis_socket)));
  std::filesystem::create_directories(at("/oem/etc"));
  scripted_controller hci;
  le_scanner scanner{&hci};
  testing::internal::CaptureStderr();
  ASSERT_EQ(le_scanner_open(scanner), 0);
  button_table table;
  button_table_init(table);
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

}  // namespace
