/*
 * Checks both directions of the log of last sequence numbers: loading it into a button table, and
 * rewriting one button's number. Loader tests mostly parse text through an in-memory stream;
 * rewrite tests work on real files in a temporary directory and compare them byte for byte, along
 * with the text on stderr. The rewrite goes through a second file, named as the log plus .tmp, so
 * several tests look at what becomes of that name and of the old log when a step fails. Loader and
 * rewrite must also agree on where long lines are cut and on byte-order marks.
 */
#include "seq_log.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "file_handle.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

constexpr const char* button = "AA:BB:CC:DD:EE:01";

button_table bound_table(std::initializer_list<const char*> addresses) {
  button_table t;
  button_config_init_table(t);
  for (const char* a : addresses) str2ba(a, &t.devices[t.count++].device_address);
  return t;
}

// Loads `text` as the seq log into `t`.
void load_text(std::string text, button_table& t) {
  if (text.empty()) return;  // fmemopen wants at least one byte
  file_ptr f(fmemopen(text.data(), text.size(), "r"));
  // ASSERT inside a helper leaves only the helper, so the calling test goes on with the table
  // unfilled.
  ASSERT_TRUE(f);
  load_seq_log(f.get(), t);
}

TEST(LoadSeqLog, ValuesAndSections) {
  // Numbers follow C notation with a prefix (0x10 is 16, 010 is 8), stop at the first other
  // character and are limited to 16 bits, 70000 giving 65535; a negative one ends as -1, the value
  // of an unset entry. A blank value leaves the earlier number, while a later number replaces it.
  // A header followed by other text, like `[]`, names no bound button but still ends the section
  // before it, so the 6 in the case with ` x` is ignored.
  struct seq_case {
    const char* log;
    int expected_01;
    int expected_02;
  } cases[] = {
      {"[AA:BB:CC:DD:EE:01]\nseq=17\n\n[AA:BB:CC:DD:EE:02]\nseq=4\n", 17, 4},
      {"[AA:BB:CC:DD:EE:01]\nseq=70000\n", 65535, -1},
      {"[AA:BB:CC:DD:EE:01]\nseq=-5\n", -1, -1},
      {"[AA:BB:CC:DD:EE:01]\nseq=0x10\n", 16, -1},
      {"[AA:BB:CC:DD:EE:01]\nseq=010\n", 8, -1},
      {"[AA:BB:CC:DD:EE:01]\nseq=abc\n", 0, -1},
      {"[AA:BB:CC:DD:EE:01]\nseq=12abc\n", 12, -1},
      {"[AA:BB:CC:DD:EE:01]\nseq=3\nseq=\n", 3, -1},
      {"[AA:BB:CC:DD:EE:01]\nseq=3\nseq=  \n", 3, -1},
      {"[AA:BB:CC:DD:EE:01]\nseq=3\nseq=9\n", 9, -1},
      {"[aa:bb:cc:dd:ee:01]\nSEQ= 21 \n", 21, -1},
      {"seq=5\n[AA:BB:CC:DD:EE:01]\n", -1, -1},
      {"[AA:BB:CC:DD:EE:01] # old\nseq=5\n", -1, -1},
      {"[AA:BB:CC:DD:EE:01]\nseq=5\n[AA:BB:CC:DD:EE:01] x\nseq=6\n", 5, -1},
      {"[AA:BB:CC:DD:EE:09]\nseq=5\n[AA:BB:CC:DD:EE:02]\n# c\n; c\nname=x\nseq=6\n", -1, 6},
      {"[AA:BB:CC:DD:EE:01]\n[]\nseq=5\n", -1, -1},
      {"", -1, -1},
  };
  for (const auto& c : cases) {
    button_table t = bound_table({"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"});
    load_text(c.log, t);
    EXPECT_EQ(t.devices[0].last_seq, c.expected_01) << c.log;
    EXPECT_EQ(t.devices[1].last_seq, c.expected_02) << c.log;
  }
}

TEST(LoadSeqLog, SameAddressTwiceInTheBindListFillsOnlyTheFirst) {
  button_table t = bound_table({"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:01"});
  load_text("[AA:BB:CC:DD:EE:01]\nseq=7\n", t);
  EXPECT_EQ(t.devices[0].last_seq, 7);
  EXPECT_EQ(t.devices[1].last_seq, -1);
}

class LoadSeqLogFile : public test_support::device_root_fixture {};

