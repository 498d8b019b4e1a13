/*
 * Turns a one-line description of a sound into a room_source and renders its frames as interleaved
 * 16-bit samples. Parsing does all the work that can fail: profiles become start frames with RMS
 * levels, files are read whole into memory, and a description that cannot be used comes back as an
 * error text in the parse_result. Rendering then computes each frame from its absolute number and
 * leaves the source unchanged. A stretch can therefore be rendered twice, or in pieces of another
 * size, with the same samples.
 */
#include "room_source.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace micsim {

namespace {

constexpr double full_scale = 32767.0;

// RMS amplitude of a level in dB relative to full scale 32767.
double rms_of_dbfs(double dbfs) { return full_scale * std::pow(10.0, dbfs / 20); }

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

template <typename T>
bool parse_number(std::string_view text, T& value) {
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no plus sign
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// A level in dBFS, or "silence" / "-inf" for digital silence; an RMS amplitude.
bool parse_level(std::string_view text, double& rms) {
  // "-inf" is matched as a word because the isfinite check below would refuse the infinity that
  // from_chars makes of it.
  if (text == "silence" || text == "-inf") {
    rms = 0;
    return true;
  }
  double dbfs = 0;
  if (!parse_number(text, dbfs) || !std::isfinite(dbfs) || dbfs > 0) return false;
  // For example, -20 dBFS becomes an RMS amplitude of 3276.7.
  rms = rms_of_dbfs(dbfs);
  return true;
}

// "40s", "0.5s": a positive number of seconds.
bool parse_duration(std::string_view text, double& seconds) {
  if (text.empty() || text.back() != 's') return false;
  text.remove_suffix(1);
  return parse_number(text, seconds) && std::isfinite(seconds) && seconds > 0 && seconds < 1e9;
}

parse_result failure(std::string_view text, const std::string& why) {
  parse_result r;
  r.error = "source \"" + std::string(text) + "\": " + why;
  return r;
}

// Consumes the list item by item, while text stays whole for error messages. At 16000 Hz,
// "1s@-20,2s@silence" gives segments starting at frames 0 and 16000 and a length of 48000.
parse_result parse_profile(std::string_view text, std::string_view list, const source_settings& settings) {
  parse_result r;
  r.source.what = room_source::kind::profile;
  double seconds_so_far = 0;
  while (true) {
    const auto comma = list.find(',');
    // Without a comma the count is npos and the item is all that remains. A trailing comma leaves
    // an empty item, which fails for lack of an '@'.
    const std::string_view item = list.substr(0, comma);
    const auto at = item.find('@');
    double seconds = 0;
    double rms = 0;
    if (at == std::string_view::npos || !parse_duration(item.substr(0, at), seconds) ||
        !parse_level(item.substr(at + 1), rms))
      return failure(
          text, "segment \"" + std::string(item) + "\" is not SECONDSs@DBFS (DBFS at most 0, or silence, or -inf)");
    // Boundaries are rounded from the running total, so rounding never accumulates.
    const auto start = static_cast<std::uint64_t>(std::llround(seconds_so_far * settings.rate));
    seconds_so_far += seconds;
    r.source.segments.push_back({start, rms});
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  r.source.length = static_cast<std::uint64_t>(std::llround(seconds_so_far * settings.rate));
  return r;
}

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The caller must supply at least 2 * count bytes; both callers get count by dividing the byte
// size, rounding down.
void decode_samples(const unsigned char* bytes, std::size_t count, std::vector<std::int16_t>& out) {
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(le16(bytes + 2 * i));
}

// A RIFF/WAVE file of 16-bit PCM: its fmt and data chunks, in any order among others.
std::string read_wav(const std::vector<unsigned char>& file, const source_settings& settings, room_source& source) {
  if (file.size() < 12 || std::memcmp(file.data() + 8, "WAVE", 4) != 0) return "a RIFF file that is not WAVE";
  const unsigned char* fmt = nullptr;
  std::size_t fmt_size = 0;
  const unsigned char* data = nullptr;
  std::size_t data_size = 0;
  std::size_t pos = 12;
  // The subtraction is unsigned and relies on pos never exceeding the file size; the size check
  // above and the break at the end of the loop ensure that.
  while (file.size() - pos >= 8) {
    const unsigned char* chunk = file.data() + pos;
    const std::size_t body = pos + 8;
    // A chunk that claims more than the file holds (a recording cut short) ends there.
    const std::size_t size = std::min<std::size_t>(le32(chunk + 4), file.size() - body);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      fmt = file.data() + body;
      fmt_size = size;
    } else if (std::memcmp(chunk, "data", 4) == 0 && data == nullptr) {
      data = file.data() + body;
      data_size = size;
    }
    // Chunks are padded to an even length: a body of 5 bytes is followed by one pad byte. In a
    // file cut short that pad may be absent, which puts pos one past the end.
    pos = body + size + (size & 1);
    if (pos > file.size()) break;
  }
  if (fmt == nullptr || fmt_size < 16) return "a WAVE file without a fmt chunk";
  if (data == nullptr) return "a WAVE file without a data chunk";
  const unsigned tag = le16(fmt);
  const unsigned channels = le16(fmt + 2);
  const std::uint32_t rate = le32(fmt + 4);
  const unsigned bits = le16(fmt + 14);
  // Tag 0xFFFE is the extensible format, where the real format code is in the first two bytes of
  // the subformat at offset 24. Hence at least 26 bytes are needed before it is read.
  const bool extensible_pcm = tag == 0xFFFE && fmt_size >= 26 && le16(fmt + 24) == 1;
  if ((tag != 1 && !extensible_pcm) || bits != 16)
    return "not 16-bit PCM (format " + std::to_string(tag) + ", " + std::to_string(bits) + " bits)";
  if (channels == 0) return "a WAVE file with no channels";
  // Nothing here resamples, so a file at another rate would play at the wrong speed and pitch.
  if (rate != settings.rate)
    return "sample rate " + std::to_string(rate) + " Hz, but the PCM runs at " + std::to_string(settings.rate) + " Hz";
  source.file_channels = channels;
  // Whole frames only: with 4 channels a frame takes 8 bytes, so 1003 bytes of data give 125
  // frames and the last 3 bytes are dropped.
  source.length = data_size / (2u * channels);
  decode_samples(data, source.length * channels, source.samples);
  return {};
}

parse_result parse_file(std::string_view text, const std::string& path, const source_settings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure(text, "cannot open " + path + " (" + std::strerror(errno) + ")");
  const std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return failure(text, "cannot read " + path);

  parse_result r;
  r.source.what = room_source::kind::file;
  // The content decides, not the file name: anything that does not begin with "RIFF" is taken as
  // raw samples.
  if (file.size() >= 4 && std::memcmp(file.data(), "RIFF", 4) == 0) {
    const std::string why = read_wav(file, settings, r.source);
    if (!why.empty()) return failure(text, why);
  } else {  // raw S16_LE, interleaved with the PCM's own channel count
    r.source.file_channels = settings.channels;
    r.source.length = file.size() / (2u * settings.channels);
    decode_samples(file.data(), r.source.length * settings.channels, r.source.samples);
  }
  return r;
}

// splitmix64's finaliser: a counter-based generator, so any frame can be drawn
// without drawing the ones before it.
std::uint64_t mix64(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Clamps before the cast, because converting a double outside the range of int16_t is undefined.
std::int16_t clamp16(double v) { return static_cast<std::int16_t>(std::clamp(std::nearbyint(v), -32768.0, 32767.0)); }

// Uniform white noise: uniform on [-a, a) has RMS a / sqrt(3). Levels above about
// -4.8 dBFS clip at full scale and so measure a little below their nominal level.
std::int16_t noise_sample(std::uint64_t seed, std::uint64_t frame, double rms) {
  if (rms <= 0) return 0;
  // The seed is mixed before it meets the frame number. With a plain XOR, seed 1 at frame 0 and
  // seed 0 at frame 1 would draw the same value, and nearby seeds would share their samples in
  // another order.
  const std::uint64_t h = mix64(mix64(seed) ^ frame);
  // Keeps the top 53 bits, as many as a double holds exactly, so the result cannot round up to 1.
  const double u = static_cast<double>(h >> 11) * 0x1.0p-53;  // [0, 1)
  return clamp16((2 * u - 1) * rms * std::sqrt(3.0));
}

}  // namespace

parse_result room_source_parse(std::string_view text, const source_settings& settings) {
  // A zero channel count would make parse_file divide by zero when it works out a raw file's
  // length.
  if (settings.rate == 0 || settings.channels == 0) return failure(text, "no rate or channels");
  parse_result r;
  if (text == "silence") {
    r.source.what = room_source::kind::silence;
  } else if (starts_with(text, "constant:")) {
    int value = 0;
    // Parsed as an int and then checked, so that 40000 is refused instead of wrapping to a
    // negative sample.
    if (!parse_number(text.substr(9), value) || value < -32768 || value > 32767)
      return failure(text, "the value is not an integer from -32768 to 32767");
    r.source.what = room_source::kind::constant;
    r.source.constant = static_cast<std::int16_t>(value);
  } else if (starts_with(text, "noise:")) {
    double rms = 0;
    if (!parse_level(text.substr(6), rms)) return failure(text, "the level is not a dBFS value of at most 0");
    r.source.what = room_source::kind::noise;
    r.source.noise_rms = rms;
  } else if (starts_with(text, "profile:")) {
    r = parse_profile(text, text.substr(8), settings);
    if (!r.ok()) return r;
  } else if (starts_with(text, "file:")) {
    if (text.size() == 5) return failure(text, "no file path");
    r = parse_file(text, std::string(text.substr(5)), settings);
    if (!r.ok()) return r;
  } else {
    return failure(text,
                   "unknown kind; use silence, constant:V, noise:DBFS, "
                   "profile:SECONDSs@DBFS,... or file:PATH");
  }
  // Set after the branches, because profile and file replace r as a whole and would discard values
  // set earlier.
  r.source.seed = settings.seed;
  r.source.loop = settings.loop;
  return r;
}

// The caller provides room for count * channels samples in out. Generated kinds put the same
// sample on every channel; only a file can give channels that differ.
void room_source_render(const room_source& source, std::uint64_t first, std::size_t count, unsigned channels,
                        std::int16_t* out) {
  using kind = room_source::kind;
  // Silence, constant and noise go on without end, so length and loop matter only for the other
  // two kinds.
  const bool has_end = source.what == kind::profile || source.what == kind::file;
  auto segment = source.segments.begin();
  for (std::size_t i = 0; i < count; ++i, out += channels) {
    std::uint64_t frame = first + i;
    if (has_end && frame >= source.length) {
      // Past the end there is silence unless the source loops. The test for length 0 also keeps an
      // empty source from reaching the modulo below.
      if (!source.loop || source.length == 0) {
        std::fill(out, out + channels, std::int16_t{0});
        continue;
      }
      // The reduced number also feeds the noise generator, so a looped profile repeats its samples
      // exactly: with a length of 48000, frame 48005 equals frame 5.
      frame %= source.length;
    }
    switch (source.what) {
      case kind::silence:
        std::fill(out, out + channels, std::int16_t{0});
        break;
      case kind::constant:
        std::fill(out, out + channels, source.constant);
        break;
      case kind::noise:
        std::fill(out, out + channels, noise_sample(source.seed, frame, source.noise_rms));
        break;
      case kind::profile: {
        // Frames mostly come in order: look the segment up again only when it changes.
        if (segment == source.segments.end() || frame < segment->start ||
            (segment + 1 != source.segments.end() && frame >= (segment + 1)->start)) {
          // Finds the first segment that starts after the frame and steps back one. With starts 0
          // and 16000, frame 20000 yields the end and so the second segment. The step back is
          // always possible because the first segment starts at 0. Of segments rounded to the same
          // start, the last is taken.
          segment = std::upper_bound(source.segments.begin(), source.segments.end(), frame,
                                     [](std::uint64_t f, const room_segment& s) { return f < s.start; }) -
                    1;
        }
        std::fill(out, out + channels, noise_sample(source.seed, frame, segment->rms));
        break;
      }
      case kind::file: {
        const std::int16_t* in = source.samples.data() + frame * source.file_channels;
        for (unsigned c = 0; c < channels; ++c) {
          // A mono file is copied to every channel. Otherwise channels are matched by index: those
          // the file lacks are silent, and those beyond the PCM's count are left out.
          if (source.file_channels == 1)
            out[c] = in[0];
          else
            out[c] = c < source.file_channels ? in[c] : std::int16_t{0};
        }
        break;
      }
    }
  }
}

}  // namespace micsim
