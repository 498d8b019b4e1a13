// micsim_render SOURCE SECONDS OUT.wav [--rate 16000] [--channels 4] [--seed 1] [--loop]
// Writes the frames that a micsim PCM with the same source, rate, channels, seed and
// loop delivers from its opening, as a 16-bit PCM WAV file.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "program_info.h"
#include "room_source.h"

namespace {

constexpr const char* usage_line =
    "usage: micsim_render SOURCE SECONDS OUT.wav [--rate 16000] [--channels 4] [--seed 1] [--loop]\n";

constexpr const char* help =
    "usage: micsim_render SOURCE SECONDS OUT.wav [--rate 16000] [--channels 4] [--seed 1] [--loop]\n"
    "Writes what the simulated microphone delivers for SOURCE (see sim/README.md) as a\n"
    "16-bit PCM WAV file.\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n";

// The exit status 2 marks bad arguments and is returned so that main can hand it on directly;
// failures of the source or the output file end with 1.
int usage(const char* why) {
  std::fprintf(stderr, "micsim_render: %s\n%s", why, usage_line);
  return 2;
}

// Accepts a text only if the number uses all of it: "16000x" stops before the end and is refused.
// from_chars skips no spaces and takes no plus sign, and for an unsigned type it refuses a minus
// sign too.
template <typename T>
bool parse(std::string_view text, T& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// Writes the low byte first by shifting, so the file is little-endian on a host of either byte
// order.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

std::string wav_header(unsigned rate, unsigned channels, std::uint32_t data_bytes) {
  std::string h = "RIFF";
  // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the fmt chunk and 8 of
  // the data chunk's header make 36, and then the samples.
  put32(h, 36 + data_bytes);
  h += "WAVEfmt ";
  put32(h, 16);
  put16(h, 1);  // PCM
  put16(h, static_cast<std::uint16_t>(channels));
  put32(h, rate);
  // Bytes per second: 16000 Hz with 4 channels gives 128000.
  put32(h, rate * channels * 2);
  put16(h, static_cast<std::uint16_t>(channels * 2));
  put16(h, 16);
  h += "data";
  put32(h, data_bytes);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the argument count check, because a lone --help would otherwise be refused for
  // lacking three arguments.
  if (program_answer_help_or_version(argc, argv, "micsim_render", help)) return 0;
  if (argc < 4) return usage("three arguments needed");
  micsim::source_settings settings;
  double seconds = 0;
  // from_chars reads "inf" and "nan" as valid doubles, so they have to be refused separately.
  if (!parse(std::string_view(argv[2]), seconds) || !std::isfinite(seconds) || seconds < 0)
    return usage("SECONDS is not a number of seconds");
  for (int i = 4; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--loop") {
      settings.loop = true;
      continue;
    }
    if (i + 1 >= argc) return usage("an option lacks its value");
    const std::string_view value = argv[++i];
    bool ok = false;
    if (option == "--rate")
      ok = parse(value, settings.rate) && settings.rate > 0;
    else if (option == "--channels")
      ok = parse(value, settings.channels) && settings.channels > 0 && settings.channels <= 64;
    else if (option == "--seed")
      ok = parse(value, settings.seed);
    else
      return usage("unknown option");
    if (!ok) return usage("an option has a bad value");
  }

  const micsim::parse_result parsed = micsim::room_source_parse(argv[1], settings);
  if (!parsed.ok()) {
    std::fprintf(stderr, "micsim_render: %s\n", parsed.error.c_str());
    return 1;
  }
  const auto frames = static_cast<std::uint64_t>(std::llround(seconds * settings.rate));
  const std::uint64_t data_bytes = frames * settings.channels * 2;
  // The header stores 36 + data_bytes in 32 bits, so the limit is checked before the count is
  // narrowed, and before the output file is opened and truncated.
  if (data_bytes > 0xffffffffULL - 36) {
    std::fprintf(stderr, "micsim_render: %.1f s is too long for a WAV file\n", seconds);
    return 1;
  }

  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << wav_header(settings.rate, settings.channels, static_cast<std::uint32_t>(data_bytes));
  constexpr std::size_t chunk = 4096;
  std::vector<std::int16_t> samples(chunk * settings.channels);
  std::string bytes;
  // Frames are rendered by absolute position, so the chunk size has no effect on the samples. For
  // example, 10000 frames are written as 4096, 4096 and 1808. A failed write ends the loop early.
  for (std::uint64_t done = 0; done < frames && out;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, frames - done));
    micsim::room_source_render(parsed.source, done, n, settings.channels, samples.data());
    bytes.clear();
    for (std::size_t i = 0; i < n * settings.channels; ++i) put16(bytes, static_cast<std::uint16_t>(samples[i]));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    done += n;
  }
  // Pushes out what is still buffered, so that a write error such as a full disk shows in the
  // check below.
  out.flush();
  if (!out) {
    std::fprintf(stderr, "micsim_render: cannot write %s (%s)\n", argv[3], std::strerror(errno));
    return 1;
  }
  return 0;
}