TEST_F(LoadSeqLogFile, ReadsTheDevicesFileAndToleratesItsAbsence) {
  button_table t = bound_table({"AA:BB:CC:DD:EE:01"});
  load_seq_log(t);
  EXPECT_EQ(t.devices[0].last_seq, -1);
  test_support::write_file(at("/oem/etc/bluetooth_log.conf"), "[AA:BB:CC:DD:EE:01]\nseq=42\n");
  load_seq_log(t);
  EXPECT_EQ(t.devices[0].last_seq, 42);
}

// The loader and the rewrite cut long lines at the same places: a sequence line
// that the loader reads as the second piece of a long comment is the one that
// the rewrite replaces.
TEST(SeqLogPieces, LoaderAndRewriteCutLongLinesAlike) {
  test_support::temp_dir dir;
  const fs::path log = dir.path() / "bluetooth_log.conf";
  // Exactly one full piece: '#' and seq_log_piece_size - 1 more characters. The next piece
  // therefore begins at `seq=5` and is read as a line of its own.
  const std::string comment = "#" + std::string(seq_log_piece_size - 1, 'c');
  write_file(log, "[AA:BB:CC:DD:EE:01]\n" + comment + "seq=5\n");
  button_table t = bound_table({button});
  load_text(read_file(log), t);
  EXPECT_EQ(t.devices[0].last_seq, 5);

  rewrite_seq_log(log.string(), button, 9);
  EXPECT_EQ(read_file(log), "[AA:BB:CC:DD:EE:01]\n" + comment + "seq=9\n");
  // One byte more and the sequence text is no piece of its own any more.
  write_file(log, "[AA:BB:CC:DD:EE:01]\n" + comment + "cseq=5\n");
  t = bound_table({button});
  load_text(read_file(log), t);
  EXPECT_EQ(t.devices[0].last_seq, -1);
  rewrite_seq_log(log.string(), button, 9);
  // The second piece now begins `cseq=5`, a different key, so the rewrite keeps it and adds its
  // own line at the end of the section.
  EXPECT_EQ(read_file(log), "[AA:BB:CC:DD:EE:01]\n" + comment + "cseq=5\nseq=9\n");
}

// Behind a byte-order mark the pieces are cut where they are cut once the rewrite
// has dropped the mark: the header that is the second piece of a long first line
// is a header before the rewrite, after it and after the next.
TEST(SeqLogPieces, AByteOrderMarkDoesNotMoveTheCuts) {
  test_support::temp_dir dir;
  const fs::path log = dir.path() / "bluetooth_log.conf";
  const std::string comment = "#" + std::string(seq_log_piece_size - 1, 'c');
  const std::string rest = "[AA:BB:CC:DD:EE:01]\nseq=5\n";
  // The mark must not count towards the first piece. If it did, the cut would come 3 bytes early,
  // the second piece would begin `ccc[AA`, and the header would be missed.
  write_file(log, "\xEF\xBB\xBF" + comment + rest);
  button_table t = bound_table({button});
  load_text(read_file(log), t);
  EXPECT_EQ(t.devices[0].last_seq, 5);

  rewrite_seq_log(log.string(), button, 9);
  EXPECT_EQ(read_file(log), comment + "[AA:BB:CC:DD:EE:01]\nseq=9\n");
  // A second pass with the same number must find the header again; otherwise it would append
  // another section with each press.
  rewrite_seq_log(log.string(), button, 9);
  EXPECT_EQ(read_file(log), comment + "[AA:BB:CC:DD:EE:01]\nseq=9\n");
}

class RewriteSeqLog : public ::testing::Test {
 protected:
  fs::path log() const { return dir_.path() / "bluetooth_log.conf"; }
  fs::path tmp() const { return dir_.path() / "bluetooth_log.conf.tmp"; }
  std::string rewrite(int seq) {
    testing::internal::CaptureStderr();
    rewrite_seq_log(log().string(), button, seq);
    return testing::internal::GetCapturedStderr();
  }
  test_support::temp_dir dir_;
};

struct rewrite_case {
  const char* name;
  std::optional<std::string> before;  // none: no seq log yet
  std::string after;
};

