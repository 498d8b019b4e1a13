// button_daemon --check against a device root, and the suspect lines at start-up.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::write_file;
namespace fs = std::filesystem;

struct run_output {
  int status;
  std::string out;
  std::string err;
};

// Each run starts a new daemon process that sees only the files placed below this test's device
// root. The tests therefore change those files between runs and compare the exit status and both
// output streams.
class ButtonCheck : public test_support::device_root_fixture {
 protected:
  fs::path config() const { return at("/oem/etc/schedule.conf"); }
  fs::path seq_log() const { return at("/oem/etc/bluetooth_log.conf"); }
  // Blocks until the process has ended, so it suits checks and starts that end by themselves. A
  // daemon that stays up needs its own child_process, as in the last test.
  run_output run(std::vector<std::string> args) {
    args.insert(args.begin(), BUTTON_DAEMON_BIN);
    // No Redis and no controller: a check touches neither.
    child_process daemon(args, {{"BT_HCI_REPLAY", "/nonexistent"}}, root() / ("run" + std::to_string(++runs_)));
    // Wait first: the output is whole only once the process has exited.
    const int status = daemon.wait_exit(10s);
    return {status, daemon.out(), daemon.err()};
  }
  // Raised before each start, so the processes of one test get separate paths: run1, run2 and so
  // on.
  int runs_ = 0;
};

// Holds things that must draw no complaint: a comment, a blank line, and an enable=maybe that is
// harmless because it stands in [network]. The second address is in lower case to show that it is
// reported in upper case.
constexpr const char* clean_config =
    "# device\n[network]\nenable=maybe\nretries=3\n\n[bluetooth]\nenable=yes\n"
    "bind_list=[\"AA:BB:CC:DD:EE:01\", \"aa:bb:cc:dd:ee:02\"]\n";

