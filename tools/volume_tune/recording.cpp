#include "recording.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <filesystem>

#include "metering.h"
#include "volume_law.h"

namespace {

constexpr long feed_frames = 4096;

// The quietest window level the daemon tells apart (the last step of its gain law).
constexpr double quietest_threshold_db = volume_law_floor_dbfs;

// Float to 16 bits as libsamplerate's converter does it, so that a 16 kHz
// recording reads the same through either resampler: held at full scale, else
// rounded to the nearest, ties to even, as lrintf rounds. Adding and taking away
// 1.5 * 2^23 leaves a float of this size no fraction and rounds it so, inline
// and in every lane of a vector, where lrintf is a call per sample. (x * 32768 is
// exact, so a multiply-add fused by the compiler rounds the same.) NaN gives 0,
// as lrintf's answer to it did once cut to 16 bits.
inline int16_t to_int16(float x) {
  constexpr float round_away = 12582912.f;
  const float scaled = x * 32768.f;
  const float held = std::min(std::max(scaled, -32768.f), 32767.f);
  return static_cast<int16_t>(static_cast<int32_t>(scaled == scaled ? (held + round_away) - round_away : 0.f));
}

// Bytes per sample of the formats whose size is fixed; 0 for the rest (compressed).
int sample_bytes(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4;
    case SF_FORMAT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

bool eight_bit(int format) {
  const int sub = format & SF_FORMAT_SUBMASK;
  return sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_DPCM_8;
}

// What the header of a WAV or AIFF file says its sound data holds, in frames; -1
// when it does not say (other containers, or a length left open by a recorder
// writing to a pipe).
long long declared_frames(SNDFILE* file, const SF_INFO& info) {
  const int bytes = sample_bytes(info.format);
  const int container = info.format & SF_FORMAT_TYPEMASK;
  const char* id = container == SF_FORMAT_WAV ? "data" : container == SF_FORMAT_AIFF ? "SSND" : nullptr;
  if (bytes == 0 || id == nullptr) return -1;
  SF_CHUNK_INFO wanted{};
  std::strncpy(wanted.id, id, sizeof wanted.id - 1);
  wanted.id_size = 4;
  SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(file, &wanted);
  if (it == nullptr) return -1;
  SF_CHUNK_INFO chunk{};
  if (sf_get_chunk_size(it, &chunk) != SF_ERR_NO_ERROR) return -1;
  long long size = chunk.datalen;
  if (container == SF_FORMAT_AIFF) size -= 8;  // offset and block size come first
  if (size <= 0 || chunk.datalen >= 0x7ffff000u) return -1;
  return size / (static_cast<long long>(bytes) * info.channels);
}

// One sample of a used channel: notes runs at full scale. Three in a row is
// clipping; one can be an honest peak.
void scan_sample(recording& r, int channel, bool high, bool low) {
  int& run = r.scan.run[channel];
  if (high) {
    run = run > 0 ? run + 1 : 1;
  } else if (low) {
    run = run < 0 ? run - 1 : -1;
  } else {
    run = 0;
    return;
  }
  if (run == 3 || run == -3) {
    if (r.scan.clipped_runs++ == 0) {
      r.scan.first_clip_seconds = static_cast<double>(r.frames_read) / r.info.samplerate;
    }
  }
}

bool is_pcm16(const recording& r) { return (r.info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16; }

// Whether any used sample of `n` frames lies at or beyond `top` or `bottom`. Most
// pieces of a recording hold none, and this pass vectorises where the walk of
// scan_sample does not; only a piece that does is walked.
template <typename T>
bool reaches_full_scale(const T* frames, long n, int channels, int used, T top, T bottom) {
  T high = bottom;
  T low = top;
  if (used == channels) {
    for (long i = 0; i < n * channels; ++i) {
      high = std::max(high, frames[i]);
      low = std::min(low, frames[i]);
    }
  } else {
    for (long i = 0; i < n; ++i) {
      high = std::max(high, frames[i * channels]);
      low = std::min(low, frames[i * channels]);
    }
  }
  return high >= top || low <= bottom;
}

// A piece without a sample at full scale ends every run.
void end_runs(recording& r, long n) {
  for (int ch = 0; ch < r.used_channels; ++ch) r.scan.run[ch] = 0;
  r.frames_read += n;
}

void scan_float(recording& r, const float* frames, long n, int channels) {
  // The largest sample of the format, as libsndfile scales it.
  const float top = eight_bit(r.info.format) ? 127.f / 128.f : 32767.f / 32768.f;
  if (!reaches_full_scale(frames, n, channels, r.used_channels, top, -1.f)) return end_runs(r, n);
  for (long i = 0; i < n; ++i, ++r.frames_read) {
    for (int ch = 0; ch < r.used_channels; ++ch) {
      const float x = frames[i * channels + ch];
      scan_sample(r, ch, x >= top, x <= -1.f);
    }
  }
}

void scan_int16(recording& r, const int16_t* frames, long n, int channels) {
  const int used = r.used_channels;
  if (is_pcm16(r)) {
    uint16_t bits = 0;
    if (used == channels) {
      for (long i = 0; i < n * channels; ++i) bits |= static_cast<uint16_t>(frames[i]);
    } else {
      for (long i = 0; i < n; ++i) bits |= static_cast<uint16_t>(frames[i * channels]);
    }
    r.scan.pcm16_bits_used |= bits;
  }
  // The largest sample of the format, as libsndfile widens it to 16 bits.
  const int16_t top = eight_bit(r.info.format) ? 127 * 256 : 32767;
  if (!reaches_full_scale<int16_t>(frames, n, channels, used, top, -32768)) return end_runs(r, n);
  for (long i = 0; i < n; ++i, ++r.frames_read) {
    for (int ch = 0; ch < used; ++ch) {
      const int16_t s = frames[i * channels + ch];
      scan_sample(r, ch, s >= top, s == -32768);
    }
  }
}

// The used channels of `n` frames in `in` to the four channels of `out`.
void spread(const int16_t* in, int in_channels, int16_t* out, long n) {
  if (in_channels == capture_channels) {
    std::copy_n(in, n * capture_channels, out);
    return;
  }
  for (long i = 0; i < n; ++i) {
    for (int ch = 0; ch < capture_channels; ++ch) out[i * capture_channels + ch] = in[i * in_channels];
  }
}

// The used channels of the next piece of the file as the resampler takes them,
// and how many frames; 0 at the end. 16-bit samples are read as they are (the
// scan wants them so) and made floats here, s / 32768 as libsndfile would make
// them; other formats are read as floats.
sf_count_t read_piece(recording& r, const float*& in) {
  const int channels = r.info.channels;
  const int used = r.used_channels;
  if (is_pcm16(r)) {
    const sf_count_t n = sf_readf_short(r.file.get(), r.file_samples.data(), feed_frames);
    if (n <= 0) return 0;
    scan_int16(r, r.file_samples.data() + r.source_channel, static_cast<long>(n), channels);
    const int16_t* from = r.file_samples.data() + r.source_channel;
    float* to = r.used_frames.data();
    constexpr float scale = 1.f / 32768.f;
    if (used == channels) {
      for (sf_count_t i = 0; i < n * channels; ++i) to[i] = from[i] * scale;
    } else {
      for (sf_count_t i = 0; i < n; ++i) to[i] = from[i * channels] * scale;
    }
    in = to;
    return n;
  }
  const sf_count_t n = sf_readf_float(r.file.get(), r.file_frames.data(), feed_frames);
  if (n <= 0) return 0;
  scan_float(r, r.file_frames.data() + r.source_channel, static_cast<long>(n), channels);
  if (used == channels) {
    in = r.file_frames.data();
  } else {
    for (sf_count_t i = 0; i < n; ++i)
      r.used_frames[static_cast<std::size_t>(i)] =
          r.file_frames[static_cast<std::size_t>(i * channels + r.source_channel)];
    in = r.used_frames.data();
  }
  return n;
}

// Runs the resampler over the next piece of the file, or flushes it at the end.
// False once everything has come out.
bool resample_more(recording& r) {
  if (r.input_ended) return false;
  const int used = r.used_channels;
  const float* in = nullptr;
  const sf_count_t n = read_piece(r, in);
  if (n == 0) in = nullptr;  // tells the resampler the file has ended
  std::size_t in_left = static_cast<std::size_t>(n);
  // Drop what has been delivered before adding more.
  r.resampled.erase(r.resampled.begin(), r.resampled.begin() + static_cast<std::ptrdiff_t>(r.resampled_at * used));
  r.resampled_at = 0;
  const std::size_t room = static_cast<std::size_t>(feed_frames * r.ratio) + 64;
  for (;;) {
    const std::size_t have = r.resampled.size() / static_cast<std::size_t>(used);
    r.resampled.resize((have + room) * static_cast<std::size_t>(used));
    std::size_t consumed = 0, produced = 0;
    // A null input tells the resampler the file has ended: it hands out its tail.
    const soxr_error_t err =
        soxr_process(r.resampler.get(), in, in_left, &consumed, r.resampled.data() + have * used, room, &produced);
    r.resampled.resize((have + produced) * static_cast<std::size_t>(used));
    if (err != nullptr) {
      r.input_ended = true;
      break;
    }
    if (in != nullptr) {
      if (consumed == 0 && produced == 0) {  // stuck: never expected, but never a hang
        r.input_ended = true;
        break;
      }
      in += consumed * static_cast<std::size_t>(used);
      in_left -= consumed;
      if (in_left == 0) break;
    } else if (produced == 0) {
      r.input_ended = true;
      break;
    }
  }
  return true;
}

// A word as a shell takes it: quoted when it holds anything but the plain
// characters of file names.
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("._/+-=:,", c) != nullptr;
  });
  if (plain) return word;
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Phones record M4A (AAC), AMR or Opus, which libsndfile does not read; ffmpeg
// reads them all.
std::string conversion_advice(const std::string& path) {
  if (path == "-") {
    return "libsndfile reads WAV, FLAC, Ogg and MP3 among others; convert other formats on the way: "
           "ffmpeg -i INPUT -f wav - | volume_tune ... -";
  }
  std::filesystem::path wav(path);
  wav.replace_extension(".wav");
  if (wav == std::filesystem::path(path)) wav.replace_filename(wav.stem().string() + "-converted.wav");
  return "libsndfile reads WAV, FLAC, Ogg and MP3 among others; convert this one first: ffmpeg -i " + shell_word(path) +
         " " + shell_word(wav.string()) + " (or sox, for the formats it reads)";
}

// Of a stereo file, how much of the start is looked at for sound on each
// channel: a channel that is silent for two minutes is silent throughout.
constexpr double channel_look_seconds = 120;
// A channel this far below the other holds no more than the recorder's own
// noise: a one-sided recording.
constexpr double one_sided_db = 30;
// The meter's floor: below it is digital silence.
constexpr double silence_db = -96;

std::string channel_db_text(double db) {
  char text[32];
  std::snprintf(text, sizeof text, db < silence_db ? "below %.0f" : "%.1f", db < silence_db ? silence_db : db);
  return text;
}

// Which channel of a stereo file feeds the microphones: the first, unless it is
// silent while the second holds sound. The start of the file is read for it and
// the file sought back. False with `error` when it cannot be sought back.
bool choose_channel(recording& r, std::string& error) {
  const sf_count_t look = static_cast<sf_count_t>(channel_look_seconds * r.info.samplerate);
  std::vector<float> piece(static_cast<std::size_t>(feed_frames * 2));
  double sum[2] = {};
  sf_count_t frames = 0;
  for (sf_count_t n; frames < look && (n = sf_readf_float(r.file.get(), piece.data(), feed_frames)) > 0;) {
    for (sf_count_t i = 0; i < n; ++i) {
      sum[0] += double{piece[static_cast<std::size_t>(2 * i)]} * piece[static_cast<std::size_t>(2 * i)];
      sum[1] += double{piece[static_cast<std::size_t>(2 * i + 1)]} * piece[static_cast<std::size_t>(2 * i + 1)];
    }
    frames += n;
  }
  // A format that cannot seek back is opened afresh.
  if (sf_seek(r.file.get(), 0, SEEK_SET) != 0) {
    SF_INFO again{};
    r.file.reset(sf_open(r.path.c_str(), SFM_READ, &again));
    if (!r.file) {
      error = "cannot read recording '" + r.path +
              "' again from its start after looking at its channels: " + sf_strerror(nullptr);
      return false;
    }
  }
  if (frames == 0) return true;
  double db[2];
  for (int ch = 0; ch < 2; ++ch) {
    const double mean = sum[ch] / static_cast<double>(frames);
    db[ch] = mean > 0 ? 10 * std::log10(mean) : -1000;
  }
  const std::string name = "'" + r.path + "'";
  const std::string span = frames >= look ? " over its first 2 minutes" : "";
  const bool first_silent = db[0] < silence_db || db[0] < db[1] - one_sided_db;
  const bool second_silent = db[1] < silence_db || db[1] < db[0] - one_sided_db;
  if (db[0] < silence_db && db[1] < silence_db) {
    r.channel_note = name + " holds digital silence on both channels" + span + ": there is no room in it to measure.";
  } else if (first_silent) {
    r.source_channel = 1;
    r.channel_note = name + " is one-sided: its first channel meters " + channel_db_text(db[0]) + " dBFS, its second " +
                     channel_db_text(db[1]) + " dBFS" + span +
                     "; the second, which holds the sound, feeds the microphones.";
  } else if (second_silent) {
    r.channel_note = name + " is one-sided: its second channel meters " + channel_db_text(db[1]) + " dBFS, its first " +
                     channel_db_text(db[0]) + " dBFS" + span +
                     "; the first, which holds the sound, feeds the microphones.";
  }
  return true;
}

}  // namespace