TEST_F(RewriteSeqLog, KeepsEveryOtherLineByteForByte) {
  // 300 characters exceed the 255 of one piece and are read as 255 + 45; the copy has no line end
  // added between them, unlike long_header, whose first piece starts with '['.
  const std::string long_line(300, 'x');
  const std::string long_header = "[" + std::string(299, 'h') + "]\n";
  // 1 + 253 + 1 = 255 characters fill a piece exactly, leaving the line end to be read separately;
  // it must not be doubled.
  const std::string header_255 = "[" + std::string(253, 'h') + "]";
  static const char with_nul[] = "[AA:BB:CC:DD:EE:02]\nk=a\0b\nseq=4\n";
  // The length is given because building from the pointer alone would stop at the NUL after `k=a`;
  // the - 1 leaves out the literal's own terminator.
  const std::string nul_file(with_nul, sizeof with_nul - 1);
  // A new section is put behind one line end whenever a log existed. That gives a blank line after
  // a finished last line and merely finishes an unfinished one, so the empty log yields a leading
  // blank line and a missing log none. Within a section the number takes the place of the first
  // sequence line, later ones are dropped even in a repeated section, and with no such line it
  // goes at the section's end.
  const rewrite_case cases[] = {
      {"no seq log yet", std::nullopt, "[AA:BB:CC:DD:EE:01]\nseq=9\n"},
      {"empty seq log", "", "\n[AA:BB:CC:DD:EE:01]\nseq=9\n"},
      {"old value replaced, the rest untouched",
       "# buttons\r\n[AA:BB:CC:DD:EE:02]\nseq=4\n\n[AA:BB:CC:DD:EE:01]\r\n  name = door \nseq=17\r\nnote=x\n\n"
       "[AA:BB:CC:DD:EE:03]\n\tseq=1\n",
       "# buttons\r\n[AA:BB:CC:DD:EE:02]\nseq=4\n\n[AA:BB:CC:DD:EE:01]\r\n  name = door \nseq=9\nnote=x\n\n"
       "[AA:BB:CC:DD:EE:03]\n\tseq=1\n"},
      {"two sequence lines: first replaced, second dropped", "[AA:BB:CC:DD:EE:01]\nseq=1\nSEQ=2\nx=1\n",
       "[AA:BB:CC:DD:EE:01]\nseq=9\nx=1\n"},
      {"no sequence line, another section follows", "[AA:BB:CC:DD:EE:01]\nname=a\n\n[AA:BB:CC:DD:EE:02]\nseq=4\n",
       "[AA:BB:CC:DD:EE:01]\nname=a\n\nseq=9\n[AA:BB:CC:DD:EE:02]\nseq=4\n"},
      {"header last, without a line end", "[AA:BB:CC:DD:EE:02]\nseq=4\n[AA:BB:CC:DD:EE:01]",
       "[AA:BB:CC:DD:EE:02]\nseq=4\n[AA:BB:CC:DD:EE:01]\nseq=9\n"},
      {"last line of the section without a line end", "[AA:BB:CC:DD:EE:01]\nname=a",
       "[AA:BB:CC:DD:EE:01]\nname=a\nseq=9\n"},
      {"lower case header with trailing blanks", "[aa:bb:cc:dd:ee:01]  \nseq=3\n", "[aa:bb:cc:dd:ee:01]  \nseq=9\n"},
      {"header with a comment is another section", "[AA:BB:CC:DD:EE:01] # hall\nseq=3\n",
       "[AA:BB:CC:DD:EE:01] # hall\nseq=3\n\n[AA:BB:CC:DD:EE:01]\nseq=9\n"},
      {"section twice", "[AA:BB:CC:DD:EE:01]\nseq=1\n[AA:BB:CC:DD:EE:02]\nseq=2\n[AA:BB:CC:DD:EE:01]\nseq=3\nk=v\n",
       "[AA:BB:CC:DD:EE:01]\nseq=9\n[AA:BB:CC:DD:EE:02]\nseq=2\n[AA:BB:CC:DD:EE:01]\nk=v\n"},
      {"other buttons only", "[AA:BB:CC:DD:EE:02]\nseq=4\n",
       "[AA:BB:CC:DD:EE:02]\nseq=4\n\n[AA:BB:CC:DD:EE:01]\nseq=9\n"},
      {"other buttons only, last line without a line end", "[AA:BB:CC:DD:EE:02]\nseq=4",
       "[AA:BB:CC:DD:EE:02]\nseq=4\n[AA:BB:CC:DD:EE:01]\nseq=9\n"},
      {"long lines copied in their pieces", "[AA:BB:CC:DD:EE:01]\n" + long_line + "\nseq=1\n",
       "[AA:BB:CC:DD:EE:01]\n" + long_line + "\nseq=9\n"},
      {"a long piece that starts with '[' gets a line end", "#\n" + long_header,
       "#\n" + long_header.substr(0, 255) + "\n" + long_header.substr(255) + "\n[AA:BB:CC:DD:EE:01]\nseq=9\n"},
      {"a header line of 255 characters keeps its one line end", "#\n" + header_255 + "\nseq=1\n",
       "#\n" + header_255 + "\nseq=1\n\n[AA:BB:CC:DD:EE:01]\nseq=9\n"},
      {"a sequence line of 255 characters is replaced whole",
       "[AA:BB:CC:DD:EE:01]\nseq=" + std::string(251, '7') + "\nk=v\n", "[AA:BB:CC:DD:EE:01]\nseq=9\nk=v\n"},
      {"NUL bytes survive", nul_file, nul_file + "\n[AA:BB:CC:DD:EE:01]\nseq=9\n"},
  };
  for (const auto& c : cases) {
    fs::remove(log());
    if (c.before) write_file(log(), *c.before);
    EXPECT_EQ(rewrite(9), "") << c.name;
    EXPECT_EQ(read_file(log()), c.after) << c.name;
    EXPECT_FALSE(fs::exists(tmp())) << c.name;
    // Stored again, the same number changes nothing.
    EXPECT_EQ(rewrite(9), "") << c.name;
    EXPECT_EQ(read_file(log()), c.after) << c.name;
  }
}

