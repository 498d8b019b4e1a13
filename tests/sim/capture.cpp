/*
 * Drives a capture device through alsa-lib and produces the samples that its output is compared
 * with. A test opens a device, configures it and then reads whole blocks, while expected_frames
 * renders the same source without ALSA. The writers build recordings byte by byte, and ALSA's
 * error text gathers in one string shared by the whole process.
 */
#include "capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fstream>

#include "room_source.h"

namespace sim_test {

pcm_ptr open_capture(const std::string& name, int& err, int mode) {
  snd_pcm_t* pcm = nullptr;
  err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, mode);
  return pcm_ptr(err < 0 ? nullptr : pcm);
}

setup configure(snd_pcm_t* pcm, unsigned rate) {
  setup s;
  snd_pcm_hw_params_t* raw = nullptr;
  if ((s.err = snd_pcm_hw_params_malloc(&raw)) < 0) return s;
  // Owned from here on, so every early return below frees it.
  const std::unique_ptr<snd_pcm_hw_params_t, void (*)(snd_pcm_hw_params_t*)> hw(raw, snd_pcm_hw_params_free);
  s.period = block;
  s.buffer = block * 4;
  if ((s.err = snd_pcm_hw_params_any(pcm, hw.get())) < 0) return s;
  if ((s.err = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return s;
  if ((s.err = snd_pcm_hw_params_set_format(pcm, hw.get(), SND_PCM_FORMAT_S16_LE)) < 0) return s;
  // Direction 0 asks for exactly this rate: a device without it fails here and is not given a near
  // one.
  if ((s.err = snd_pcm_hw_params_set_rate(pcm, hw.get(), rate, 0)) < 0) return s;
  if ((s.err = snd_pcm_hw_params_set_channels(pcm, hw.get(), channels)) < 0) return s;
  // Both calls write the size they chose back into s. The period goes first and so narrows the
  // buffers left.
  s.period_err = snd_pcm_hw_params_set_period_size_near(pcm, hw.get(), &s.period, nullptr);
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw.get(), &s.buffer);
  if ((s.err = snd_pcm_hw_params(pcm, hw.get())) < 0) return s;
  s.err = snd_pcm_prepare(pcm);
  return s;
}

std::vector<std::int16_t> read_frames(snd_pcm_t* pcm, std::size_t frames) {
  std::vector<std::int16_t> out(frames * channels);
  // frames must be a multiple of block, as the last read also stores a whole block.
  for (std::size_t done = 0; done < frames; done += block) {
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm, out.data() + done * channels, block);
    if (n != static_cast<snd_pcm_sframes_t>(block)) {
      ADD_FAILURE() << "read at frame " << done << " gave " << n << " ("
                    << (n < 0 ? snd_strerror(static_cast<int>(n)) : "short") << ")";
      // Keeps whole blocks only: a failure at frame 512 leaves 512 * 4 = 2048 samples.
      out.resize(done * channels);
      break;
    }
  }
  return out;
}

std::vector<std::int16_t> expected_frames(const std::string& source, std::uint64_t first, std::size_t frames,
                                          std::uint64_t seed, bool loop) {
  micsim::source_settings settings;
  settings.seed = seed;
  settings.loop = loop;
  const micsim::parse_result parsed = micsim::room_source_parse(source, settings);
  EXPECT_TRUE(parsed.ok()) << parsed.error;
  std::vector<std::int16_t> out(frames * channels);
  micsim::room_source_render(parsed.source, first, frames, channels, out.data());
  return out;
}

double dbfs(const std::int16_t* samples, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  // Samples all at 3277 give 20 * log10(0.1), about -20 dB. count must be above 0.
  return 20 * std::log10(std::sqrt(sum / static_cast<double>(count)) / 32767.0);
}

namespace {

void put(std::ofstream& out, std::uint32_t value, int bytes) {
  // Low byte first on any machine: 0x1234 in two bytes is written as 34 12.
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The ALSA handler gets no pointer from its caller, so the text has to gather here.
std::string errors;

void collect(const char*, int, const char*, int, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  errors += text;
  errors += '\n';
}

}  // namespace

void write_wav(const std::filesystem::path& path, unsigned rate, unsigned file_channels,
               const std::vector<std::int16_t>& interleaved) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto data_bytes = static_cast<std::uint32_t>(interleaved.size() * 2);
  out << "RIFF";
  // WAVE, the fmt chunk (8 + 18), the LIST chunk (8 + 4) and the data header: 100 samples give 50
  // + 200 = 250.
  put(out, 4 + 26 + 12 + 8 + data_bytes, 4);
  // A LIST chunk before fmt, as many recorders write, and an 18-byte fmt chunk.
  out << "WAVELIST";
  put(out, 4, 4);
  out << "INFO";
  out << "fmt ";
  put(out, 18, 4);
  put(out, 1, 2);
  put(out, file_channels, 2);
  put(out, rate, 4);
  // Bytes per second: 16000 Hz with four channels gives 128000.
  put(out, rate * file_channels * 2, 4);
  put(out, file_channels * 2, 2);
  put(out, 16, 2);
  // The length of the fmt extension, none here; this field makes the chunk 18 bytes long and not
  // 16.
  put(out, 0, 2);
  out << "data";
  put(out, data_bytes, 4);
  for (const std::int16_t s : interleaved) put(out, static_cast<std::uint16_t>(s), 2);
}

void write_raw(const std::filesystem::path& path, const std::vector<std::int16_t>& interleaved) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const std::int16_t s : interleaved) put(out, static_cast<std::uint16_t>(s), 2);
}

void capture_alsa_errors() {
  errors.clear();
  // The handler stays installed, so a second call only starts again from empty text.
  snd_lib_error_set_handler(collect);
}

std::string alsa_errors() { return errors; }

}  // namespace sim_test
