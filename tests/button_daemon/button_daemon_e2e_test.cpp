// The real button_daemon binary, fed btsnoop captures through BT_HCI_REPLAY,
// against a private redis-server and a device root of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hci_packets.h"
#include "test_support.h"

namespace {

using namespace hci_packets;
using test_support::child_process;
using test_support::read_file;
using test_support::wait_until;
using test_support::write_file;
using strings = std::vector<std::string>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// These three are bound by the configuration SetUp writes; 11:22:33:44:55:66 in the captures below
// is bound by none of the tests.
constexpr const char* A1 = "AA:BB:CC:DD:EE:01";
constexpr const char* A2 = "AA:BB:CC:DD:EE:02";
constexpr const char* A3 = "AA:BB:CC:DD:EE:03";

// The event expected in bluetooth-channel for one press. The key status alternates over the
// presses of one daemon run, whichever button they come from: 1, 2, 1 and so on.
std::string json(int key_status) {
  return "{\"type\":\"Bluetooth\",\"key_action\":\"yes\",\"key_status\":" + std::to_string(key_status) + "}";
}
std::string log_record(const std::string& address) { return "BUTTON, Bluetooth Button Pressed ,CardID: " + address; }
// The three lines standard output must show for one press; tests join them in press order and
// compare the whole output, so an extra or repeated press fails too.
std::string press_lines(const std::string& address, int key_status) {
  return "match: " + address + "\nBluetooth key status count: " + std::to_string(key_status) + "\nbluetooth-channel [" +
         json(key_status) + "]\n";
}

class ButtonDaemon : public test_support::device_root_test {
 protected:
  void SetUp() override {
    // The base goes first, because config() resolves to a path below the device root.
    test_support::device_root_test::SetUp();
    std::signal(SIGPIPE, SIG_IGN);  // writes into a FIFO whose reader has gone
    write_file(config(), "# device\n[network]\nenable=no\n\n[bluetooth]\nenable=yes\nbind_list=[\"" + std::string(A1) +
                             "\",\"" + A2 + "\",\"" + A3 + "\"]\n");
  }
  fs::path config() const { return at("/oem/etc/schedule.conf"); }
  fs::path seq_log() const { return at("/oem/etc/bluetooth_log.conf"); }

