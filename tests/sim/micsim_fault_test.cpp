// The simulated microphone's faults, one for every error path of the capture thread:
// a refused rate or period, failing reads and overruns, a stalled device, a device
// that is gone, and the event log that shows what the reader did about them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "capture.h"
#include "file_handle.h"
#include "mic_sim.h"
#include "test_support.h"

namespace {

using namespace sim_test;
using namespace test_support;

// Gives each test a directory of its own for the simulator's set-up, the event log and the control
// file, so no events of another test are counted.
class MicsimFault : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  fs::path log() const { return at("events.log"); }
  // Compares whole lines; the beginning of an event does not count as a match.
  long events_named(const std::string& line) const {
    const std::vector<std::string> events = mic_sim_events(log());
    return std::count(events.begin(), events.end(), line);
  }
  // Noise by default: its samples differ from block to block, so a block lost or delivered twice
  // shows in a comparison, which a constant would hide.
  mic_sim_options options(const std::string& source = "noise:-30") const {
    mic_sim_options o;
    o.source = source;
    o.event_log = log();
    return o;
  }

  temp_dir dir_;
};

// Runs each of its tests twice, on the plugin itself and behind ALSA's plug: conversion.
class MicsimFaultDevice : public MicsimFault, public ::testing::WithParamInterface<const char*> {};
INSTANTIATE_TEST_SUITE_P(Devices, MicsimFaultDevice, ::testing::Values("mixmic", "plug:mixmic"),
                         [](const auto& p) { return device_case_name(p.param); });

TEST_F(MicsimFault, ARefusedRateFailsTheExactRateOnThePluginItself) {
  mic_sim_options o = options("constant:321");
  o.refuse_rate = true;
  use_mic_sim(dir_.path(), o);
  int err = 0;
  pcm_ptr pcm = open_capture("mixmic", err);
  ASSERT_TRUE(pcm) << snd_strerror(err);
  snd_pcm_hw_params_t* hw = nullptr;
  // Lives on the stack of the test body, so nothing has to free it, even when an ASSERT returns
  // early.
  snd_pcm_hw_params_alloca(&hw);
  ASSERT_GE(snd_pcm_hw_params_any(pcm.get(), hw), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_format(pcm.get(), hw, SND_PCM_FORMAT_S16_LE), 0);
  EXPECT_EQ(snd_pcm_hw_params_set_rate(pcm.get(), hw, 16000, 0), -EINVAL);
  // The refused rate leaves hw usable, so another rate can still be chosen from it.
  EXPECT_EQ(snd_pcm_hw_params_set_rate(pcm.get(), hw, 44100, 0), 0);
  // Closed by hand, because the assignment below would open the second device before it let go of
  // the first.
  pcm.reset();

  // plug: converts the rate, so the daemon's device opens all the same.
  pcm = open_capture("plug:mixmic", err);
  ASSERT_TRUE(pcm) << snd_strerror(err);
  ASSERT_EQ(configure(pcm.get()).err, 0);
  const std::vector<std::int16_t> frames = read_frames(pcm.get(), 8 * block);
  ASSERT_EQ(frames.size(), 8 * block * channels);
  // A constant comes through the rate conversion unchanged, so every sample can be checked
  // exactly.
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](std::int16_t v) { return v == 321; }));
  const std::vector<std::string> events = mic_sim_events(log());
  // The plugin ran at 44100 Hz while the reader got its 16000. Only the beginning is compared,
  // since the sizes that follow are left to plug:.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("hw_params 44100 4 "); }));
}

// ALSA's set_period_size_near never fails while any period size is left: it picks the
// nearest. So a refused period is a single offered size, and the reader goes on with it.
TEST_P(MicsimFaultDevice, ARefusedPeriodIsAdjustedToTheOneOffered) {
  mic_sim_options o = options("constant:5");
  o.refuse_period = true;
  use_mic_sim(dir_.path(), o);
  int err = 0;
  pcm_ptr pcm = open_capture(GetParam(), err);
  ASSERT_TRUE(pcm) << snd_strerror(err);
  const setup s = configure(pcm.get());
  ASSERT_EQ(s.err, 0) << snd_strerror(s.err);
  EXPECT_EQ(s.period_err, 0);
  EXPECT_EQ(s.period, 320u);
  // Three periods of 320. Of the multiples near the 1024 asked for, 960 is 64 away and 1280 is 256
  // away.
  EXPECT_EQ(s.buffer, 960u);
  // The reads stay at 256 frames although the period is 320: ten of them make 2560 frames, or
  // eight periods.
  const std::vector<std::int16_t> frames = read_frames(pcm.get(), 10 * block);
  ASSERT_EQ(frames.size(), 10 * block * channels);
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](std::int16_t v) { return v == 5; }));
  // The fields are rate, channels, period and buffer.
  EXPECT_EQ(events_named("hw_params 16000 4 320 960"), 1);
}