TEST_F(ButtonCheck, CleanDeviceIsOkAndShowsWhatIsTaken) {
  write_file(config(), clean_config);
  // Button 01 has a stored press, bound button 02 has none, and 09 is logged but not bound. The
  // exact comparison below shows that 09 is neither listed nor called suspect.
  write_file(seq_log(), "[AA:BB:CC:DD:EE:01]\nseq=17\n\n[AA:BB:CC:DD:EE:09]\nseq=4\n");
  const run_output r = run({"--check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string c = config().string() + ": [bluetooth] ";
  // Stops before the last digit of the address, so that "1]" and "2]" below complete it for the
  // two buttons.
  const std::string s = seq_log().string() + ": [AA:BB:CC:DD:EE:0";
  EXPECT_EQ(r.out, c + "enable = yes (1): the daemon scans\n" + c +
                       "bind_list = 2 buttons: AA:BB:CC:DD:EE:01, AA:BB:CC:DD:EE:02\n" + s + "1] seq = 17\n" + s +
                       "2] seq = none (no press recorded)\nconfiguration ok: nothing suspect\n");

  // A path after --check is read in place of the default; no seq log is no fault.
  fs::remove(seq_log());
  // Switched off and without a bind_list, yet the status stays 0: turning the buttons off is a
  // valid choice, not a mistake.
  write_file(root() / "mine.conf", "[bluetooth]\nenable=no\n");
  const run_output mine = run({"--check", (root() / "mine.conf").string()});
  EXPECT_EQ(mine.status, 0) << mine.err;
  EXPECT_NE(mine.out.find((root() / "mine.conf").string() + ": [bluetooth] enable = no (0)"), std::string::npos);

  // The message names 'b', the first argument beyond the one allowed, and the status is 2 because
  // nothing was checked.
  const run_output extra = run({"--check", "a", "b"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.err, "button_daemon: --check takes at most 1 file, not 'b'; see button_daemon --help\n");
}

// Each case plants a mistake in the configuration or the seq log, then expects status 1, the
// explaining line on standard error and the verdict on standard output.
TEST_F(ButtonCheck, PlantedMistakesAreEachNamed) {
  struct mistake {
    std::string config;  // under "[bluetooth]" unless taken whole (below)
    std::string seq;     // the seq log
    std::string line;    // found on standard error; {c} and {s} stand for the two paths
  };
  const std::string a1 = "\"AA:BB:CC:DD:EE:01\"";
  // A valid list. The seq log cases use it as their configuration so that button 01 is bound and
  // the expected line can come only from the log.
  const std::string list = "bind_list=[" + a1 + "]\n";
  const mistake cases[] = {
      {"enable=maybe\n", "",
       "{c}:2: [bluetooth] enable = \"maybe\" is taken as no (0): the daemon exits; accepted: yes, true or 1"},
      {"enable=on\n", "", "{c}:2: [bluetooth] enable = \"on\" is taken as no (0)"},
      {"enable=yes # on\n", "", "[bluetooth] enable = \"yes # on\" is taken as no (0)"},
      {"enable = yes\n", "",
       "{c}:2: [bluetooth] enable = \"yes\" is taken as nothing: with a blank before '=' the line is ignored"},
      {"enabel=yes\n", "",
       "[bluetooth] enabel = \"yes\" is taken as nothing: the daemon reads no such key (did you "
       "mean enable?); accepted: enable or bind_list"},
      {"enable=yes\nenable=no\n", "",
       "{c}:3: [bluetooth] enable = \"enable=no\" is taken as this line only: it "
       "replaces line 2"},
      {"bind_list=[\"AA:BB:CC:DD:EE\"]\n", "",
       "[bluetooth] bind_list = \"AA:BB:CC:DD:EE\" is taken as nothing: not an address, skipped"},
      {"bind_list=[" + a1 + ", " + a1 + "]\n", "",
       "[bluetooth] bind_list = \"AA:BB:CC:DD:EE:01\" is taken as AA:BB:CC:DD:EE:01 a second time"},
      {"bind_list=[AA:BB:CC:DD:EE:02, " + a1 + "]\n", "",
       "[bluetooth] bind_list = \"AA:BB:CC:DD:EE:02\" is taken as nothing: text outside quotes is skipped"},
      {"bind_list=[" + a1 + " \"AA:BB:CC:DD:EE:02\"]\n", "",
       "is taken as nothing: an entry without a ',' before it is lost"},
      {"bind_list=" + a1 + "\n", "", "is taken as nothing: without '[' the line is ignored and an earlier list stays"},
      {"bind_list=[" + a1 + "\n", "",
       "{c}:2: [bluetooth] bind_list = \"[\"AA:BB:CC:DD:EE:01\"\" is taken as 1 button: the list has no closing ']', so "
       "it ends at the end of the line; accepted: [\"AA:BB:CC:DD:EE:01\", ...] closed with ']' on the same line"},
      {"bind_list=[" + a1 + ", \"AA:BB:CC:DD:EE:02\n", "", "is taken as 2 buttons: the list has no closing ']'"},
      {std::string("enable=yes\0no\n", 14) + list, "",
       "{c}:2: holds a NUL byte (column 11): the daemon reads the line only up to it, what follows it on the line is "
       "not read; accepted: a text file without NUL bytes"},
      {list, std::string("[AA:BB:CC:DD:EE:01]\nseq=1\0\n", 27), "{s}:2: holds a NUL byte (column 6)"},
      {"[ bluetooth ]\nenable=yes\n", "",
       "{c}:1: section header = \"[ bluetooth ]\" is taken as another section: the lines below it are not read"},
      {list, "seq=4\n", "{s}:1: seq = \"4\" is taken as nothing: it stands before any section header"},
      {list, "[AA:BB:CC:DD:EE:01]\nseq=12x\n",
       "{s}:2: seq = \"12x\" is taken as 12 (the text after \"12\" is ignored); accepted: a whole number from 0 to "
       "65535"},
      {list, "[AA:BB:CC:DD:EE:01]\nseq=abc\n", "{s}:2: seq = \"abc\" is taken as 0 (not a number)"},
      {list, "[AA:BB:CC:DD:EE:01]\nseq=70000\n", "seq = \"70000\" is taken as 65535 (held at 65535)"},
      {list, "[AA:BB:CC:DD:EE:01]\nseq=-5\n", "seq = \"-5\" is taken as none (a negative number: no press recorded)"},
      {list, "[AA:BB:CC:DD:EE:01]\nseq=-1\n", "{s}:2: seq = \"-1\" is taken as none (a negative number"},
      {"[bluetooth]\n" + list, "", "{c}: [bluetooth] has no enable line: the daemon exits (enable=no)"},
      {"\xEF\xBB\xBF[bluetooth]\r\nenable=yes\r\n" + list, "",
       "{c}: starts with a UTF-8 byte-order mark: the daemon reads past it, other readers of the file may not; "
       "accepted: save it as UTF-8 without a byte-order mark"},
      {list, "\xEF\xBB\xBF[AA:BB:CC:DD:EE:01]\nseq=3\n", "{s}: starts with a UTF-8 byte-order mark"},
      {"[x]\n", "", "{c}: has no [bluetooth] section: the daemon exits (enable=no), the buttons are off"},
      {"[\n\x01\x02\x7f\xff\x00garbage\n", "", "{c}:2: holds bytes that are not text"},
      {"!enable=yes\n" + list + "[bluetooth]\n", "",
       "{c}:1: enable = \"yes\" is taken as nothing: it stands before any section header"},
      {list, "[AA:BB:CC:DD:EE:01]\nseq=010\n", "seq = \"010\" is taken as 8 (a leading 0 makes it octal)"},
      {list, "[AA:BB:CC:DD:EE:01]\nseq=\n", "seq = \"\" is taken as nothing: an empty value is ignored"},
      {list, "[AA:BB:CC:DD:EE:01] # button 1\nseq=3\n",
       "{s}:1: section header = \"[AA:BB:CC:DD:EE:01] # button 1\" is taken as no section"},
      {list, "[button one]\nseq=3\n", "section header = \"[button one]\" is taken as a section of no button"},
      {list, "[AA:BB:CC:DD:EE:01]\nsequence 3\n", "{s}:2: line = \"sequence 3\" is taken as nothing"},
  };
  for (const mistake& c : cases) {
    SCOPED_TRACE(c.config + " / " + c.seq);
    // Taken whole when it starts with a header, a byte-order mark or '!' (left out).
    const bool whole = c.config[0] == '[' || c.config[0] == '\xEF' || c.config[0] == '!';
    write_file(config(), !whole ? "[bluetooth]\n" + c.config : c.config[0] == '!' ? c.config.substr(1) : c.config);
    // The log of the case before must go, or its mistake would be reported here too. An empty seq
    // means no log file at all, not an empty one.
    fs::remove(seq_log());
    if (!c.seq.empty()) write_file(seq_log(), c.seq);
    const run_output r = run({"--check"});
    EXPECT_EQ(r.status, 1);
    std::string line = c.line;
    // Replaces the first {c} only, and the next line does the same for {s}, so a case may hold
    // each mark once. Lines without a mark are searched for as they stand.
    if (auto p = line.find("{c}"); p != std::string::npos) line.replace(p, 3, config().string());
    if (auto p = line.find("{s}"); p != std::string::npos) line.replace(p, 3, seq_log().string());
    // A substring search, because several cases leave out the path or the tail of the message, and
    // a file may draw further suspect lines, such as a missing enable line.
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\nin\n" << r.err;
    EXPECT_NE(r.out.find("configuration suspect"), std::string::npos) << r.out;
  }
}

// Status 2 means a file could not be read, as opposed to 1 for one that was read and found
// suspect. The messages are compared whole, since each also says what the daemon would do.
TEST_F(ButtonCheck, UnreadableFilesEndWithStatus2) {
  // No configuration.
  run_output r = run({"--check"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            config().string() + ": cannot be read (No such file or directory): the daemon exits with status 1\n");
  // A folder, a FIFO (which must not block), a device: refused, as the daemon refuses them.
  fs::create_directories(config());
  r = run({"--check"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, config().string() + ": cannot be read (Is a directory): the daemon exits with status 1\n");
  fs::remove(config());
  // No one opens this FIFO for writing, so a plain blocking open for reading would hang until the
  // wait in run() gives up.
  ASSERT_EQ(mkfifo(config().c_str(), 0600), 0);
  r = run({"--check"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, config().string() + ": cannot be read (not a regular file): the daemon exits with status 1\n");
  // The daemon itself gives the same reason in its own words, and with status 1 instead of 2.
  const run_output daemon = run({});
  EXPECT_EQ(daemon.status, 1);
  EXPECT_EQ(daemon.err, "Failed to open config " + config().string() + ": not a regular file\n");
  fs::remove(config());
  // A good configuration from here on, so that status 2 can come only from the seq log.
  write_file(config(), clean_config);
  fs::create_directories(seq_log());
  r = run({"--check"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, seq_log().string() + ": cannot be read (Is a directory): every button's last press is forgotten\n");
  fs::remove(seq_log());
  // /dev/zero never reaches an end, so the file has to be refused before its content is read.
  fs::create_symlink("/dev/zero", seq_log());
  r = run({"--check"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            seq_log().string() + ": cannot be read (not a regular file): every button's last press is forgotten\n");
}

// At start-up the same lines go to standard error once, before the daemon's own;
// what the daemon does with the values is unchanged.
TEST_F(ButtonCheck, StartUpPrintsTheSuspectLinesOnStandardError) {
  // The unknown value counts as no, which makes the daemon exit by itself; run() can therefore
  // wait for it without a controller.
  write_file(config(), "[bluetooth]\nenable=maybe\nbind_list=[\"AA:BB:CC:DD:EE:01\", \"zz\"]\n");
  const run_output r = run({});
  // Suspect lines do not change the exit status at start-up, whereas --check would give 1 for this
  // file.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const std::string c = config().string();
  // Compared whole, which fixes the order: suspect lines by line number, then the daemon's own
  // message last.
  EXPECT_EQ(r.err, c +
                       ":2: [bluetooth] enable = \"maybe\" is taken as no (0): the daemon exits; accepted: yes, true "
                       "or 1 to switch it on; no, false or 0 to switch it off\n" +
                       c +
                       ":3: [bluetooth] bind_list = \"zz\" is taken as nothing: not an address, skipped; accepted: "
                       "a quoted address such as \"AA:BB:CC:DD:EE:01\"\n" +
                       "bluetooth enable=no, exit.\n");
}

// What an editor leaves is read past: with a byte-order mark and CRLF line ends
// the buttons stay on, and the mark goes from the seq log at the next rewrite.
TEST_F(ButtonCheck, AByteOrderMarkIsReadPastByTheDaemon) {
  write_file(config(), "\xEF\xBB\xBF[bluetooth]\r\nenable=yes\r\nbind_list=[\"AA:BB:CC:DD:EE:01\"]\r\n");
  write_file(seq_log(), "\xEF\xBB\xBF[AA:BB:CC:DD:EE:01]\nseq=3\n");
  const run_output r = run({"--check"});
  // Suspect because of the marks, although every value is still taken, as the next two lines show.
  EXPECT_EQ(r.status, 1);
  // A carriage return left on the value would make it something other than "yes" and switch the
  // buttons off.
  EXPECT_NE(r.out.find("[bluetooth] enable = yes (1): the daemon scans"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[AA:BB:CC:DD:EE:01] seq = 3"), std::string::npos) << r.out;
}

// One daemon per device; a misused option starts none, while an option it does
// not know is passed over and starts the daemon (here refused as the second).
TEST_F(ButtonCheck, ASecondDaemonAndAMisusedOptionStartNothing) {
  write_file(config(), clean_config);
  ASSERT_EQ(mkfifo((root() / "hci.fifo").c_str(), 0600), 0);
  // The replay waits for a writer of its FIFO: the first daemon holds on there.
  child_process first({BUTTON_DAEMON_BIN}, {{"BT_HCI_REPLAY", (root() / "hci.fifo").string()}}, root() / "first");
  const fs::path lock = at("/var/run/button_daemon.lock");
  // Wait until the first daemon has written its pid to the lock file; otherwise the second could
  // take the lock first and the roles would be swapped.
  ASSERT_TRUE(
      test_support::wait_until([&] { return test_support::read_file(lock) == std::to_string(first.pid()) + "\n"; }));
  const run_output second = run({});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "button_daemon: already running (pid " + std::to_string(first.pid()) + " holds " +
                            lock.string() + "); not started\n");
  EXPECT_EQ(run({"--check"}).status, 0);  // no lock

  // Known options used wrongly: each ends with status 2 and a message of its own, before any
  // daemon starts.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help", "me"}, {"--check", "./a", "./b"}, {"--check=x"}}) {
    SCOPED_TRACE(args.front());
    const run_output r = run(args);
    EXPECT_EQ(r.status, 2);
    // rfind with position 0 matches only at the very start of the text.
    EXPECT_EQ(r.err.rfind("button_daemon: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--chek"}, {"-c"}, {"--helpful"}}) {
    SCOPED_TRACE(args.front());
    // The same text as the refused second daemon, so these runs passed over the option and got as
    // far as the lock.
    EXPECT_EQ(run(args).err, second.err);
  }
  // The first daemon is still waiting on its FIFO; a stop there must end it with status 0.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

}  // namespace
