/*
 * Sets an opened PCM up for capture in one pass. pcm_reset works out the sizes, allocates the ALSA
 * parameter record and hands both to configure, which narrows the record step by step, installs it
 * and prepares the device. A failed step ends the pass with its ALSA code, except the two size
 * requests, whose refusal is printed and passed over.
 */
#include "pcm_setup.h"

#include <cstdio>

namespace {

struct hw_params_deleter {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using hw_params_ptr = std::unique_ptr<snd_pcm_hw_params_t, hw_params_deleter>;

int configure(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, int rate, unsigned channels, int format,
              snd_pcm_uframes_t& period, snd_pcm_uframes_t& buffer) {
  // Fills the record with everything the device can do; each later call narrows that range, so
  // this has to come first.
  int err = snd_pcm_hw_params_any(pcm, params);
  if (err < 0) {
    std::printf("alsa: cannot initialize hw params (%s)\n", snd_strerror(err));
    return err;
  }
  err = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err < 0) {
    std::printf("alsa: cannot set access type (%s)\n", snd_strerror(err));
    return err;
  }
  err = snd_pcm_hw_params_set_format(pcm, params, static_cast<snd_pcm_format_t>(format));
  if (err < 0) {
    std::printf("alsa: cannot set sample format %d (%s)\n", format, snd_strerror(err));
    return err;
  }
  // Direction 0 asks for exactly this rate: a device without it fails here instead of running at a
  // neighbouring one.
  err = snd_pcm_hw_params_set_rate(pcm, params, static_cast<unsigned>(rate), 0);
  if (err < 0) {
    std::printf("alsa: cannot set sample rate to %u Hz (%s)\n", static_cast<unsigned>(rate), snd_strerror(err));
    return err;
  }
  err = snd_pcm_hw_params_set_channels(pcm, params, channels);
  if (err < 0) {
    std::printf("alsa: cannot set channel count to %d (%s)\n", static_cast<int>(channels), snd_strerror(err));
    return err;
  }
  // A refused period or buffer size is only reported: the device then keeps sizes
  // of its own choice, which the reader copes with.
  err = snd_pcm_hw_params_set_period_size_near(pcm, params, &period, nullptr);
  if (err < 0) {
    std::printf("alsa: cannot set period size to %ld (%s)\n", static_cast<long>(period), snd_strerror(err));
  }
  // Overwrites err, so a refused period does not reach the caller. The call also writes the size
  // it settled on back into buffer.
  err = snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer);
  if (err < 0) {
    std::printf("alsa: cannot set buffer size to %ld (%s)\n", static_cast<long>(buffer), snd_strerror(err));
  }
  // Up to here only the record has changed; this call applies it to the device.
  err = snd_pcm_hw_params(pcm, params);
  if (err < 0) {
    std::printf("alsa: cannot set parameters (%s)\n", snd_strerror(err));
    return err;
  }
  err = snd_pcm_prepare(pcm);
  if (err < 0) {
    std::printf("alsa: cannot prepare audio interface for use (%s)\n", snd_strerror(err));
    return err;
  }
  return 0;
}

}  // namespace

int pcm_reset(snd_pcm_t* pcm, int rate, unsigned channels, unsigned frames, int format) {
  snd_pcm_uframes_t period = frames;
  // Four periods: 256 frames give a buffer of 1024.
  snd_pcm_uframes_t buffer = static_cast<uint32_t>(frames * 4u);
  const char* format_name = snd_pcm_format_name(static_cast<snd_pcm_format_t>(format));
  std::printf("alsa: reset: srate=%d, ch=%d, num_frames=%d, pcmfmt=%s\n", rate, static_cast<int>(channels),
              static_cast<int>(frames), format_name != nullptr ? format_name : "unknown");

  snd_pcm_hw_params_t* raw = nullptr;
  int err = snd_pcm_hw_params_malloc(&raw);
  if (err < 0) {
    std::printf("alsa: cannot allocate hw params (%s)\n", snd_strerror(err));
  } else {
    // Owns the record from here, so it is freed whichever step configure returns from.
    hw_params_ptr params(raw);
    err = configure(pcm, params.get(), rate, channels, format, period, buffer);
  }
  if (err != 0) std::printf("alsa: init failed: err=%d\n", err);
  return err;
}