struct failure_case {
  const char* name;
  const char* device;
  int error;
  // Blocks delivered before the first failure: with 2, the third read is the first to fail.
  long long after;
  // How many reads fail in a row; with -1 they go on failing.
  long long count;
  // Frames, or a negative error code: -5 is -EIO and -32 is -EPIPE.
  std::vector<long> reads;  // what each readi returns
};

// Cases print as their names (gtest would dump their bytes, padding and all).
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class MicsimReadFailure : public MicsimFault, public ::testing::WithParamInterface<failure_case> {};
INSTANTIATE_TEST_SUITE_P(
    Cases, MicsimReadFailure,
    ::testing::Values(failure_case{"IoErrorThreeTimes", "mixmic", -EIO, 2, 3, {256, 256, -5, -5, -5, 256, 256}},
                      failure_case{"IoErrorThroughPlug", "plug:mixmic", -EIO, 2, 3, {256, 256, -5, -5, -5, 256}},
                      failure_case{"FromTheFirstRead", "plug:mixmic", -EBADFD, 0, 1, {-EBADFD, 256, 256}},
                      failure_case{"ForGood", "plug:mixmic", -EIO, 1, -1, {256, -5, -5, -5, -5, -5, -5, -5, -5}},
                      failure_case{"OverrunTwice", "mixmic", -EPIPE, 3, 2, {256, 256, 256, -32, -32, 256, 256}},
                      failure_case{"OverrunThroughPlug", "plug:mixmic", -EPIPE, 1, 1, {256, -32, 256, 256}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(MicsimReadFailure, ReadsFailAsToldAndTheSourceGoesOnAfterwards) {
  const failure_case& c = GetParam();
  mic_sim_options o = options();
  o.fail_after = c.after;
  o.fail_count = c.count;
  o.fail_error = c.error;
  use_mic_sim(dir_.path(), o);
  int err = 0;
  pcm_ptr pcm = open_capture(c.device, err);
  ASSERT_TRUE(pcm) << snd_strerror(err);
  ASSERT_EQ(configure(pcm.get()).err, 0);

  std::vector<std::int16_t> delivered;
  std::vector<std::int16_t> buffer(block * channels);
  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm.get(), buffer.data(), block);
    ASSERT_EQ(n, c.reads[i]) << "read " << i;
    // The check above has matched n with the table, so a positive n is a whole block and all of
    // the buffer is new.
    if (n > 0) delivered.insert(delivered.end(), buffer.begin(), buffer.end());
    if (n == -EPIPE) {  // a real overrun: it lasts until the reader prepares again
      EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_XRUN);
      // This extra read is not in the table and uses up none of the failures: in OverrunTwice the
      // next read listed still gives the second -32.
      EXPECT_EQ(snd_pcm_readi(pcm.get(), buffer.data(), block), -EPIPE);
      ASSERT_EQ(snd_pcm_prepare(pcm.get()), 0);
    }
  }
  // Compared from frame 0 without a gap, so a failed read must not use up any of the source.
  // IoErrorThreeTimes delivers two blocks before its errors and two after them, 1024 frames in a
  // row.
  EXPECT_EQ(delivered, expected_frames(o.source, 0, delivered.size() / channels));
  // One line stands for the whole run of failures, even for the eight failed reads of ForGood.
  EXPECT_EQ(events_named("fail " + std::to_string(c.error)), 1);
}