bool recording_open(const std::string& path, recording& r, std::string& error) {
  r.path = path;
  r.info = SF_INFO{};
  r.file.reset(sf_open(path.c_str(), SFM_READ, &r.info));
  if (!r.file) {
    const bool unknown_format = sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT;
    error = "cannot read recording '" + path + "': " + sf_strerror(nullptr);
    if (unknown_format) error += " " + conversion_advice(path);
    return false;
  }
  if (r.info.frames <= 0) {
    error = "recording '" + path + "' holds no audio";
    return false;
  }
  const int channels = r.info.channels;
  if (channels != 1 && channels != 2 && channels != capture_channels) {
    error = "recording '" + path + "' has " + std::to_string(channels) +
            " channels; it needs 1 or 2 (the first feeds every microphone) or 4 (as the array delivers them)";
    return false;
  }
  r.used_channels = channels == capture_channels ? capture_channels : 1;
  r.source_channel = 0;
  r.channel_note.clear();
  if (channels == 2 && r.info.seekable && !choose_channel(r, error)) return false;
  r.declared_frames = declared_frames(r.file.get(), r.info);
  if (r.info.samplerate != capture_rate) {
    // soxr's 'Low' recipe keeps what the metering sees (levels within a hundredth
    // of a dB of a high-quality sinc converter) at a fraction of the cost; a single
    // thread, as the metering runs beside it on the other.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t err = nullptr;
    r.resampler.reset(soxr_create(r.info.samplerate, capture_rate, static_cast<unsigned>(r.used_channels), &err, &io,
                                  &quality, &runtime));
    if (!r.resampler || err != nullptr) {
      error = "cannot resample recording '" + path + "': " + (err != nullptr ? err : "out of memory");
      return false;
    }
    r.ratio = static_cast<double>(capture_rate) / r.info.samplerate;
    if (is_pcm16(r)) {
      r.file_samples.resize(static_cast<std::size_t>(feed_frames * channels));
      r.used_frames.resize(static_cast<std::size_t>(feed_frames * r.used_channels));
    } else {
      r.file_frames.resize(static_cast<std::size_t>(feed_frames * channels));
      r.used_frames.resize(static_cast<std::size_t>(feed_frames));
    }
  }
  return true;
}

