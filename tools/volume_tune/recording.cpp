#include "recording.h"


#include "metering.h"

namespace {

constexpr long feed_frames = 4096;

// libsamplerate asks for input here: the next frames of the file, reduced to the
// channels in use.
long feed_resampler(void* data, float** frames) {
  auto& r = *static_cast<recording*>(data);
  const int channels = r.info.channels;
  const sf_count_t n = sf_readf_float(r.file.get(), r.file_frames.data(), feed_frames);
  if (n <= 0) return 0;
  if (r.used_channels == channels) {
    *frames = r.file_frames.data();
  } else {
    for (sf_count_t i = 0; i < n; ++i) r.used_frames[static_cast<std::size_t>(i)] = r.file_frames[static_cast<std::size_t>(i * channels)];
    *frames = r.used_frames.data();
  }
  return static_cast<long>(n);
}

// The used channels of `n` frames in `in` to the four channels of `out`.
void spread(const int16_t* in, int in_channels, int16_t* out, long n) {
  for (long i = 0; i < n; ++i) {
    for (int ch = 0; ch < capture_channels; ++ch) {
      out[i * capture_channels + ch] = in_channels == capture_channels ? in[i * capture_channels + ch] : in[i * in_channels];
    }
  }
}

}  // namespace

bool recording_open(const std::string& path, recording& r, std::string& error) {
  r.info = SF_INFO{};
  r.file.reset(sf_open(path.c_str(), SFM_READ, &r.info));
  if (!r.file) {
    error = "cannot read recording '" + path + "': " + sf_strerror(nullptr);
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
  if (r.info.samplerate != capture_rate) {
    int err = 0;
    r.resampler.reset(src_callback_new(feed_resampler, SRC_SINC_FASTEST, r.used_channels, &err, &r));
    if (!r.resampler) {
      error = "cannot resample recording '" + path + "': " + src_strerror(err);
      return false;
    }
    r.ratio = static_cast<double>(capture_rate) / r.info.samplerate;
    r.file_frames.resize(static_cast<std::size_t>(feed_frames * channels));
    r.used_frames.resize(static_cast<std::size_t>(feed_frames));
  }
  return true;
}

long recording_read(recording& r, int16_t* frames, long count) {
  const int used = r.used_channels;
  if (r.resampler) {
    r.resampled.resize(static_cast<std::size_t>(count * used));
    const long n = src_callback_read(r.resampler.get(), r.ratio, count, r.resampled.data());
    if (n <= 0) return 0;
    r.scratch.resize(static_cast<std::size_t>(n * used));
    src_float_to_short_array(r.resampled.data(), r.scratch.data(), static_cast<int>(n * used));
    spread(r.scratch.data(), used, frames, n);
    return n;
  }
  if (r.info.channels == capture_channels) {
    return static_cast<long>(sf_readf_short(r.file.get(), frames, count));
  }
  r.scratch.resize(static_cast<std::size_t>(count * r.info.channels));
  const long n = static_cast<long>(sf_readf_short(r.file.get(), r.scratch.data(), count));
  if (n <= 0) return 0;
  spread(r.scratch.data(), r.info.channels, frames, n);
  return n;
}

double recording_seconds(const recording& r) {
  return static_cast<double>(r.info.frames) / r.info.samplerate;
}