// Runs a reader in a child process, which the test can leave blocked for good.
class blocked_reader {
 public:
  // The body runs in the child with the writing end of the pipe, while the parent keeps the
  // reading end. The constructor returns in the parent only.
  explicit blocked_reader(const std::function<void(int report_fd)>& body) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      body(fds[1]);
      // Leaves without running exit handlers or destructors, which belong to the test process this
      // one was copied from.
      _exit(0);
    }
    // With this copy closed, the end of the child closes the pipe, and next_report returns 0 at
    // once and does not wait out its time.
    close(fds[1]);
    reports_.reset(fds[0]);
  }
  ~blocked_reader() {
    // After a failed fork pid_ is -1, and kill would then signal every process it is allowed to.
    if (pid_ > 0) {
      // The child may be blocked for good, so it is not asked to end; waitpid then collects it and
      // leaves no zombie.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  blocked_reader(const blocked_reader&) = delete;
  blocked_reader& operator=(const blocked_reader&) = delete;

  // The next report character, or 0 when none comes within `timeout`.
  char next_report(std::chrono::milliseconds timeout) const {
    pollfd p{reports_.get(), POLLIN, 0};
    char c = 0;
    // poll also returns 1 when the writer is gone. read then gives 0 bytes, which counts as no
    // report.
    if (poll(&p, 1, static_cast<int>(timeout.count())) == 1 && read(reports_.get(), &c, 1) == 1) return c;
    return 0;
  }

 private:
  pid_t pid_ = -1;
  unique_fd reports_;
};

struct stall_case {
  const char* name;
  const char* device;
  bool paced;
};

void PrintTo(const stall_case& c, std::ostream* os) { *os << c.name; }

class MicsimStall : public MicsimFault, public ::testing::WithParamInterface<stall_case> {};
INSTANTIATE_TEST_SUITE_P(Cases, MicsimStall,
                         ::testing::Values(stall_case{"Unpaced", "mixmic", false},
                                           stall_case{"PacedThroughPlug", "plug:mixmic", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(MicsimStall, AfterTheLastBlockTheReaderBlocksForGood) {
  const stall_case& c = GetParam();
  mic_sim_options o = options();
  o.paced = c.paced;
  o.speed = 20;
  o.stall_after = 3;
  use_mic_sim(dir_.path(), o);

  // The child reports F when a step fails, R once three blocks have arrived, and X if the read
  // that should block returns. GoogleTest failures recorded in the child would not reach the
  // parent, hence the characters.
  const blocked_reader reader([&](int report) {
    auto say = [report](char what) { (void)!write(report, &what, 1); };
    int err = 0;
    const pcm_ptr pcm = open_capture(c.device, err);
    if (!pcm || configure(pcm.get()).err != 0) return say('F');
    std::vector<std::int16_t> buffer(block * channels);
    for (int i = 0; i < 3; ++i)
      if (snd_pcm_readi(pcm.get(), buffer.data(), block) != static_cast<snd_pcm_sframes_t>(block)) return say('F');
    say('R');
    snd_pcm_readi(pcm.get(), buffer.data(), block);
    say('X');
  });
  ASSERT_EQ(reader.next_report(10s), 'R');
  // 0 means silence. If the fourth read came back, with data or an error, X would arrive here.
  EXPECT_EQ(reader.next_report(500ms), 0) << "the read after the stall returned";
  // Another process writes this event, so it is waited for and not expected to be there already.
  EXPECT_TRUE(wait_until([&] { return events_named("stall") == 1; }));
}

TEST_P(MicsimFaultDevice, WhileTheControlFileExistsTheDeviceCannotBeOpened) {
  mic_sim_options o = options("constant:9");
  o.control_file = at("unplugged");
  use_mic_sim(dir_.path(), o);
  // The file's existence is what counts, so it can be empty.
  write_file(at("unplugged"), "");
  int err = 0;
  pcm_ptr pcm = open_capture(GetParam(), err);
  EXPECT_FALSE(pcm);
  EXPECT_EQ(err, -ENODEV);

  fs::remove(at("unplugged"));
  pcm = open_capture(GetParam(), err);
  ASSERT_TRUE(pcm) << snd_strerror(err);
  ASSERT_EQ(configure(pcm.get()).err, 0);
  EXPECT_EQ(read_frames(pcm.get(), block).size(), block * channels);
  const std::vector<std::string> events = mic_sim_events(log());
  ASSERT_GE(events.size(), 2u);
  // -19 is -ENODEV. The refused opening is logged as a failure, with no "open" line before it.
  EXPECT_EQ(events[0], "fail -19");
  EXPECT_EQ(events[1], "open");
}

struct unplug_case {
  const char* name;
  const char* device;
  bool paced;
};

void PrintTo(const unplug_case& c, std::ostream* os) { *os << c.name; }

class MicsimUnplug : public MicsimFault, public ::testing::WithParamInterface<unplug_case> {};
INSTANTIATE_TEST_SUITE_P(Cases, MicsimUnplug,
                         ::testing::Values(unplug_case{"Direct", "mixmic", false},
                                           unplug_case{"ThroughPlug", "plug:mixmic", false},
                                           unplug_case{"PacedThroughPlug", "plug:mixmic", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(MicsimUnplug, ReadsFailWhileTheControlFileExistsAndResumeAfterwards) {
  const unplug_case& c = GetParam();
  mic_sim_options o = options();
  o.paced = c.paced;
  o.speed = 20;
  // Only the path is given here. The file does not exist yet, so the device opens and the first
  // two blocks arrive.
  o.control_file = at("unplugged");
  use_mic_sim(dir_.path(), o);
  int err = 0;
  pcm_ptr pcm = open_capture(c.device, err);
  ASSERT_TRUE(pcm) << snd_strerror(err);
  ASSERT_EQ(configure(pcm.get()).err, 0);

  std::vector<std::int16_t> delivered = read_frames(pcm.get(), 2 * block);
  write_file(at("unplugged"), "");
  std::vector<std::int16_t> buffer(block * channels);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(snd_pcm_readi(pcm.get(), buffer.data(), block), -ENODEV);
  fs::remove(at("unplugged"));
  // Reading goes on without another prepare, unlike after an overrun.
  const std::vector<std::int16_t> more = read_frames(pcm.get(), 4 * block);
  delivered.insert(delivered.end(), more.begin(), more.end());

  // Two blocks from before and four from after make 6 * 256 = 1536 frames in a row: the source
  // stood still while the device was gone.
  EXPECT_EQ(delivered, expected_frames(o.source, 0, 6 * block));
  // The three failed reads share one line.
  EXPECT_EQ(events_named("fail -19"), 1);
}

}  // namespace
