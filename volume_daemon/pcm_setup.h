// Hardware parameters of the capture device.
//
// Errors: (b) pcm_reset keeps the daemon's documented `int`: 0, or the negative ALSA
// code of the step that decided, each failing step already said in an "alsa: "
// line on standard output.
#pragma once

#include <memory>

#include <alsa/asoundlib.h>

struct pcm_closer {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
// An open ALSA PCM, closed when the owner goes.
using pcm_ptr = std::unique_ptr<snd_pcm_t, pcm_closer>;

// Gives an opened PCM interleaved read access, the format, the exact rate, the
// channel count, a period of `frames` and a buffer of four periods, then prepares
// it. Prints "alsa: " lines: one at the start and one for each step that fails.
// A refused period or buffer size is reported and set-up goes on. 0 on success,
// otherwise the negative ALSA error code of the step that decided the outcome.
int pcm_reset(snd_pcm_t* pcm, int rate, unsigned channels, unsigned frames, int format);