// What a killed rewrite leaves at the temporary name, or what someone plants there.
enum class at_tmp { stale_file, link_to_file, dangling_link, empty_folder };

// Only link_to_file creates `victim`; dangling_link depends on it being absent, so callers clear
// it between cases.
void put_at(const fs::path& tmp, at_tmp what, const fs::path& victim) {
  switch (what) {
    case at_tmp::stale_file:
      write_file(tmp, "[AA:BB:CC:DD:EE:01]\nse");
      break;
    case at_tmp::link_to_file:
      write_file(victim, "precious\n");
      fs::create_symlink(victim, tmp);
      break;
    case at_tmp::dangling_link:
      fs::create_symlink(victim, tmp);
      break;
    case at_tmp::empty_folder:
      fs::create_directory(tmp);
      break;
  }
}

TEST_F(RewriteSeqLog, WhateverIsAtTheTemporaryNameIsReplacedNeverWrittenThrough) {
  const fs::path victim = dir_.path() / "elsewhere" / "victim";
  fs::create_directories(victim.parent_path());
  // With no mask in force the mode check below sees exactly what the rewrite asked for, 0644,
  // whatever the umask of the test run.
  const mode_t old_mask = umask(0);
  for (const at_tmp what : {at_tmp::stale_file, at_tmp::link_to_file, at_tmp::dangling_link, at_tmp::empty_folder}) {
    SCOPED_TRACE(static_cast<int>(what));
    fs::remove(victim);
    write_file(log(), "[AA:BB:CC:DD:EE:02]\nseq=4\n");
    put_at(tmp(), what, victim);
    EXPECT_EQ(rewrite(9), "");
    EXPECT_EQ(read_file(log()), "[AA:BB:CC:DD:EE:02]\nseq=4\n\n[AA:BB:CC:DD:EE:01]\nseq=9\n");
    // symlink_status looks at the link itself. exists(tmp()) would follow a dangling link and
    // report false even with the link still in place.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp())));
    EXPECT_FALSE(fs::is_symlink(log()));
    EXPECT_EQ(fs::status(log()).permissions(), fs::perms(0644));
    // The victim exists just where put_at made it; in the dangling case its appearance would mean
    // a write went through the link.
    EXPECT_EQ(fs::exists(victim), what == at_tmp::link_to_file);
    if (what == at_tmp::link_to_file) {
      EXPECT_EQ(read_file(victim), "precious\n");
    }
  }
  umask(old_mask);
}

TEST_F(RewriteSeqLog, TemporaryNameThatCannotBeClearedLeavesTheLogAlone) {
  write_file(log(), "[AA:BB:CC:DD:EE:01]\nseq=3\n");
  // A folder with something in it, unlike the empty one, cannot be removed by a plain remove, so
  // the rewrite must give up and keep the old log.
  write_file(tmp() / "something", "");
  EXPECT_EQ(rewrite(9), "Failed to write " + tmp().string() + ": Directory not empty\n");
  EXPECT_EQ(read_file(log()), "[AA:BB:CC:DD:EE:01]\nseq=3\n");
}

