#include "capture.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "bus_link.h"
#include "metering.h"
#include "pcm_setup.h"
#include "volume_state.h"
#include "workers.h"

namespace {

constexpr const char* capture_device_name = "plug:mixmic";
constexpr auto retry_delay = std::chrono::seconds(2);
// Reads in a row that brought no audio before the device counts as lost. A real
// overrun is followed by good reads; a device that only fails must not keep the
// thread spinning.
constexpr int lost_after_failed_reads = 8;

// What one successful start-up holds: the preprocessing library's handle with its
// parameter tree, and the open device, released in that order. Kept on the heap,
// so the tree's root, whose address the library holds, never moves.
struct capture_session {
  pcm_ptr pcm;
  preprocessor library;
};

// One start-up attempt: library handle, device, hardware parameters. Null after a
// failure, which has printed its line and released whatever it made.
std::unique_ptr<capture_session> start_session() {
  auto session = std::make_unique<capture_session>();
  if (!session->library.create()) {
    std::printf("Failed to create audio preprocess handle\n");
    return nullptr;
  }
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, capture_device_name, SND_PCM_STREAM_CAPTURE, 0);
  if (err < 0) {
    std::printf("alsa: could not open ausrc device '%s' (%s)\n", capture_device_name,
                snd_strerror(err));
    return nullptr;
  }
  session->pcm.reset(pcm);
  err = pcm_reset(pcm, capture_rate, capture_channels, capture_frames, SND_PCM_FORMAT_S16_LE);
  if (err != 0) {
    std::printf("alsa: could not reset source '%s' (%s)\n", capture_device_name,
                snd_strerror(err));
    return nullptr;
  }
  return session;
}

// Start-up attempts, 2 s apart, until one succeeds. They do not ask
// capture_wanted: a thread always ends through the teardown of a started session.
std::unique_ptr<capture_session> start_session_retrying() {
  for (;;) {
    if (auto session = start_session()) return session;
    std::this_thread::sleep_for(retry_delay);
  }
}

void publish_window(metering_window& window) {
  const window_report report = take_window_report(window);
  volume_state.voice_db.store(report.voice_db);
  if (volume_state.debug.load() != 0) {
    std::printf("input noise: %.02f dB; input voice: %d dB\n", report.noise_db, report.voice_db);
  }
  bus_command_int("HSet noise_check noise %d", report.noise_gain);
  bus_command_int("HSet noise_check intercom %d", report.voice_db);
  volume_state.noise.push(report.history_value);
}

enum class metering_end { sip_call, device_lost };

// Reads and meters blocks until a SIP call is on or the device stops delivering.
metering_end meter(capture_session& session, block_buffers& buffers, metering_window& window,
                   int* status) {
  snd_pcm_t* pcm = session.pcm.get();
  int failed_reads = 0;
  while (capture_wanted()) {
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buffers.capture, capture_frames);
    if (n <= 0) {
      if (n == -EPIPE) {
        snd_pcm_prepare(pcm);
      } else if (n < 0 && snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) {
        std::printf("alsa: capture device '%s' lost (%s)\n", capture_device_name,
                    snd_strerror(static_cast<int>(n)));
        return metering_end::device_lost;
      }
      if (++failed_reads >= lost_after_failed_reads) {
        std::printf("alsa: capture device '%s' lost (%s)\n", capture_device_name,
                    n < 0 ? snd_strerror(static_cast<int>(n)) : "no frames");
        return metering_end::device_lost;
      }
      continue;
    }
    failed_reads = 0;
    const block_levels levels =
        measure_block(session.library.handle.get(), buffers.capture, static_cast<int>(n), buffers, status);
    if (meter_block(window, levels)) publish_window(window);
  }
  return metering_end::sip_call;
}

}  // namespace

void capture_thread() {
  volume_state.capture_running.store(1);
  volume_state.noise.clear();
  int status = 0;  // the library's status word; never read here
  metering_window window;

  std::unique_ptr<capture_session> session = start_session_retrying();
  auto buffers = std::make_unique<block_buffers>();
  // A lost device is released like a failed attempt and opened again, 2 s later;
  // the window and the history go on.
  while (meter(*session, *buffers, window, &status) == metering_end::device_lost) {
    session.reset();
    std::this_thread::sleep_for(retry_delay);
    session = start_session_retrying();
  }

  volume_state.capture_running.store(0);
  session->library.handle.reset();
  std::printf("======> rkaudio_preprocess_destory <=======\n");
  session->library.release();
  buffers.reset();
  session.reset();
}