void recording_set_offset(recording& r, double db) {
  r.offset_db = db + 0.0;
  r.offset_given = true;
  r.offset_factor = std::pow(10.0, db / 20);
}

namespace {

long read_frames(recording& r, int16_t* frames, long count) {
  const int used = r.used_channels;
  if (r.resampler) {
    auto pending = [&] {
      return static_cast<long>(r.resampled.size() / static_cast<std::size_t>(used) - r.resampled_at);
    };
    while (pending() < count && resample_more(r)) {
    }
    // Exactly the recording's duration at 16 kHz: the resampler's tail is cut,
    // or padded with silence, to the frame.
    const long long due = std::llround(static_cast<double>(r.frames_read) * r.ratio);
    long n = std::min(count, pending());
    if (r.input_ended) n = static_cast<long>(std::min<long long>(n, std::max(0LL, due - r.frames_out)));
    const float* from = r.resampled.data() + r.resampled_at * static_cast<std::size_t>(used);
    if (used == capture_channels) {
      for (long i = 0; i < n * capture_channels; ++i) frames[i] = to_int16(from[i]);
    } else {
      // Two passes, each a loop that vectorises.
      r.scratch.resize(static_cast<std::size_t>(count));
      for (long i = 0; i < n; ++i) r.scratch[static_cast<std::size_t>(i)] = to_int16(from[i]);
      spread(r.scratch.data(), 1, frames, n);
    }
    r.resampled_at += static_cast<std::size_t>(n);
    if (r.input_ended && n < count && r.frames_out + n < due) {
      const long pad = static_cast<long>(std::min<long long>(count - n, due - r.frames_out - n));
      std::fill_n(frames + n * capture_channels, pad * capture_channels, int16_t{0});
      n += pad;
    }
    if (n <= 0) return 0;
    r.frames_out += n;
    return n;
  }
  if (r.info.channels == capture_channels) {
    const long n = static_cast<long>(sf_readf_short(r.file.get(), frames, count));
    if (n > 0) scan_int16(r, frames, n, capture_channels);
    return std::max(n, 0L);
  }
  r.scratch.resize(static_cast<std::size_t>(count * r.info.channels));
  const long n = static_cast<long>(sf_readf_short(r.file.get(), r.scratch.data(), count));
  if (n <= 0) return 0;
  scan_int16(r, r.scratch.data() + r.source_channel, n, r.info.channels);
  spread(r.scratch.data() + r.source_channel, r.info.channels, frames, n);
  return n;
}

// Scales the `n` frames just read by the offset's factor.
void apply_offset(recording& r, int16_t* frames, long n) {
  const double factor = r.offset_factor;
  for (long i = 0; i < n; ++i) {
    for (int ch = 0; ch < capture_channels; ++ch) {
      int16_t& s = frames[i * capture_channels + ch];
      const double scaled = std::nearbyint(s * factor);
      if (scaled > 32767 || scaled < -32768) {
        if (r.scan.offset_clipped++ == 0) {
          r.scan.first_offset_clip_seconds = static_cast<double>(r.frames_delivered + i) / capture_rate;
        }
        s = scaled > 0 ? int16_t{32767} : int16_t{-32768};
      } else {
        s = static_cast<int16_t>(scaled);
      }
    }
  }
}

}  // namespace

