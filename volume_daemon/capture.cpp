#include "capture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <thread>

#include "bus_link.h"
#include "history.h"
#include "metering.h"
#include "pcm_setup.h"
#include "volume_state.h"

namespace {

constexpr const char* capture_device_name = "plug:mixmic";
constexpr auto retry_delay = std::chrono::seconds(2);
// Reads in a row that brought no audio before the device counts as lost. A real
// overrun is followed by good reads; a device that only fails must not keep the
// thread spinning.
constexpr int lost_after_failed_reads = 8;
// How long one wait for audio lasts: a call is seen within this even while the
// device delivers nothing.
constexpr int wait_slice_ms = 250;
// A device that delivers no frame for this long has stalled (a hung driver or
// dsnoop) and counts as lost.
constexpr int64_t stalled_after_ms = 2000;

// Whether the workers have told the thread to stop (a SIP call holds the
// microphone). Relaxed: the word orders nothing else, and a stop seen one block
// late is still seen.
bool told_to_stop(const volume_daemon_state& volume_state) {
  return volume_state.capture_stop.load(std::memory_order_relaxed) != 0;
}

// Returns the time it noted, so a caller needs one clock reading a turn. The
// signs of life are relaxed stores: the supervision thread compares each word
// with its own clock and needs no order between them, and the marks are paid
// every block for the life of the device.
int64_t note_alive(volume_daemon_state& volume_state, capture_phase_t phase) {
  const int64_t now = capture_clock_ms();
  volume_state.capture_alive_ms.store(now, std::memory_order_relaxed);
  volume_state.capture_phase.store(phase, std::memory_order_relaxed);
  return now;
}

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
    std::printf("alsa: could not open ausrc device '%s' (%s)\n", capture_device_name, snd_strerror(err));
    return nullptr;
  }
  session->pcm.reset(pcm);
  err = pcm_reset(pcm, capture_rate, capture_channels, capture_frames, SND_PCM_FORMAT_S16_LE);
  if (err != 0) {
    std::printf("alsa: could not reset source '%s' (%s)\n", capture_device_name, snd_strerror(err));
    return nullptr;
  }
  // The open device no longer needs the configuration tree alsa-lib parsed to
  // open it and would keep for the life of the process; the next opening, after
  // a lost device, parses the files again. Its pages go back to the system, not
  // only to the allocator: they would stay resident for years otherwise.
  snd_config_update_free_global();
  malloc_trim(0);
  return session;
}

// The pause between two start-up attempts, in short slices, each a sign of life:
// a thread that waits on purpose is no stalled one, and the watchdog's pings go
// on however short its period.
void pause_before_retry(volume_daemon_state& volume_state) {
  constexpr auto slice = std::chrono::milliseconds(wait_slice_ms);
  const auto until = std::chrono::steady_clock::now() + retry_delay;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    note_alive(volume_state, capture_retrying);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(slice, until - now));
  }
}

// Start-up attempts, 2 s apart, until one succeeds; null as soon as the thread is
// told to stop, before anything is opened or built.
std::unique_ptr<capture_session> start_session_retrying(volume_daemon_state& volume_state) {
  for (;;) {
    if (told_to_stop(volume_state)) return nullptr;
    note_alive(volume_state, capture_starting);
    if (auto session = start_session()) return session;
    volume_state.capture_frames_ms.store(capture_clock_ms());
    pause_before_retry(volume_state);
  }
}

void publish_window(volume_daemon_state& volume_state, metering_window& window) {
  const window_report report = metering_take_window_report(window);
  volume_state.voice_db.store(report.voice_db);
  if (volume_state.debug.load() != 0) {
    std::printf("input noise: %.02f dB; input voice: %d dB\n", report.noise_db, report.voice_db);
  }
  // Into the ring before the history is taken, so every record that saw this
  // window follows it in the stream (history_take places it by the count).
  history_push_window(volume_state.history, volume_state.noise, report.history_value);
  const history_window measured{report.noise_db, report.voice_average, report.noise_gain, report.voice_db};
  // One round trip for both fields and the history: the capture thread waits on
  // Redis once a window.
  bus_command_int_pair(volume_state.bus.get(), "HSet noise_check noise %d", report.noise_gain,
                       "HSet noise_check intercom %d", report.voice_db, history_take(volume_state.history, &measured));
}

