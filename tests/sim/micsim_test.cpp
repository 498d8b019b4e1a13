// The simulated microphone as the volume daemon meets it: opened as "mixmic" and
// "plug:mixmic" with the capture thread's parameters, delivering its sources frame
// for frame, paced by the clock, and agreeing with micsim_render.
#include <ctime>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "capture.h"
#include "mic_sim.h"
#include "test_support.h"

namespace {

using namespace sim_test;
using namespace test_support;

// Fixture whose directory holds a test's ALSA configuration, source files and event log.
// ALSA_CONFIG_PATH belongs to the whole process, so a test installs its own configuration before
// it opens anything.
class Micsim : public ::testing::Test {
 protected:
  // Installs the options, opens `name` and sets it up as the daemon does.
  pcm_ptr open_set_up(const mic_sim_options& options, const std::string& name = "plug:mixmic") {
    // Must come before the open: alsa-lib looks up the configuration during snd_pcm_open, and a
    // PCM already open keeps the one it had.
    use_mic_sim(dir_.path(), options);
    int err = 0;
    pcm_ptr pcm = open_capture(name, err);
    EXPECT_EQ(err, 0) << snd_strerror(err);
    // gtest's ASSERT macros need a function returning void, so this one only records failures. A
    // failed open comes back as null, and callers check for that before reading.
    if (pcm) {
      const setup s = configure(pcm.get());
      EXPECT_EQ(s.err, 0) << snd_strerror(s.err);
      EXPECT_EQ(s.period_err, 0);
    }
    return pcm;
  }
  fs::path at(const std::string& name) const { return dir_.path() / name; }

  // The PCMs are locals of the test bodies, so they close before this directory and the files in
  // it are removed.
  temp_dir dir_;
};

// Runs the test once on the plugin itself and once through ALSA's plug conversion layer, which
// must change neither samples nor parameters.
class MicsimDevice : public Micsim, public ::testing::WithParamInterface<const char*> {};
INSTANTIATE_TEST_SUITE_P(Devices, MicsimDevice, ::testing::Values("mixmic", "plug:mixmic"),
                         [](const auto& p) { return device_case_name(p.param); });

TEST_P(MicsimDevice, OpensWithTheDaemonsParametersAndDeliversTheSource) {
  mic_sim_options o;
  // A negative value whose two bytes differ shows up lost signs and swapped bytes: -1234 is
  // 0xFB2E, and swapped it would read 12027.
  o.source = "constant:-1234";
  o.event_log = at("events.log");
  use_mic_sim(dir_.path(), o);
  int err = 0;
  pcm_ptr pcm = open_capture(GetParam(), err);
  ASSERT_EQ(err, 0) << snd_strerror(err);
  const setup s = configure(pcm.get());
  ASSERT_EQ(s.err, 0) << snd_strerror(s.err);
  EXPECT_EQ(s.period_err, 0);
  // 256 frames at 16000 Hz last 16 ms, and the buffer holds four such periods. The same two
  // numbers end the hw_params line of the event log below.
  EXPECT_EQ(s.period, 256u);
  EXPECT_EQ(s.buffer, 1024u);

  const std::vector<std::int16_t> frames = read_frames(pcm.get(), 4 * block);
  ASSERT_EQ(frames.size(), 4 * block * channels);
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](std::int16_t v) { return v == -1234; }));
  // Closing comes before the log is read, since "stop" and "close" are among the events expected
  // below.
  pcm.reset();

  // hw_params prepares by itself before the daemon's own prepare.
  EXPECT_EQ(mic_sim_events(at("events.log")), (std::vector<std::string>{"open", "hw_params 16000 4 256 1024", "prepare",
                                                                        "prepare", "start", "stop", "close"}));
}

// A file source: value(frame, channel) in the file, a known pattern with negative samples.
std::int16_t pattern(std::size_t frame, unsigned channel) {
  // Values run from -16000 to 15999, and neighbouring channels lie 3001 apart, so a swapped
  // channel or a shifted frame is noticed. Frame 0 of channel 0 gives -16000; frame 1 of channel 1
  // gives 13 + 3001 - 16000 = -12986.
  return static_cast<std::int16_t>(static_cast<int>((frame * 13 + channel * 3001) % 32000) - 16000);
}