long recording_read(recording& r, int16_t* frames, long count) {
  const long n = read_frames(r, frames, count);
  if (n > 0 && r.offset_db != 0) apply_offset(r, frames, n);
  r.frames_delivered += std::max(n, 0L);
  return n;
}

std::string recording_describe(const recording& r) {
  SF_FORMAT_INFO major{};
  major.format = r.info.format & SF_FORMAT_TYPEMASK;
  SF_FORMAT_INFO sub{};
  sub.format = r.info.format & SF_FORMAT_SUBMASK;
  const bool named = sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 &&
                     sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0;
  std::string text = named ? std::string(major.name) + ", " + sub.name + ", " : "";
  text += std::to_string(r.info.samplerate) + " Hz, " + std::to_string(r.info.channels) +
          (r.info.channels == 1 ? " channel" : " channels");
  if (r.info.channels == 2) text += r.source_channel == 0 ? " (the first used)" : " (the second used)";
  return text;
}

double recording_seconds(const recording& r) { return static_cast<double>(r.info.frames) / r.info.samplerate; }

long long recording_output_frames(const recording& r) {
  if (!r.info.seekable) return 0;
  return std::llround(static_cast<double>(r.info.frames) * capture_rate / r.info.samplerate);
}

namespace {

std::string format_db(double db) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", db);
  return text;
}