  std::unique_ptr<child_process> start(std::map<std::string, std::string> env, strings args = {}) {
    strings argv{BUTTON_DAEMON_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each start gets a directory of its own, run1, run2 and so on, so a second daemon in the same
    // test does not mix its files with the first one's.
    return std::make_unique<child_process>(argv, env, root() / ("run" + std::to_string(++runs_)));
  }
  int runs_ = 0;
};

struct startup_case {
  const char* name;
  const char* config;  // null: no file at the default path
  // Null passes no argument. An empty string passes the path of mine.conf without creating the
  // file, and other text is written there first.
  const char* argument_config;
  int status;
  std::string err;  // "{root}" stands for the device root
};

TEST_F(ButtonDaemon, StartUpExits) {
  const startup_case cases[] = {
      {"no configuration", nullptr, nullptr, 1,
       "Failed to open config {root}/oem/etc/schedule.conf: No such file or directory\n"},
      {"disabled", "[bluetooth]\nenable=no\nbind_list=[\"AA:BB:CC:DD:EE:01\"]\n", nullptr, 0,
       "bluetooth enable=no, exit.\n"},
      {"no section", "enable=yes\n", nullptr, 0,
       "{root}/oem/etc/schedule.conf:1: enable = \"yes\" is taken as nothing: it stands before any section header; "
       "accepted: the keys under [bluetooth]\nbluetooth enable=no, exit.\n"},
      {"argument read, default not tried", nullptr, "[bluetooth]\nenable=0\n", 0, "bluetooth enable=no, exit.\n"},
      {"argument missing, default not tried", "[bluetooth]\nenable=yes\n", "", 1,
       "Failed to open config {root}/mine.conf: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // SetUp and earlier rows leave files behind, and a row with a null configuration needs the
    // default path to be really empty.
    fs::remove(config());
    fs::remove(root() / "mine.conf");
    if (c.config) write_file(config(), c.config);
    strings args;
    if (c.argument_config) {
      if (*c.argument_config) write_file(root() / "mine.conf", c.argument_config);
      args.push_back((root() / "mine.conf").string());
    }
    // These runs should end before a capture is wanted; the path does not exist, so a daemon that
    // went on would find no input there.
    auto daemon = start({{"BT_HCI_REPLAY", "/nonexistent"}}, args);
    EXPECT_EQ(daemon->wait_exit(), c.status) << c.name;
    std::string err = c.err;
    // Replaces the first marker only, which is enough because no expected text holds more than
    // one.
    if (auto at_root = err.find("{root}"); at_root != std::string::npos) err.replace(at_root, 6, root().string());
    EXPECT_EQ(daemon->err(), err) << c.name;
    EXPECT_EQ(daemon->out(), "") << c.name;
  }
}

// The first word that is not an option names the configuration; stray words and
// options it does not know are passed over without a word.
TEST_F(ButtonDaemon, StrayWordsAndOptionsAreIgnored) {
  // With the default file gone, a daemon that overlooked mine.conf would exit with 1 and name the
  // default path, so the two outcomes cannot be confused.
  fs::remove(config());
  write_file(root() / "mine.conf", "[bluetooth]\nenable=no\n");
  const std::string mine = (root() / "mine.conf").string();
  const std::string read_mine = "bluetooth enable=no, exit.\n";
  const std::string no_default = "Failed to open config " + config().string() + ": No such file or directory\n";
  const struct {
    strings args;
    int status;
    std::string err;
  } lines[] = {
      {{mine, "--foo"}, 0, read_mine}, {{"--foo", mine}, 0, read_mine}, {{"-x", mine, "more"}, 0, read_mine},
      {{"--", mine}, 0, read_mine},    {{"-x"}, 1, no_default},         {{"--chek"}, 1, no_default},
  };
  for (const auto& l : lines) {
    std::string shown;
    for (const std::string& a : l.args) shown += " " + a;
    SCOPED_TRACE(shown);
    auto daemon = start({{"BT_HCI_REPLAY", "/nonexistent"}}, l.args);
    EXPECT_EQ(daemon->wait_exit(), l.status);
    EXPECT_EQ(daemon->err(), l.err);
    EXPECT_EQ(daemon->out(), "");
  }
}

TEST_F(ButtonDaemon, TemporaryFileOfAKilledRewriteIsRemovedAtStartUp) {
  write_file(config(), "[bluetooth]\nenable=no\n");
  write_file(seq_log(), "[AA:BB:CC:DD:EE:01]\nseq=5\n");
  const fs::path tmp = seq_log().string() + ".tmp";
  write_file(root() / "victim", "precious\n");
  // The leftover temporary name is a link to another file. Start-up must remove the link itself;
  // opening it for writing would go through to the victim, whose text is compared below.
  fs::create_symlink(root() / "victim", tmp);
  // Bluetooth is disabled here, so the leftover has to go even on a run that exits at once.
  auto daemon = start({});
  EXPECT_EQ(daemon->wait_exit(), 0);
  EXPECT_EQ(daemon->err(), "bluetooth enable=no, exit.\n");
  // symlink_status looks at the link and not at its target, so a link left dangling would still
  // count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  EXPECT_EQ(read_file(root() / "victim"), "precious\n");
  EXPECT_EQ(read_file(seq_log()), "[AA:BB:CC:DD:EE:01]\nseq=5\n");
}

TEST_F(ButtonDaemon, ReplayOfSomethingElseIsAFailedOpen) {
  write_file(root() / "capture", "not a capture");
  auto daemon = start({{"BT_HCI_REPLAY", (root() / "capture").string()}});
  EXPECT_EQ(daemon->wait_exit(), 1);
  // Two lines are expected: the first gives the reason and the path, the second reports the failed
  // open with the text for EINVAL.
  EXPECT_EQ(daemon->err(), "BT_HCI_REPLAY " + (root() / "capture").string() +
                               ": not a btsnoop capture with datalink 1002 or 2001\nhci_open_dev: Invalid argument\n");
}

TEST_F(ButtonDaemon, ASiteOf64ButtonsIsBoundWhole) {
  std::string list = "bind_list=[";
  std::vector<std::string> buttons;
  // 66 entries are two more than fit. Index 63 is the last one bound and index 64 the first one
  // dropped, so the capture below probes both sides of the limit.
  for (int i = 0; i < 66; ++i) {
    char text[18];
    std::snprintf(text, sizeof text, "AA:BB:CC:DD:EE:%02X", static_cast<unsigned char>(i + 1));
    buttons.emplace_back(text);
    list += std::string(i > 0 ? ", \"" : "\"") + text + "\"";
  }
  write_file(config(), "[bluetooth]\nenable=yes\n" + list + "]\n");
  write_file(
      root() / "capture.log",
      btsnoop_file(datalink::h4, {advertising_event({{buttons[25], press_data(1)}, {buttons[63], press_data(1)}}),
                                  advertising_event({{buttons[64], press_data(1)}})}));
  auto daemon = start({{"BT_HCI_REPLAY", (root() / "capture.log").string()}});
  EXPECT_EQ(daemon->wait_exit(), 0);
  EXPECT_EQ(daemon->out(), press_lines(buttons[25], 1) + press_lines(buttons[63], 2));
  EXPECT_EQ(daemon->err(), "bind_list: only the first 64 buttons are bound, 2 more dropped\nread: No data available\n");
  // The lists come back newest first, so the later press, from index 63, stands at the front.
  EXPECT_EQ(redis_.list("writelog-channel"), (strings{log_record(buttons[63]), log_record(buttons[25])}));
}

class ButtonDaemonReplay : public ButtonDaemon, public ::testing::WithParamInterface<datalink> {};

// Of the five press reports in the capture two count: A1 with 5 and A2 with 9. The unbound
// address, the repeat of A1 and A3, whose 256 is already in the log, must leave no trace in the
// output, the lists or the log.
TEST_P(ButtonDaemonReplay, PressesOfACaptureArriveOnceAcrossRuns) {
  const datalink link = GetParam();
  // What the controller says around the reports must not read as reports: a
  // command and its Command Complete (whose byte 3 is 0x02), data traffic,
  // another LE subevent.
  std::string capture = btsnoop_header(link);
  if (link == datalink::monitor) capture += monitor_record(0, bytes(16, 0));  // a controller appears
  for (const bytes& p : std::vector<bytes>{
           hci_command(0x0C03),
           command_complete(0x0C03, 0),
           acl_packet(),
           le_meta_event(0x01, bytes(18, 0x02)),
           advertising_event({{"11:22:33:44:55:66", press_data(1)}, {A1, press_data(5)}}),
           advertising_event({{A1, press_data(5)}}),  // the same press advertised again
           advertising_event({{A2, press_data(9)}, {A3, press_data(256)}}),
       }) {
    capture += btsnoop_record(link, p);
  }
  write_file(root() / "capture.log", capture);
  // The stored number is 256, whose low byte is 0, so a comparison of one byte alone would be put
  // to the test. The comment line and this section must also survive the rewrite.
  write_file(seq_log(), "# last presses\n[AA:BB:CC:DD:EE:03]\nseq=256\n");

  auto first = start({{"BT_HCI_REPLAY", (root() / "capture.log").string()}});
  ASSERT_EQ(first->wait_exit(), 0) << first->err();
  EXPECT_EQ(first->out(), press_lines(A1, 1) + press_lines(A2, 2));
  EXPECT_EQ(first->err(), "read: No data available\n");
  EXPECT_EQ(redis_.list("bluetooth-channel"), (strings{json(2), json(1)}));
  EXPECT_EQ(redis_.list("writelog-channel"), (strings{log_record(A2), log_record(A1)}));
  // Old text stays in place and each new button is appended as a section after a blank line, in
  // the order of the presses.
  const std::string expected_log =
      "# last presses\n[AA:BB:CC:DD:EE:03]\nseq=256\n\n[AA:BB:CC:DD:EE:01]\nseq=5\n\n[AA:BB:CC:DD:EE:02]\nseq=9\n";
  EXPECT_EQ(read_file(seq_log()), expected_log);

  // A new process remembers nothing from the first, so only the sequence log can keep the same
  // capture from being delivered again.
  auto second = start({{"BT_HCI_REPLAY", (root() / "capture.log").string()}});
  ASSERT_EQ(second->wait_exit(), 0);
  EXPECT_EQ(second->out(), "");
  EXPECT_EQ(redis_.list("bluetooth-channel").size(), 2u);
  EXPECT_EQ(redis_.list("writelog-channel").size(), 2u);
  EXPECT_EQ(read_file(seq_log()), expected_log);
}

// The cases are named after the link type, so a failure shows H4 or Monitor instead of an index.
INSTANTIATE_TEST_SUITE_P(Datalinks, ButtonDaemonReplay, ::testing::Values(datalink::h4, datalink::monitor),
                         [](const auto& param_info) { return param_info.param == datalink::h4 ? "H4" : "Monitor"; });

// A key of the wrong type under "bluetooth-channel": the press is printed and
// stored as before, and each press the server refuses is said not delivered,
// with the server's text and what did get through.
TEST_F(ButtonDaemon, APressTheServerRefusesIsSaidNotDeliveredWithTheServersText) {
  // A plain string under this key makes a list push fail with WRONGTYPE while the server stays
  // reachable, which is a different case from a lost connection.
  redis_.command({"SET", "bluetooth-channel", "x"});
  std::string capture = btsnoop_header(datalink::h4);
  for (const bytes& p :
       std::vector<bytes>{advertising_event({{A1, press_data(5)}}), advertising_event({{A2, press_data(9)}})}) {
    capture += btsnoop_record(datalink::h4, p);
  }
  write_file(root() / "capture.log", capture);
  auto d = start({{"BT_HCI_REPLAY", (root() / "capture.log").string()}});
  ASSERT_EQ(d->wait_exit(), 0) << d->err();
  EXPECT_EQ(d->out(), press_lines(A1, 1) + press_lines(A2, 2));
  const std::string refused =
      " not delivered: bluetooth-channel: WRONGTYPE Operation against a key holding the wrong kind of value (its "
      "log record reached writelog-channel)\n";
  // Each refused press is reported once and the daemon carries on to the end of the capture; the
  // log records still arrive, because they go to a different key.
  EXPECT_EQ(d->err(),
            "press of " + std::string(A1) + refused + "press of " + A2 + refused + "read: No data available\n");
  EXPECT_EQ(redis_.list("writelog-channel"), (strings{log_record(A2), log_record(A1)}));
}

TEST_F(ButtonDaemon, DebugSwitchesAndAnEmptyBindList) {
  // One advertising structure without service data: length 2 covers the type byte 0x01 and one
  // data byte, 0x06. The dump therefore shows 3 bytes in all but len=1 for the data.
  const bytes no_press{0x02, 0x01, 0x06};
  write_file(root() / "capture.log", btsnoop_file(datalink::h4, {advertising_event({{A1, no_press}})}));
  const std::string dump = "adv len=3\n  AD type=0x01 len=1 data=06\n";
  // BT_DEBUG counts as on even when set to an empty value, and reports bound devices whose advert
  // has no service data. BT_DEBUG_ALL reports the advert before any such match, so with both set
  // the same advert is dumped twice. With nothing bound, BT_DEBUG alone has nothing to say.
  struct debug_case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* bind_list;
    std::string err;
  } cases[] = {
      {"BT_DEBUG empty",
       {{"BT_DEBUG", ""}},
       "[\"AA:BB:CC:DD:EE:01\"]",
       "match-no-service-data: AA:BB:CC:DD:EE:01\n" + dump},
      {"BT_DEBUG_ALL alone", {{"BT_DEBUG_ALL", "1"}}, "[\"AA:BB:CC:DD:EE:01\"]", "adv: AA:BB:CC:DD:EE:01\n" + dump},
      {"both",
       {{"BT_DEBUG", "1"}, {"BT_DEBUG_ALL", "1"}},
       "[\"AA:BB:CC:DD:EE:01\"]",
       "adv: AA:BB:CC:DD:EE:01\n" + dump + "match-no-service-data: AA:BB:CC:DD:EE:01\n" + dump},
      {"nothing bound", {{"BT_DEBUG", "1"}}, "[]", ""},
  };
  for (auto& c : cases) {
    write_file(config(), std::string("[bluetooth]\nenable=yes\nbind_list=") + c.bind_list + "\n");
    c.env["BT_HCI_REPLAY"] = (root() / "capture.log").string();
    auto daemon = start(c.env);
    EXPECT_EQ(daemon->wait_exit(), 0) << c.name;
    EXPECT_EQ(daemon->err(), c.err + "read: No data available\n") << c.name;
    EXPECT_EQ(daemon->out(), "") << c.name;
  }
}

// A FIFO the test feeds while the daemon runs.
class fifo_feed {
 public:
  // The FIFO is made here, so a test must construct the feed before it starts the daemon that
  // opens the path.
  explicit fifo_feed(const fs::path& path) : path_(path) { mkfifo(path.c_str(), 0600); }
  ~fifo_feed() { close_writer(); }
  // Opens the writing end once the daemon has opened the reading end.
  bool open_writer() {
    return wait_until([&] {
      // A non-blocking open for writing fails while nobody has the FIFO open for reading, so
      // polling it doubles as waiting for the daemon. A blocking open would hang the test if the
      // daemon had died.
      fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd_ >= 0;
    });
  }
  void write(const std::string& bytes) {
    // A failed assertion in this helper returns from the helper only; the calling test is marked
    // as failed but runs on.
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Closing the only writer is what gives the daemon its end of input. Resetting the descriptor
  // lets a test close early and the destructor call this again without harm.
  void close_writer() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST_F(ButtonDaemon, PressesWhileRedisIsAwayUpdateTheSeqLogAndAreDeliveredInOrderWhenItReturns) {
  redis_.stop();
  fifo_feed feed(root() / "hci.fifo");
  auto daemon = start({{"BT_HCI_REPLAY", (root() / "hci.fifo").string()}});
  ASSERT_TRUE(feed.open_writer());
  feed.write(btsnoop_header(datalink::h4));
  feed.write(btsnoop_record(datalink::h4, advertising_event({{A1, press_data(5)}})));
  // Waiting for the log proves that the press was handled while the server was down. Starting
  // Redis sooner could let it be delivered on time, and the late message checked below would be
  // missing.
  ASSERT_TRUE(wait_until([&] { return read_file(seq_log()) == "[AA:BB:CC:DD:EE:01]\nseq=5\n"; }));

  redis_.start();
  // A record that arrives in two parts.
  const std::string record = btsnoop_record(datalink::h4, advertising_event({{A2, press_data(7)}}));
  // A btsnoop record header takes 24 bytes, so a cut after 20 falls inside the header and the
  // reader must keep the part it has until the rest comes.
  feed.write(record.substr(0, 20));
  feed.write(record.substr(20));
  EXPECT_TRUE(wait_until([&] { return redis_.list("bluetooth-channel").size() == 2; }));
  feed.close_writer();
  // The wait above covers bluetooth-channel only. The log record of a press is pushed after its
  // event, so writelog-channel is compared once the daemon has exited.
  EXPECT_EQ(daemon->wait_exit(), 0);
  EXPECT_EQ(redis_.list("bluetooth-channel"), (strings{json(2), json(1)}));
  EXPECT_EQ(redis_.list("writelog-channel"), (strings{log_record(A2), log_record(A1)}));
  EXPECT_EQ(daemon->out(), press_lines(A1, 1) + press_lines(A2, 2));
  // The outage is announced once, and only A1's press counts as late, since A2 was pressed after
  // the server was started again.
  EXPECT_EQ(daemon->err(),
            "Redis unreachable (No such file or directory): presses kept in memory until it is back (at most 64, "
            "for 30 s)\n1 press delivered late\nread: No data available\n");
  EXPECT_EQ(read_file(seq_log()), "[AA:BB:CC:DD:EE:01]\nseq=5\n\n[AA:BB:CC:DD:EE:02]\nseq=7\n");
}

// Whether process `pid` holds `path` open.
bool holds_open(pid_t pid, const fs::path& path) {
  std::error_code ec;
  // The error code form gives an empty walk when the process has already gone, and a descriptor
  // closed meanwhile yields an empty path that matches nothing, so the caller can simply ask
  // again.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

TEST_F(ButtonDaemon, AStopAtAnyMomentEndsTheDaemonWithStatusZero) {
  std::random_device seed_source;
  const unsigned seed = seed_source();
  // The seed is shown with any failure, so the same delays can be drawn again; the scheduling of
  // the processes still varies.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  const auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random))); };

  // Stage follows the run modulo 3 and signal the run modulo 2, so six runs go through each
  // pairing once, and 45 runs meet every pairing at least seven times.
  for (int run = 0; run < 45; ++run) {
    // 0: no writer yet, so set-up waits for the capture; 1: the capture's header
    // comes at some moment, set-up ends and the loop waits; 2: a press first.
    const int stage = run % 3;
    const int sig = run % 2 == 0 ? SIGTERM : SIGINT;
    SCOPED_TRACE("run " + std::to_string(run) + " stage " + std::to_string(stage) + " signal " + std::to_string(sig));
    const fs::path fifo = root() / ("hci.fifo" + std::to_string(run));
    fifo_feed feed(fifo);
    auto daemon = start({{"BT_HCI_REPLAY", fifo.string()}});
    // A signal sent before the daemon has replaced the default action would simply kill it, so the
    // test first waits until the daemon has got as far as opening its input.
    ASSERT_TRUE(wait_until([&] { return holds_open(daemon->pid(), fifo); }));
    if (stage >= 1) {
      ASSERT_TRUE(feed.open_writer());
      if (stage == 1) pause();
      feed.write(btsnoop_header(datalink::h4));
    }
    if (stage == 2) {
      feed.write(btsnoop_record(datalink::h4, advertising_event({{A1, press_data(static_cast<uint16_t>(run))}})));
      // The printed event line shows that the press has been taken up; the random pause then lets
      // the signal fall into what follows it or into the idle wait.
      ASSERT_TRUE(wait_until([&] { return daemon->out().find("bluetooth-channel [") != std::string::npos; }));
    }
    pause();
    daemon->signal(sig);  // once: it must not be missed
    EXPECT_EQ(daemon->wait_exit(), 0);
    // A stop by signal is silent, unlike the end of a capture, which leaves a read message.
    EXPECT_EQ(daemon->err(), "");
    EXPECT_EQ(daemon->out(), stage == 2 ? press_lines(A1, 1) : "");
    // The log would otherwise carry A1's number over into the next run, while each run is meant to
    // start without history.
    fs::remove(seq_log());
  }
}

TEST_F(ButtonDaemon, PressesAcrossRedisRestartsArriveOnceAndInOrder) {
  std::string list = "bind_list=[";
  std::vector<std::string> buttons;
  for (int i = 1; i <= 8; ++i) {
    buttons.push_back("AA:BB:CC:DD:EE:0" + std::to_string(i));
    list += (i > 1 ? ",\"" : "\"") + buttons.back() + "\"";
  }
  write_file(config(), "[bluetooth]\nenable=yes\n" + list + "]\n");
  fifo_feed feed(root() / "hci.fifo");
  auto daemon = start({{"BT_HCI_REPLAY", (root() / "hci.fifo").string()}});
  ASSERT_TRUE(feed.open_writer());
  feed.write(btsnoop_header(datalink::h4));

  // Two presses between restarts; the server keeps nothing across a restart, so
  // each round's lists are read before the next.
  std::string out;
  int key_status = 0;
  // Eight buttons at two a round give four rounds with three restarts between them. Each button is
  // pressed once, so the same number 7 is new for every one of them.
  for (size_t round = 0; round < buttons.size() / 2; ++round) {
    if (round > 0) {
      redis_.stop();
      redis_.start();
    }
    strings expected_records, expected_events;
    for (size_t i = 2 * round; i < 2 * round + 2; ++i) {
      feed.write(btsnoop_record(datalink::h4, advertising_event({{buttons[i], press_data(7)}})));
      // Goes from 0 to 1, then 2, then back to 1. The daemon keeps running through the restarts,
      // so the count here is not reset between rounds either.
      key_status = key_status % 2 + 1;
      out += press_lines(buttons[i], key_status);
      // Inserted at the front, because the server's lists are read newest first.
      expected_records.insert(expected_records.begin(), log_record(buttons[i]));
      expected_events.insert(expected_events.begin(), json(key_status));
    }
    // The log record is the last push of a press.
    EXPECT_TRUE(wait_until([&] { return redis_.list("writelog-channel").size() >= 2; })) << round;
    EXPECT_EQ(redis_.list("writelog-channel"), expected_records) << round;
    EXPECT_EQ(redis_.list("bluetooth-channel"), expected_events) << round;
  }
  feed.close_writer();
  EXPECT_EQ(daemon->wait_exit(), 0);
  EXPECT_EQ(daemon->out(), out);
  // No outage notice is expected: the server is back before the next press, so the daemon has to
  // replace its dead connection without a word and without losing that press.
  EXPECT_EQ(daemon->err(), "read: No data available\n");
}

// Feeds a FIFO without pause from a thread of its own, so the daemon's input is
// always readable: a header, then rounds of adverts in which every bound button
// shows a new sequence number, until the reader goes away or the feed is ended.
class endless_feed {
 public:
  endless_feed(const fs::path& path, strings bound) : path_(path), bound_(std::move(bound)) {
    mkfifo(path.c_str(), 0600);
  }
  ~endless_feed() { end(); }
  bool start() {
    int fd = -1;
    // False means that no reader turned up in time; no writer thread exists then, and end() has
    // nothing to join.
    if (!wait_until([&] { return (fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; })) return false;
    fcntl(fd, F_SETFL, 0);  // blocking from here: the writer keeps pace with the reader
    writer_ = std::thread([this, fd] {
      std::string out = btsnoop_header(datalink::h4);
      for (uint16_t round = 0; !ended_; ++round) {
        // The 200 adverts of an unbound device keep the daemon reading between presses, so the
        // signal mostly meets it at work on input that leads to no delivery.
        for (int i = 0; i < 200; ++i) {
          out += btsnoop_record(datalink::h4, advertising_event({{"11:22:33:44:55:66", press_data(round)}}));
        }
        for (const auto& address : bound_) {
          out += btsnoop_record(datalink::h4, advertising_event({{address, press_data(round)}}));
        }
        // SetUp ignores SIGPIPE, so a vanished reader makes this write return an error instead of
        // killing the test process. A short count ends the loop as well.
        if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;  // the reader has gone
        out.clear();
      }
      ::close(fd);
    });
    return true;
  }
  // The flag is looked at between rounds only, and a writer blocked on a full pipe gets there once
  // the reader drains the pipe or goes away. Call this after the daemon has ended; a second call
  // does nothing.
  void end() {
    ended_ = true;
    if (writer_.joinable()) writer_.join();
  }

 private:
  fs::path path_;
  strings bound_;
  std::atomic<bool> ended_{false};
  std::thread writer_;
};

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(ButtonDaemon, AStopEndsTheDaemonPromptlyWhileInputNeverPausesAndNoPressGoesOutAfterIt) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    // Both signals use the same server, so the list is emptied to let the counts below speak for
    // one daemon alone.
    redis_.command({"DEL", "bluetooth-channel"});
    // The new feed starts again from number 0, and a log left by the previous round would mix its
    // last numbers into this one.
    fs::remove(seq_log());
    const fs::path fifo = root() / ("endless" + std::to_string(sig));
    // Declared before the daemon and so destroyed after it, which lets the join in the feed's
    // destructor find the reader gone even if an assertion leaves the test early.
    endless_feed feed(fifo, {A1, A2, A3});
    auto daemon = start({{"BT_HCI_REPLAY", fifo.string()}});
    ASSERT_TRUE(feed.start());
    ASSERT_TRUE(wait_until([&] { return daemon->out().find("bluetooth-channel [") != std::string::npos; }));
    const size_t pushed_before = redis_.list("bluetooth-channel").size();
    const auto signalled = std::chrono::steady_clock::now();
    daemon->signal(sig);
    // A generous limit: what is asked is within 100 ms, but machines differ.
    EXPECT_EQ(daemon->wait_exit(5s), 0);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    std::printf("[ measured ] stop with input always readable: %lld ms\n", static_cast<long long>(took.count()));
    feed.end();
    const size_t pushed = redis_.list("bluetooth-channel").size();
    // A press already on its way when the signal was sent may still go out.
    EXPECT_LE(pushed, pushed_before + 1);
    // Each event line printed must have its push and each push its line, so a press cut off
    // halfway by the stop would show as a difference.
    EXPECT_EQ(count_of(daemon->out(), "bluetooth-channel ["), pushed);
    EXPECT_EQ(daemon->err(), "");
  }
}

TEST_F(ButtonDaemon, TellsTheServiceManagerItIsReadyAndScanningAndWhatItDid) {
  test_support::notify_listener manager((root() / "notify").string());
  fifo_feed feed(root() / "hci.fifo");
  // WATCHDOG_USEC is in microseconds, so the period is 2 seconds and a ping at half of it is due
  // about every second.
  auto daemon = start({{"BT_HCI_REPLAY", (root() / "hci.fifo").string()},
                       {"NOTIFY_SOCKET", manager.address()},
                       {"WATCHDOG_USEC", "2000000"}});
  ASSERT_TRUE(feed.open_writer());
  feed.write(btsnoop_header(datalink::h4));
  const auto is = [](const std::string& text) { return [text](const std::string& m) { return m == text; }; };
  // An empty text is what a wait without a match gives, so these checks fail when the message
  // never comes.
  EXPECT_NE(manager.next_where(is("READY=1")).text, "");
  EXPECT_NE(manager.next_where(is("STATUS=scanning; 3 buttons bound, 0 presses since start")).text, "");

  // Nothing comes in, and the watchdog still hears from the loop within every
  // period (it asks for half of it).
  auto last = manager.next_where(is("WATCHDOG=1"));
  ASSERT_NE(last.text, "");
  for (int ping = 0; ping < 3; ++ping) {
    std::vector<test_support::notify_listener::notification> other;
    // Messages passed over on the way to the next ping are collected in `other`, which must stay
    // empty: an idle daemon sends pings and does not repeat its status.
    const auto next = manager.next_where(is("WATCHDOG=1"), 10s, &other);
    ASSERT_NE(next.text, "") << ping;
    EXPECT_LE(next.at - last.at, 2s) << ping;
    EXPECT_TRUE(other.empty()) << other.front().text;
    last = next;
  }

  feed.write(btsnoop_record(datalink::h4, advertising_event({{A1, press_data(5)}})));
  // The status is sent again once a press has counted, with the singular "1 press" where it said
  // "0 presses" before.
  EXPECT_NE(manager.next_where(is("STATUS=scanning; 3 buttons bound, 1 press since start")).text, "");
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(), 0);
}

TEST_F(ButtonDaemon, ADisabledDaemonEndsAsAStartThatFinishedNotAsAFailure) {
  test_support::notify_listener manager((root() / "notify").string());
  write_file(config(), "[bluetooth]\nenable=no\n");
  auto daemon = start({{"NOTIFY_SOCKET", manager.address()}});
  EXPECT_EQ(daemon->wait_exit(), 0);
  // Readiness and status come in a single message. A service manager that waits for READY=1 would
  // take an exit without it for a failed start, even with status 0.
  EXPECT_EQ(manager.next(2s).text, "READY=1\nSTATUS=bluetooth disabled in the configuration");
}

}  // namespace