// One source file and how it is played. A raw file has no header to state its channel count, so
// both raw cases use the PCM's own four channels; the WAV cases also try fewer and more.
struct file_case {
  const char* name;
  bool wav;
  unsigned file_channels;
  bool loop;
};

// Cases print as their names (gtest would dump their bytes, padding and all).
void PrintTo(const file_case& c, std::ostream* os) { *os << c.name; }

class MicsimFile : public Micsim, public ::testing::WithParamInterface<file_case> {};
INSTANTIATE_TEST_SUITE_P(Cases, MicsimFile,
                         ::testing::Values(file_case{"Raw4", false, 4, false}, file_case{"Raw4Looped", false, 4, true},
                                           file_case{"WavMono", true, 1, false},
                                           file_case{"WavMonoLooped", true, 1, true}, file_case{"Wav4", true, 4, false},
                                           file_case{"Wav2", true, 2, false}, file_case{"Wav6", true, 6, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(MicsimFile, DeliversTheFileThenSilenceOrItsStartAgain) {
  const file_case& c = GetParam();
  // Three blocks of 256 make 768 frames, so the file ends 232 frames into the fourth block, and
  // that block must also hold the first frames of whatever follows.
  constexpr std::size_t file_frames = 1000;  // ends inside a block
  std::vector<std::int16_t> file;
  for (std::size_t f = 0; f < file_frames; ++f)
    for (unsigned ch = 0; ch < c.file_channels; ++ch) file.push_back(pattern(f, ch));
  const fs::path path = at(c.wav ? "room.wav" : "room.raw");
  if (c.wav)
    write_wav(path, 16000, c.file_channels, file);
  else
    write_raw(path, file);

  mic_sim_options o;
  o.source = "file:" + path.string();
  o.loop = c.loop;
  pcm_ptr pcm = open_set_up(o);
  ASSERT_TRUE(pcm);
  // Ten blocks are 2560 frames: a looped file plays twice in full and then up to its frame 559, so
  // the seam is crossed twice.
  const std::vector<std::int16_t> frames = read_frames(pcm.get(), 10 * block);
  ASSERT_EQ(frames.size(), 10 * block * channels);

  for (std::size_t f = 0; f < 10 * block; ++f) {
    for (unsigned ch = 0; ch < channels; ++ch) {
      std::int16_t want = 0;
      // Past the end, a looped file continues at f % 1000, so frame 1000 is the file's frame 0
      // again. Without looping, `want` stays 0 from there on.
      if (f < file_frames || c.loop) {
        const std::size_t in_file = f % file_frames;
        // A mono file is heard on every channel of the PCM. Otherwise channels map one to one:
        // with two in the file, channels 2 and 3 stay silent; with six, the last two are dropped.
        if (c.file_channels == 1)
          want = pattern(in_file, 0);
        else if (ch < c.file_channels)
          want = pattern(in_file, ch);
      }
      // ASSERT stops at the first mismatch; a shift by one frame would otherwise report up to
      // 10240 failures.
      ASSERT_EQ(frames[f * channels + ch], want) << "frame " << f << " channel " << ch;
    }
  }
}

// A file at another rate is refused at open, not resampled or played at the wrong speed.
TEST_F(Micsim, AWavFileAtAnotherRateFailsToOpenWithAMessage) {
  write_wav(at("room.wav"), 44100, 1, std::vector<std::int16_t>(100, 5));
  mic_sim_options o;
  o.source = "file:" + at("room.wav").string();
  use_mic_sim(dir_.path(), o);
  // Called before the open, so that the messages alsa-lib reports during it are there to search
  // afterwards.
  capture_alsa_errors();
  int err = 0;
  const pcm_ptr pcm = open_capture("plug:mixmic", err);
  EXPECT_EQ(err, -EINVAL);
  EXPECT_NE(alsa_errors().find("sample rate 44100 Hz, but the PCM runs at 16000 Hz"), std::string::npos)
      << alsa_errors();
}

struct bad_case {
  const char* name;
  const char* keys;     // the body of the PCM block after "type micsim"
  const char* message;  // part of what alsa-lib reports
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

// Each case has a single wrong entry, so the message found can be tied to it. All of them must
// fail at open already, before any parameters are set.
class MicsimBadConfig : public Micsim, public ::testing::WithParamInterface<bad_case> {};
INSTANTIATE_TEST_SUITE_P(
    Cases, MicsimBadConfig,
    ::testing::Values(bad_case{"UnknownKey", "volume 3", "unknown field volume"},
                      bad_case{"UnknownSource", "source \"hiss\"", "unknown kind"},
                      bad_case{"ConstantOutOfRange", "source \"constant:40000\"", "-32768 to 32767"},
                      bad_case{"ConstantNotANumber", "source \"constant:4x\"", "-32768 to 32767"},
                      bad_case{"NoiseAboveFullScale", "source \"noise:3\"", "at most 0"},
                      bad_case{"NoiseWithoutLevel", "source \"noise:\"", "at most 0"},
                      bad_case{"ProfileWithoutUnit", "source \"profile:10@-20\"", "\"10@-20\" is not"},
                      bad_case{"ProfileEmptySegment", "source \"profile:1s@-20,\"", "\"\" is not"},
                      bad_case{"ProfileZeroSeconds", "source \"profile:0s@-20\"", "\"0s@-20\" is not"},
                      bad_case{"FileWithoutPath", "source \"file:\"", "no file path"},
                      bad_case{"MissingFile", "source \"file:/nonexistent/room.wav\"", "cannot open"},
                      bad_case{"PositiveFailError", "fail_error 5", "fail_error must be an integer"},
                      bad_case{"ZeroSpeed", "speed 0", "speed must be a number above 0"},
                      bad_case{"PacedNotABoolean", "paced maybe", "paced must be a boolean"},
                      bad_case{"ChannelsAsText", "channels \"four\"", "channels must be an integer"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(MicsimBadConfig, OpenFailsWithAMessage) {
  // The block is written by hand because mic_sim_config writes a fixed set of keys from typed
  // options and cannot express an unknown key or text in place of a number. The first case becomes
  // "pcm.mixmic { type micsim volume 3 }".
  write_file(at("asound.conf"), "pcm_type.micsim { lib \"" + mic_sim_plugin_path() + "\" }\npcm.mixmic { type micsim " +
                                    GetParam().keys + " }\n");
  // The same value install_mic_sim returns: the system's alsa.conf first, then the test's own
  // file.
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + at("asound.conf").string()).c_str(), 1);
  capture_alsa_errors();
  int err = 0;
  const pcm_ptr pcm = open_capture("mixmic", err);
  EXPECT_EQ(err, -EINVAL);
  EXPECT_NE(alsa_errors().find(GetParam().message), std::string::npos) << alsa_errors();
}

TEST_F(Micsim, PlaybackIsRefused) {
  use_mic_sim(dir_.path(), {});
  capture_alsa_errors();
  snd_pcm_t* pcm = nullptr;
  // The stream direction is what is tested here, so snd_pcm_open is called directly with the
  // playback stream.
  EXPECT_EQ(snd_pcm_open(&pcm, "mixmic", SND_PCM_STREAM_PLAYBACK, 0), -EINVAL);
  EXPECT_NE(alsa_errors().find("capture device only"), std::string::npos) << alsa_errors();
}

class MicsimNoise : public Micsim, public ::testing::WithParamInterface<int> {};
// gtest allows only letters, digits and underscores in test names, so -20 becomes "Minus20".
INSTANTIATE_TEST_SUITE_P(Levels, MicsimNoise, ::testing::Values(-20, -40, -60, -75),
                         [](const auto& param_info) { return "Minus" + std::to_string(-param_info.param); });

TEST_P(MicsimNoise, MetersAtItsLevelOnEveryChannel) {
  mic_sim_options o;
  o.source = "noise:" + std::to_string(GetParam());
  pcm_ptr pcm = open_set_up(o);
  ASSERT_TRUE(pcm);
  // Integer division rounds one second down to whole blocks: 16000 / 256 is 62, which gives 15872
  // frames.
  const std::vector<std::int16_t> frames = read_frames(pcm.get(), 16000 / block * block);
  ASSERT_FALSE(frames.empty());
  std::vector<std::int16_t> first_channel;
  // Samples are interleaved, so a step of `channels` moves to the next frame. The noise is the
  // same on every channel, and checking that here lets the level be measured on channel 0 alone.
  for (std::size_t i = 0; i < frames.size(); i += channels) {
    first_channel.push_back(frames[i]);
    for (unsigned ch = 1; ch < channels; ++ch) ASSERT_EQ(frames[i + ch], frames[i]);
  }
  // The quietest case leaves few sample steps: at -75 dBFS uniform noise peaks near 32767 *
  // 10^-3.75 * sqrt(3), about 10.
  EXPECT_NEAR(dbfs(first_channel.data(), first_channel.size()), GetParam(), 0.5);
}

TEST_F(Micsim, NoiseDependsOnTheSeedAlone) {
  // Opens a fresh PCM for each call and closes it on return, so equal results cannot come from
  // state kept in one open device.
  auto first_blocks = [&](long long seed) {
    mic_sim_options o;
    o.source = "noise:-30";
    o.seed = seed;
    pcm_ptr pcm = open_set_up(o);
    return pcm ? read_frames(pcm.get(), 4 * block) : std::vector<std::int16_t>{};
  };
  const std::vector<std::int16_t> one = first_blocks(1);
  // Failed opens yield empty vectors, which would compare equal below; the size check rules that
  // out.
  ASSERT_EQ(one.size(), 4 * block * channels);
  EXPECT_EQ(first_blocks(1), one);
  EXPECT_NE(first_blocks(2), one);
}

// A room that began before the device was opened is heard where it is now.
TEST_F(Micsim, AnOpenJoinsTheRoomAtItsOriginsTime) {
  mic_sim_options o;
  o.source = "profile:30s@silence,30s@-20";
  // The profile turns loud at 30 s and ends at 60 s. std::time drops the fraction of a second, so
  // the open lands at 40 s or a little later, which leaves nearly 20 s for a slow machine.
  o.origin = static_cast<double>(std::time(nullptr)) - 40;  // 10 s into the loud part
  pcm_ptr pcm = open_set_up(o);
  ASSERT_TRUE(pcm);
  const std::vector<std::int16_t> frames = read_frames(pcm.get(), 4 * block);
  ASSERT_EQ(frames.size(), 4 * block * channels);
  EXPECT_NEAR(dbfs(frames.data(), frames.size()), -20.0, 0.5);
}

class MicsimProfile : public Micsim, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Cases, MicsimProfile, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "Looped" : "Once"; });

TEST_P(MicsimProfile, SwitchesLevelAtTheFrameOfEachSegment) {
  mic_sim_options o;
  o.source = "profile:0.5s@-60,0.25s@-20,0.25s@silence";  // frames 0, 8000, 12000, end 16000
  o.loop = GetParam();
  pcm_ptr pcm = open_set_up(o);
  ASSERT_TRUE(pcm);
  // 96 blocks are 24576 frames, 8576 more than the profile's 16000, so what follows its end is
  // covered too.
  const std::vector<std::int16_t> frames = read_frames(pcm.get(), 96 * block);
  ASSERT_EQ(frames.size(), 96 * block * channels);
  // Channel 0 of the frames from `from` up to but not including `to`.
  auto channel0 = [&](std::size_t from, std::size_t to) {
    std::vector<std::int16_t> v;
    for (std::size_t f = from; f < to; ++f) v.push_back(frames[f * channels]);
    return v;
  };
  auto peak = [](const std::vector<std::int16_t>& v) {
    int p = 0;
    // Works in int, where even -32768 has a positive counterpart.
    for (const std::int16_t s : v) p = std::max(p, std::abs(static_cast<int>(s)));
    return p;
  };
  // Uniform noise at -60 dBFS never exceeds 32767 * 10^-3 * sqrt(3), about 57.
  const auto quiet = channel0(0, 8000);
  // The bound is exact enough to catch a single loud sample in the quiet part: 32767 * 0.001 *
  // 1.732 is 56.8, which rounds to 57.
  EXPECT_LE(peak(quiet), 57);
  EXPECT_NEAR(dbfs(quiet.data(), quiet.size()), -60, 0.5);
  // At -20 dBFS samples spread to about 5675, so roughly one in a hundred lies within 57. Sixteen
  // of those in a row is not a realistic outcome, while a switch 16 or more frames late would fail
  // here.
  EXPECT_GT(peak(channel0(8000, 8016)), 57);  // the loud part begins at its first frame
  const auto loud = channel0(8000, 12000);
  EXPECT_NEAR(dbfs(loud.data(), loud.size()), -20, 0.5);
  EXPECT_EQ(peak(channel0(12000, 16000)), 0);
  EXPECT_GT(peak(channel0(11990, 12000)), 57);  // and lasts to its last frame
  // A repeat brings back the very same samples, not just the same levels: frames 16000 to 24575
  // equal frames 0 to 8575, which covers the quiet part and 576 loud frames. Without looping,
  // silence goes on after the end.
  if (GetParam())
    EXPECT_EQ(channel0(16000, 96 * block), channel0(0, 96 * block - 16000));
  else
    EXPECT_EQ(peak(channel0(16000, 96 * block)), 0);
}

// `speed` divides the waiting time and `blocks` sets how much is read. The fast case reads more
// blocks so that its total wait stays measurable.
struct paced_case {
  const char* name;
  const char* device;
  double speed;
  std::size_t blocks;
};

void PrintTo(const paced_case& c, std::ostream* os) { *os << c.name; }

class MicsimPaced : public Micsim, public ::testing::WithParamInterface<paced_case> {};
INSTANTIATE_TEST_SUITE_P(Cases, MicsimPaced,
                         ::testing::Values(paced_case{"RealTime", "mixmic", 1, 10},
                                           paced_case{"RealTimeThroughPlug", "plug:mixmic", 1, 10},
                                           paced_case{"TwentyTimesFaster", "plug:mixmic", 20, 50}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Only a lower bound: a busy machine may take longer, never less.
TEST_P(MicsimPaced, ABlockingReadWaitsForItsFrames) {
  const paced_case& c = GetParam();
  mic_sim_options o;
  o.source = "noise:-30";
  o.paced = true;
  o.speed = c.speed;
  pcm_ptr pcm = open_set_up(o, c.device);
  ASSERT_TRUE(pcm);
  // Taken before the first read, so that all the waiting falls inside the measured time.
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::int16_t> frames = read_frames(pcm.get(), c.blocks * block);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Pacing decides when frames arrive, not what they hold.
  EXPECT_EQ(frames, expected_frames(o.source, 0, c.blocks * block));
  // One block takes 256 / 16000 s, or 16e6 ns, in real time. Ten of them need at least 160 ms; at
  // speed 20 a block takes 0.8 ms, so 50 need 40 ms.
  const auto period = std::chrono::nanoseconds(static_cast<long long>(16e6 / c.speed));
  EXPECT_GE(elapsed, period * c.blocks);
}

// The clock holds while the buffer is full: a reader that falls behind still gets the
// source frame for frame, so a paced capture matches a rendering of the same source.
TEST_F(Micsim, APacedReaderThatFallsBehindLosesNoFrame) {
  mic_sim_options o;
  o.source = "noise:-30";
  o.paced = true;
  pcm_ptr pcm = open_set_up(o);
  ASSERT_TRUE(pcm);
  // Reading first sets the stream running, so that the sleep below finds it filling its buffer.
  std::vector<std::int16_t> frames = read_frames(pcm.get(), 2 * block);
  std::this_thread::sleep_for(200ms);  // three buffers' worth
  // 20 blocks are five times the 1024-frame buffer, so this goes well beyond what was waiting
  // after the sleep and also checks the frames made once the clock moves again.
  const std::vector<std::int16_t> more = read_frames(pcm.get(), 20 * block);
  frames.insert(frames.end(), more.begin(), more.end());
  // Both reads together must form one unbroken run from frame 0; a dropped or repeated frame at
  // the pause would shift everything after it.
  EXPECT_EQ(frames, expected_frames(o.source, 0, 22 * block));
}

TEST_F(Micsim, EachOpenReadsTheConfigurationInstalledLast) {
  // Installs a source, opens the PCM and returns its first sample. The sources used are positive
  // constants, so -1 can only mean a failure.
  auto first_sample = [&](const fs::path& dir, const std::string& source) {
    mic_sim_options o;
    o.source = source;
    use_mic_sim(dir, o);
    int err = 0;
    pcm_ptr pcm = open_capture("plug:mixmic", err);
    if (!pcm || configure(pcm.get()).err != 0) return -1;
    const std::vector<std::int16_t> frames = read_frames(pcm.get(), block);
    return frames.empty() ? -1 : static_cast<int>(frames[0]);
  };
  EXPECT_EQ(first_sample(dir_.path(), "constant:1"), 1);
  EXPECT_EQ(first_sample(dir_.path(), "constant:2"), 2);  // same file, rewritten at once
  mic_sim_options unused;
  unused.source = "constant:5";
  use_mic_sim(dir_.path(), unused);  // frees the inode that alsa-lib remembers
  // The configuration for 5 is installed but not opened, so alsa-lib still remembers the file for
  // 2. The file written now may get that one's freed inode, and then only its later date tells
  // them apart.
  EXPECT_EQ(first_sample(dir_.path(), "constant:3"), 3);
  temp_dir other;
  // Here it is the path in ALSA_CONFIG_PATH that changes.
  EXPECT_EQ(first_sample(other.path(), "constant:4"), 4);
}

struct render_case {
  const char* name;
  const char* source;
  long long seed;
  bool loop;
};

void PrintTo(const render_case& c, std::ostream* os) { *os << c.name; }

// Checks the command-line renderer against the plugin: both must turn the same source, seed and
// loop setting into identical samples.
class MicsimRender : public Micsim, public ::testing::WithParamInterface<render_case> {};
INSTANTIATE_TEST_SUITE_P(Cases, MicsimRender,
                         ::testing::Values(render_case{"Noise", "noise:-35", 3, false},
                                           render_case{"LoopedProfile", "profile:0.3s@-30,0.2s@-50,0.1s@silence", 7,
                                                       true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(MicsimRender, WritesWhatThePluginDelivers) {
  const render_case& c = GetParam();
  std::vector<std::string> argv = {MICSIM_RENDER_BIN, c.source,
                                   "1.024",           at("room.wav").string(),
                                   "--seed",          std::to_string(c.seed),
                                   "--channels",      "4",
                                   "--rate",          "16000"};
  // The profile lasts 0.6 s, or 9600 frames, so the 16384 frames rendered run 6784 into its second
  // pass.
  if (c.loop) argv.push_back("--loop");
  child_process render(argv, {}, dir_.path());
  // Waiting for the exit comes first, since the file is complete only once the renderer has
  // finished.
  ASSERT_EQ(render.wait_exit(), 0) << render.err();

  const std::string wav = read_file(at("room.wav"));
  constexpr std::size_t frames = 64 * block;  // 1.024 s
  // A 44-byte header, then 16384 frames of four 16-bit samples: 131116 bytes in all.
  ASSERT_EQ(wav.size(), 44 + frames * channels * 2);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  // The channel count is a 16-bit little-endian field at offset 22, so its low byte is enough for
  // a small number.
  EXPECT_EQ(wav[22], 4);  // channels
  std::vector<std::int16_t> rendered(frames * channels);
  // WAV samples are little-endian. Going through unsigned char keeps a low byte of 0x80 or more
  // from being sign-extended over the high byte: 2E FB becomes 0xFB2E, which is -1234.
  for (std::size_t i = 0; i < rendered.size(); ++i)
    rendered[i] = static_cast<std::int16_t>(static_cast<unsigned char>(wav[44 + 2 * i]) |
                                            static_cast<unsigned char>(wav[45 + 2 * i]) << 8);

  // Rate and channel count keep their defaults of 16000 and 4, matching the arguments given to the
  // renderer.
  mic_sim_options o;
  o.source = c.source;
  o.seed = c.seed;
  o.loop = c.loop;
  pcm_ptr pcm = open_set_up(o);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(read_frames(pcm.get(), frames), rendered);
}

// The bad command lines are, in order: a level above 0 dBFS, a duration that is no number, an
// option without its value, and no duration or output path.
TEST_F(Micsim, RendererRejectsABadSourceAndBadArguments) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{MICSIM_RENDER_BIN, "noise:+6", "1", at("a.wav").string()},
        std::vector<std::string>{MICSIM_RENDER_BIN, "silence", "x", at("a.wav").string()},
        std::vector<std::string>{MICSIM_RENDER_BIN, "silence", "1", at("a.wav").string(), "--rate"},
        std::vector<std::string>{MICSIM_RENDER_BIN, "silence"}}) {
    child_process render(argv, {}, dir_.path());
    EXPECT_NE(render.wait_exit(), 0) << argv[1];
    EXPECT_FALSE(render.err().empty());
  }
  // The runs that name an output share this path, so one check shows that none of them left a file
  // behind.
  EXPECT_FALSE(fs::exists(at("a.wav")));
}

}  // namespace