// What the queue holds, sent alone: when the thread starts and as it ends, so a
// call's pause is in the stream while the call lasts.
void publish_history(volume_daemon_state& volume_state) {
  const std::vector<std::vector<std::string>> records = history_take(volume_state.history, nullptr);
  if (!records.empty()) bus_command_int_pair(volume_state.bus.get(), nullptr, 0, nullptr, 0, records);
}

enum class metering_end { told_to_stop, device_lost };

// Reads and meters blocks until the thread is told to stop or the device stops
// delivering.
metering_end meter(volume_daemon_state& volume_state, capture_session& session, block_buffers& buffers,
                   metering_window& window, int* status) {
  snd_pcm_t* pcm = session.pcm.get();
  int failed_reads = 0;
  int64_t last_frames_ms = capture_clock_ms();
  // Only a fresh device, a failed read or an empty wait can leave the stream
  // prepared but not started: the state is asked then, not every block.
  bool maybe_prepared = true;
  while (!told_to_stop(volume_state)) {
    const int64_t now = note_alive(volume_state, capture_metering);
    // A capture stream starts with its first read; waiting on one that has not
    // started would only time out.
    if (maybe_prepared && snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm);
    maybe_prepared = false;
    // Waited for in slices, never in a read that may block for good: an error
    // here comes back from the read below.
    if (snd_pcm_wait(pcm, wait_slice_ms) == 0) {
      maybe_prepared = true;  // a start that did not take is tried again
      if (now - last_frames_ms < stalled_after_ms) continue;
      std::printf("alsa: capture device '%s' lost (no frames for %lld ms)\n", capture_device_name,
                  static_cast<long long>(stalled_after_ms));
      return metering_end::device_lost;
    }
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buffers.capture, capture_frames);
    if (n <= 0) {
      maybe_prepared = true;
      if (n == -EPIPE) {
        snd_pcm_prepare(pcm);
      } else if (n < 0 && snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) {
        std::printf("alsa: capture device '%s' lost (%s)\n", capture_device_name, snd_strerror(static_cast<int>(n)));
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
    last_frames_ms = now;
    volume_state.capture_frames_ms.store(now, std::memory_order_relaxed);
    const block_levels levels =
        metering_measure_block(session.library.handle.get(), buffers.capture, static_cast<int>(n), buffers, status);
    if (metering_add_block(window, levels)) {
      note_alive(volume_state, capture_publishing);
      publish_window(volume_state, window);
    }
  }
  return metering_end::told_to_stop;
}

}  // namespace

int64_t capture_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void capture_thread(volume_daemon_state& volume_state) {
  volume_state.capture_running.store(1);
  volume_state.noise.clear();
  // The ring starts empty here: a reader of the stream empties its own at this record.
  history_note_resume(volume_state.history, "capture");
  publish_history(volume_state);
  int status = 0;  // the library's status word; never read here
  metering_window window;

  std::unique_ptr<capture_session> session = start_session_retrying(volume_state);
  auto buffers = std::make_unique<block_buffers>();
  // A lost device is released like a failed attempt and opened again, 2 s later;
  // the window and the history go on.
  while (session && meter(volume_state, *session, *buffers, window, &status) == metering_end::device_lost) {
    session.reset();
    pause_before_retry(volume_state);
    session = start_session_retrying(volume_state);
  }

  publish_history(volume_state);
  volume_state.capture_running.store(0);
  volume_state.capture_phase.store(capture_idle);
  if (session) {
    session->library.handle.reset();
    std::printf("======> rkaudio_preprocess_destory <=======\n");
    session->library.release();
  }
  buffers.reset();
  session.reset();
}