TEST_F(RewriteSeqLog, LeftoverOfAKilledRewriteIsRemoved) {
  const fs::path victim = dir_.path() / "victim";
  for (const at_tmp what : {at_tmp::stale_file, at_tmp::link_to_file, at_tmp::dangling_link, at_tmp::empty_folder}) {
    SCOPED_TRACE(static_cast<int>(what));
    put_at(tmp(), what, victim);
    testing::internal::CaptureStderr();
    seq_log_remove_leftover(log().string());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp())));
    EXPECT_EQ(fs::exists(victim), what == at_tmp::link_to_file);
    fs::remove(victim);
  }
  // Nothing there: nothing to say.
  testing::internal::CaptureStderr();
  seq_log_remove_leftover(log().string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  write_file(tmp() / "something", "");
  testing::internal::CaptureStderr();
  seq_log_remove_leftover(log().string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to remove " + tmp().string() + ": Directory not empty\n");
}

// An editor's byte-order mark: the header behind it is the button's, and the
// rewritten file has no mark.
TEST_F(RewriteSeqLog, AByteOrderMarkIsReadPastAndDropped) {
  test_support::write_file(log(), "\xEF\xBB\xBF[AA:BB:CC:DD:EE:01]\nseq=3\n");
  EXPECT_EQ(rewrite(9), "");
  EXPECT_EQ(read_file(log()), "[AA:BB:CC:DD:EE:01]\nseq=9\n");
  button_table t = bound_table({"AA:BB:CC:DD:EE:01"});
  load_text("\xEF\xBB\xBF[AA:BB:CC:DD:EE:01]\nseq=3\n", t);
  EXPECT_EQ(t.devices[0].last_seq, 3);
}

// Two marks (a file converted twice) go at once: with one left behind the
// rewrite would change the file at every press.
TEST_F(RewriteSeqLog, MarksOneBehindTheOtherAreAllReadPastAndDropped) {
  const std::string two_marks = "\xEF\xBB\xBF\xEF\xBB\xBF[AA:BB:CC:DD:EE:01]\nseq=3\n";
  button_table t = bound_table({"AA:BB:CC:DD:EE:01"});
  load_text(two_marks, t);
  EXPECT_EQ(t.devices[0].last_seq, 3);
  test_support::write_file(log(), two_marks);
  EXPECT_EQ(rewrite(9), "");
  EXPECT_EQ(read_file(log()), "[AA:BB:CC:DD:EE:01]\nseq=9\n");
}

// A FIFO in its place would hold the daemon in the rewrite: refused at once, left alone.
TEST_F(RewriteSeqLog, ASeqLogThatIsNotARegularFileIsNotReadNorReplaced) {
  // Nothing opens this FIFO for writing, so a plain blocking open for reading would not return; a
  // regression here can show as a hanging test.
  ASSERT_EQ(mkfifo(log().c_str(), 0600), 0);
  EXPECT_EQ(rewrite(9), "Failed to read " + log().string() + ": not a regular file\n");
  EXPECT_TRUE(fs::is_fifo(log()));
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(RewriteSeqLog, SeqLogThatCannotBeReadIsNotReplaced) {
  fs::create_directory(log());
  // Treating an unreadable log as an empty one would replace it with a file holding one button and
  // lose the other sections.
  EXPECT_EQ(rewrite(9), "Failed to read " + log().string() + ": Is a directory\n");
  EXPECT_TRUE(fs::is_directory(log()));
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(RewriteSeqLog, FailedWriteRemovesTheTemporaryFileAndLeavesTheLogAlone) {
  std::string before = "# " + std::string(4000, 'c') + "\n[AA:BB:CC:DD:EE:01]\nseq=3\n";
  write_file(log(), before);
  // A file size limit makes the temporary file's writes fail part way.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Crossing the limit raises SIGXFSZ, which by default ends the process; with it ignored, the
  // write fails with EFBIG instead, the error behind the expected message.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string err = rewrite(9);
  // The limit is process-wide; put back before the checks, it does not affect their output or
  // later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err, "Failed to write " + tmp().string() + ": File too large\n");
  EXPECT_EQ(read_file(log()), before);
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(RewriteSeqLog, NewLogThatCannotBeWrittenReportsTheTemporaryFile) {
  // The rewrite does not create missing folders, and an absent log is no error, so the failure
  // reported is the one for the temporary file.
  const fs::path missing = dir_.path() / "no/such/folder/bluetooth_log.conf";
  testing::internal::CaptureStderr();
  rewrite_seq_log(missing.string(), button, 9);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to write " + missing.string() + ".tmp: No such file or directory\n");
}

TEST_F(RewriteSeqLog, DevicePathIsResolvedUnderTheDeviceRoot) {
  setenv("DEVICE_ROOT", dir_.path().c_str(), 1);
  fs::create_directories(dir_.path() / "oem/etc");
  rewrite_seq_log(button, 12);
  unsetenv("DEVICE_ROOT");
  EXPECT_EQ(read_file(dir_.path() / "oem/etc/bluetooth_log.conf"), "[AA:BB:CC:DD:EE:01]\nseq=12\n");
}

}  // namespace