std::string format_seconds(double s) {
  char text[32];
  if (s >= 60) {
    std::snprintf(text, sizeof text, "%d:%04.1f", static_cast<int>(s / 60), std::fmod(s, 60.0));
  } else {
    std::snprintf(text, sizeof text, "%.1f s", s);
  }
  return text;
}

// The level of the rounding noise of samples of `bits` bits: a uniform error of
// one step, against a full scale of 2^(bits-1) steps.
double rounding_noise_db(int bits) { return 20 * std::log10(std::ldexp(1.0, -(bits - 1)) / std::sqrt(12.0)); }

}  // namespace

std::vector<std::string> recording_warnings(const recording& r, double quietest_db) {
  std::vector<std::string> warnings;
  if (!r.channel_note.empty()) warnings.push_back(r.channel_note);
  const std::string name = "'" + r.path + "'";
  const std::string quietest =
      std::isnan(quietest_db) ? "" : "; its quietest 0.8 s meters " + format_db(quietest_db) + " dBFS";

  int bits = 0;
  std::string what;
  if (eight_bit(r.info.format)) {
    bits = 8;
    what = "holds 8-bit samples";
  } else if (is_pcm16(r) && r.scan.pcm16_bits_used != 0) {
    const int unused = std::countr_zero(static_cast<unsigned>(r.scan.pcm16_bits_used));
    if (16 - unused < 12) {
      bits = 16 - unused;
      what = "uses only the top " + std::to_string(bits) + " bits of its 16-bit samples (a " + std::to_string(bits) +
             "-bit recording underneath)";
    }
  }
  if (bits > 0 && rounding_noise_db(bits) > quietest_threshold_db) {
    const double floor_db = rounding_noise_db(bits);
    warnings.push_back(name + " " + what + ": their rounding noise alone meters about " + format_db(floor_db) +
                       " dBFS (about " + format_db(floor_db + 10 * std::log10(3.0)) + " with dither), above " +
                       format_db(quietest_threshold_db) + " dBFS, the quietest level the daemon tells apart" +
                       quietest + "; quiet stretches read louder than the room was. Record with 16 bits.");
  }

  const double rate = r.info.samplerate;
  if (r.declared_frames > r.info.frames) {
    warnings.push_back(name + " is cut short: its header announces " + format_seconds(r.declared_frames / rate) +
                       " of audio, the file holds " + format_seconds(r.info.frames / rate) +
                       "; only that is analysed.");
  } else if ((r.input_ended || !r.resampler) && r.info.seekable) {
    // (Read from a pipe, the length announced is often only a placeholder.)
    if (r.frames_read < r.info.frames && r.frames_read > 0) {
      warnings.push_back(name + " ends early: " + format_seconds(r.frames_read / rate) + " of the " +
                         format_seconds(r.info.frames / rate) + " it announces could be read; only that is analysed.");
    }
  }

  if (r.scan.offset_clipped > 0) {
    warnings.push_back(name + " with --offset " + format_db(r.offset_db) +
                       " dB: " + std::to_string(r.scan.offset_clipped) + " samples pass full scale, the first at " +
                       format_seconds(r.scan.first_offset_clip_seconds) +
                       "; the levels there read lower than the offset makes them.");
  }
  if (r.scan.clipped_runs > 0) {
    warnings.push_back(name + " clips: " + std::to_string(r.scan.clipped_runs) +
                       (r.scan.clipped_runs == 1 ? " stretch" : " stretches") +
                       " of samples at full scale, the first at " + format_seconds(r.scan.first_clip_seconds) +
                       "; the levels there are lower than the room's. Record with less gain.");
  }
  return warnings;
}
