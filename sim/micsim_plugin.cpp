// The simulated microphone array: an ALSA capture PCM of type "micsim", built as
// libasound_module_pcm_micsim.so. It delivers the frames of a room_source at a fixed
// rate and channel count, paced by the monotonic clock through a timerfd, and can be
// told to misbehave (refused parameters, read errors, overruns, a stalled or vanished
// device) so that every error path of a reader can be reached. See sim/README.md.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "file_handle.h"
#include "room_source.h"

namespace {

constexpr snd_pcm_uframes_t block_frames = 256;  // faults count blocks of this size
constexpr unsigned refused_rate = 44100;         // the only rate left by refuse_rate
constexpr unsigned fixed_period = 320;           // the only period size left by refuse_period

// The keys of the configuration block, with their defaults.
struct sim_config {
  unsigned rate = 16000;
  unsigned channels = 4;
  bool paced = true;
  double speed = 1.0;
  std::string source = "silence";
  long long seed = 1;
  bool loop = false;
  bool refuse_rate = false;
  bool refuse_period = false;
  long long fail_after = -1;  // blocks delivered since open before reads fail; -1 never
  long long fail_count = -1;  // reads that fail; -1 for good
  int fail_error = -EIO;
  long long stall_after = -1;  // blocks delivered since open before data stops; -1 never
  long long hang_after = -1;   // blocks delivered since open before a read never returns; -1 never
  std::string control_file;    // while it exists the device is gone
  std::string event_log;       // lifecycle events are appended here
  double origin = 0;           // wall-clock time (s since the epoch) of source frame 0; 0 none
};

struct sim_pcm {
  snd_pcm_ioplug_t io{};
  sim_config config;
  micsim::room_source source;
  unique_fd timer;                    // the poll descriptor: ticks once per period
  std::vector<std::int16_t> scratch;  // one block of rendered frames
  std::uint64_t origin_frames = 0;    // source frames the room had played before this open

  std::int64_t period_ns = 0;  // one period at `speed`
  snd_pcm_uframes_t boundary = 0;
  bool running = false;
  std::int64_t start_ns = 0;  // when hardware frame 0 was due (moves on while the reader lags)

  // Positions since the last prepare, in frames that never wrap; base is the source
  // frame at which they start, the frames delivered before that prepare.
  std::uint64_t base = 0;
  std::uint64_t appl = 0;             // taken by the reader
  snd_pcm_uframes_t appl_seen = 0;    // io.appl_ptr when `appl` was last brought up to date
  std::uint64_t hw = 0;               // captured so far
  std::uint64_t transferred_end = 0;  // end of the frames handed out so far

  long long failures = 0;  // reads failed by fail_after so far
  bool in_xrun = false;    // an overrun was reported and awaits prepare
  bool gone = false;       // the control file was present at the last read
  bool stalled = false;
};

sim_pcm* of(snd_pcm_ioplug_t* io) { return static_cast<sim_pcm*>(io->private_data); }

// One line per lifecycle event, appended with one write so that lines from several
// processes never interleave. A log that cannot be written is no reason to fail.
void log_event(const sim_pcm& sim, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_event(const sim_pcm& sim, const char* format, ...) {
  if (sim.config.event_log.empty()) return;
  char line[160];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  n = std::min<int>(n, sizeof line - 2);
  line[n++] = '\n';
  const unique_fd fd(::open(sim.config.event_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() >= 0 && ::write(fd.get(), line, static_cast<std::size_t>(n)) < 0) {
    // nothing to do: the log is for tests, the PCM goes on
  }
}

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

timespec to_timespec(std::int64_t ns) {
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void disarm_timer(const sim_pcm& sim) {
  const itimerspec off{};
  timerfd_settime(sim.timer.get(), 0, &off, nullptr);
}

// Paced: a tick at the end of every period since start. Unpaced: one expiry at once,
// left unread while frames are available, so the descriptor reads as ready.
void arm_timer(const sim_pcm& sim) {
  itimerspec when{};
  if (sim.config.paced) {
    when.it_value = to_timespec(sim.start_ns + sim.period_ns);
    when.it_interval = to_timespec(sim.period_ns);
    timerfd_settime(sim.timer.get(), TFD_TIMER_ABSTIME, &when, nullptr);
  } else {
    when.it_value.tv_nsec = 1;
    timerfd_settime(sim.timer.get(), 0, &when, nullptr);
  }
}

void drain_timer(const sim_pcm& sim) {
  std::uint64_t ticks = 0;
  if (::read(sim.timer.get(), &ticks, sizeof ticks) < 0) {
    // EAGAIN: nothing pending
  }
}

// Brings `appl` up to io.appl_ptr, which alsa-lib moves on after each transfer.
void sync_appl(sim_pcm& sim) {
  const snd_pcm_uframes_t now = sim.io.appl_ptr;
  const snd_pcm_uframes_t delta =
      now >= sim.appl_seen ? now - sim.appl_seen : sim.boundary - sim.appl_seen + now;  // wrapped
  sim.appl += delta;
  sim.appl_seen = now;
}

std::uint64_t delivered(const sim_pcm& sim) { return sim.base + sim.appl; }

// The hardware pointer: whole periods, following the clock since start (or always a
// full buffer ahead when unpaced). It never runs more than a buffer ahead of the
// reader: a reader that falls behind holds the clock instead of losing frames, so
// what it reads is the source frame for frame. stall_after stops it for good.
void advance_hw(sim_pcm& sim) {
  if (!sim.running) return;
  const snd_pcm_uframes_t period = sim.io.period_size;
  const std::uint64_t cap = (sim.appl + sim.io.buffer_size) / period * period;
  std::uint64_t hw = cap;
  if (sim.config.paced) {
    const std::int64_t now = monotonic_ns();
    const std::uint64_t periods =
        now > sim.start_ns ? static_cast<std::uint64_t>((now - sim.start_ns) / sim.period_ns) : 0;
    hw = periods * period;
    if (hw > cap) {
      // Whole periods, so the timer's ticks stay on period boundaries.
      sim.start_ns += static_cast<std::int64_t>((hw - cap) / period) * sim.period_ns;
      hw = cap;
    }
  }
  if (sim.config.stall_after >= 0) {
    const std::uint64_t stall_frame = static_cast<std::uint64_t>(sim.config.stall_after) * block_frames;
    const std::uint64_t limit = stall_frame > sim.base ? stall_frame - sim.base : 0;
    if (hw >= limit) {
      hw = limit;
      if (sim.appl >= limit) {  // the reader has all there will ever be
        disarm_timer(sim);
        if (!sim.stalled) log_event(sim, "stall");
        sim.stalled = true;
      }
    }
  }
  sim.hw = std::max(sim.hw, hw);
}

bool failure_due(const sim_pcm& sim) {
  const sim_config& c = sim.config;
  return c.fail_after >= 0 && delivered(sim) >= static_cast<std::uint64_t>(c.fail_after) * block_frames &&
         (c.fail_count < 0 || sim.failures < c.fail_count);
}

void count_failure(sim_pcm& sim) {
  if (sim.failures++ == 0) log_event(sim, "fail %d", sim.config.fail_error);
}

bool control_file_present(const sim_config& config) {
  struct stat st {};
  return !config.control_file.empty() && ::stat(config.control_file.c_str(), &st) == 0;
}

int micsim_start(snd_pcm_ioplug_t* io) {
  sim_pcm& sim = *of(io);
  sim.running = true;
  sim.start_ns = monotonic_ns();
  arm_timer(sim);
  log_event(sim, "start");
  return 0;
}

int micsim_stop(snd_pcm_ioplug_t* io) {
  sim_pcm& sim = *of(io);
  disarm_timer(sim);
  if (sim.running) log_event(sim, "stop");
  sim.running = false;
  return 0;
}

// An overrun fault is reported the way alsa-lib sees a real one: through a failing
// pointer, which puts the PCM in the XRUN state until snd_pcm_prepare.
snd_pcm_sframes_t micsim_pointer(snd_pcm_ioplug_t* io) {
  sim_pcm& sim = *of(io);
  if (sim.in_xrun) return -EPIPE;
  sync_appl(sim);
  if (sim.config.fail_error == -EPIPE && failure_due(sim)) {
    count_failure(sim);
    sim.in_xrun = true;
    return -EPIPE;
  }
  advance_hw(sim);
  return static_cast<snd_pcm_sframes_t>(sim.boundary > 0 ? sim.hw % sim.boundary : sim.hw);
}

// Fills the reader's frames (read/write access) or the ring (mmap access, as plug:
// uses it) from the source. The frames are those at the reader's position, so a
// stretch handed out twice holds the same samples twice.
snd_pcm_sframes_t micsim_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                                  snd_pcm_uframes_t size) {
  sim_pcm& sim = *of(io);
  if (control_file_present(sim.config)) {
    if (!sim.gone) log_event(sim, "fail %d", -ENODEV);
    sim.gone = true;
    return -ENODEV;
  }
  sim.gone = false;
  sync_appl(sim);
  if (sim.config.fail_error != -EPIPE && failure_due(sim)) {
    count_failure(sim);
    return sim.config.fail_error;
  }
  if (sim.config.hang_after >= 0 &&
      delivered(sim) >= static_cast<std::uint64_t>(sim.config.hang_after) * block_frames) {
    // A driver that reports frames and then never hands them over: the reader
    // is stuck in this read until the process ends.
    log_event(sim, "hang");
    for (;;) ::pause();
  }

  const unsigned channels = io->channels;
  for (snd_pcm_uframes_t done = 0; done < size;) {
    const snd_pcm_uframes_t n = std::min<snd_pcm_uframes_t>(size - done, block_frames);
    micsim::room_source_render(sim.source, sim.origin_frames + delivered(sim) + done, n, channels, sim.scratch.data());
    for (unsigned c = 0; c < channels; ++c) {
      const snd_pcm_channel_area_t& a = areas[c];
      const std::size_t step = a.step / 8;
      auto* out = static_cast<unsigned char*>(a.addr) + (a.first + a.step * (offset + done)) / 8;
      for (snd_pcm_uframes_t i = 0; i < n; ++i, out += step)
        std::memcpy(out, &sim.scratch[i * channels + c], sizeof(std::int16_t));
    }
    done += n;
  }
  sim.transferred_end = std::max(sim.transferred_end, sim.appl + size);
  return static_cast<snd_pcm_sframes_t>(size);
}

int micsim_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
  sim_pcm& sim = *of(io);
  const double ns = static_cast<double>(io->period_size) * 1e9 / (io->rate * sim.config.speed);
  sim.period_ns = std::max<std::int64_t>(1000, static_cast<std::int64_t>(ns));
  log_event(sim, "hw_params %u %u %lu %lu", io->rate, io->channels, io->period_size, io->buffer_size);
  return 0;
}

int micsim_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  return snd_pcm_sw_params_get_boundary(params, &of(io)->boundary);
}

// Frames handed out before an overrun or a prepare are delivered: the source goes on
// from there, as a room does.
int micsim_prepare(snd_pcm_ioplug_t* io) {
  sim_pcm& sim = *of(io);
  sim.base += std::max(sim.appl, sim.transferred_end);
  sim.appl = sim.hw = sim.transferred_end = 0;
  sim.appl_seen = io->appl_ptr;
  sim.in_xrun = false;
  log_event(sim, "prepare");
  return 0;
}

// Readable while frames are available; otherwise the pending ticks are consumed so
// that poll sleeps until the next period.
int micsim_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  sim_pcm& sim = *of(io);
  *revents = 0;
  if (nfds != 1 || (pfd[0].revents & (POLLERR | POLLNVAL)) != 0) {
    *revents = POLLERR;
    return 0;
  }
  if (sim.in_xrun) {
    *revents = POLLERR;
    return 0;
  }
  sync_appl(sim);
  advance_hw(sim);
  if (sim.hw > sim.appl)
    *revents = POLLIN;
  else
    drain_timer(sim);
  return 0;
}

int micsim_close(snd_pcm_ioplug_t* io) {
  sim_pcm* sim = of(io);
  log_event(*sim, "close");
  delete sim;
  return 0;
}

const snd_pcm_ioplug_callback_t micsim_callbacks = {
    .start = micsim_start,
    .stop = micsim_stop,
    .pointer = micsim_pointer,
    .transfer = micsim_transfer,
    .close = micsim_close,
    .hw_params = micsim_hw_params,
    .hw_free = nullptr,
    .sw_params = micsim_sw_params,
    .prepare = micsim_prepare,
    .drain = nullptr,
    .pause = nullptr,
    .resume = nullptr,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = micsim_poll_revents,
    .dump = nullptr,
    .delay = nullptr,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

// Reads the configuration block; -EINVAL with a message for a key it cannot use.
int read_config(snd_config_t* conf, sim_config& c) {
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(n, &id) < 0) continue;
    const std::string key = id;
    if (key == "comment" || key == "type" || key == "hint") continue;

    long long number = 0;
    auto get_int = [&](long long min, long long max) {
      long l = 0;
      if (snd_config_get_integer(n, &l) < 0 || l < min || l > max) {
        SNDERR("micsim: %s must be an integer from %lld to %lld", id, min, max);
        return false;
      }
      number = l;
      return true;
    };
    auto get_bool = [&](bool& value) {
      const int b = snd_config_get_bool(n);
      if (b < 0) {
        SNDERR("micsim: %s must be a boolean", id);
        return false;
      }
      value = b != 0;
      return true;
    };
    auto get_string = [&](std::string& value) {
      const char* s = nullptr;
      if (snd_config_get_string(n, &s) < 0 || s == nullptr) {
        SNDERR("micsim: %s must be a string", id);
        return false;
      }
      value = s;
      return true;
    };

    bool ok = true;
    if (key == "rate") {
      ok = get_int(1, 768000) && (c.rate = static_cast<unsigned>(number), true);
    } else if (key == "channels") {
      ok = get_int(1, 64) && (c.channels = static_cast<unsigned>(number), true);
    } else if (key == "paced") {
      ok = get_bool(c.paced);
    } else if (key == "speed") {
      double s = 0;
      ok = snd_config_get_ireal(n, &s) >= 0 && s > 0 && s <= 1e6;
      if (ok)
        c.speed = s;
      else
        SNDERR("micsim: speed must be a number above 0");
    } else if (key == "source") {
      ok = get_string(c.source);
    } else if (key == "seed") {
      ok = get_int(0, INT64_MAX) && (c.seed = number, true);
    } else if (key == "loop") {
      ok = get_bool(c.loop);
    } else if (key == "refuse_rate") {
      ok = get_bool(c.refuse_rate);
    } else if (key == "refuse_period") {
      ok = get_bool(c.refuse_period);
    } else if (key == "fail_after") {
      ok = get_int(-1, INT64_MAX / block_frames) && (c.fail_after = number, true);
    } else if (key == "fail_count") {
      ok = get_int(-1, INT64_MAX) && (c.fail_count = number, true);
    } else if (key == "fail_error") {
      ok = get_int(-4095, -1) && (c.fail_error = static_cast<int>(number), true);
    } else if (key == "hang_after") {
      ok = get_int(-1, INT64_MAX / block_frames) && (c.hang_after = number, true);
    } else if (key == "stall_after") {
      ok = get_int(-1, INT64_MAX / block_frames) && (c.stall_after = number, true);
    } else if (key == "control_file") {
      ok = get_string(c.control_file);
    } else if (key == "origin") {
      double o = 0;
      ok = snd_config_get_ireal(n, &o) >= 0 && o >= 0;
      if (ok)
        c.origin = o;
      else
        SNDERR("micsim: origin must be a time in seconds since the epoch");
    } else if (key == "event_log") {
      ok = get_string(c.event_log);
    } else {
      SNDERR("micsim: unknown field %s", id);
      ok = false;
    }
    if (!ok) return -EINVAL;
  }
  return 0;
}

int set_constraints(snd_pcm_ioplug_t* io, const sim_config& c) {
  static const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
  static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE};
  const unsigned frame_bytes = 2 * c.channels;
  const unsigned rate = c.refuse_rate ? refused_rate : c.rate;
  int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, accesses);
  if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, c.channels, c.channels);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, rate, rate);
  if (err >= 0) {
    if (c.refuse_period) {
      const unsigned bytes[] = {fixed_period * frame_bytes};
      err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 1, bytes);
    } else {
      err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 16 * frame_bytes, 16384 * frame_bytes);
    }
  }
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
  return err;
}

int open_micsim(snd_pcm_t** pcmp, const char* name, snd_config_t* conf, snd_pcm_stream_t stream, int mode) {
  if (stream != SND_PCM_STREAM_CAPTURE) {
    SNDERR("micsim: %s is a capture device only", name);
    return -EINVAL;
  }
  auto sim = std::make_unique<sim_pcm>();
  int err = read_config(conf, sim->config);
  if (err < 0) return err;
  const sim_config& c = sim->config;

  if (control_file_present(c)) {
    log_event(*sim, "fail %d", -ENODEV);
    return -ENODEV;
  }
  micsim::source_settings settings;
  settings.rate = c.rate;
  settings.channels = c.channels;
  settings.seed = static_cast<std::uint64_t>(c.seed);
  settings.loop = c.loop;
  micsim::parse_result parsed = micsim::room_source_parse(c.source, settings);
  if (!parsed.ok()) {
    SNDERR("micsim: %s", parsed.error.c_str());
    return -EINVAL;
  }
  sim->source = std::move(parsed.source);
  sim->scratch.resize(block_frames * c.channels);
  // A room that went on while the device was closed: a device opened again later
  // hears the room as it is now, not from its beginning.
  if (c.origin > 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const double elapsed = now.tv_sec + now.tv_nsec * 1e-9 - c.origin;
    if (elapsed > 0) sim->origin_frames = static_cast<std::uint64_t>(elapsed * c.rate * c.speed);
  }
  sim->timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (sim->timer.get() < 0) {
    err = -errno;
    SNDERR("micsim: timerfd_create: %s", std::strerror(errno));
    return err;
  }

  snd_pcm_ioplug_t& io = sim->io;
  io.version = SND_PCM_IOPLUG_VERSION;
  io.name = "micsim simulated microphone";
  io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  io.poll_fd = sim->timer.get();
  io.poll_events = POLLIN;
  io.mmap_rw = 0;
  io.callback = &micsim_callbacks;
  io.private_data = sim.get();
  err = snd_pcm_ioplug_create(&io, name, stream, mode);
  if (err < 0) return err;
  sim_pcm* owned = sim.release();  // from here the PCM owns it: the close callback frees it

  err = set_constraints(&owned->io, owned->config);
  if (err < 0) {
    snd_pcm_ioplug_delete(&owned->io);
    return err;
  }
  log_event(*owned, "open");
  *pcmp = owned->io.pcm;
  return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(micsim) {
  (void)root;
  try {
    return open_micsim(pcmp, name, conf, stream, mode);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

SND_PCM_PLUGIN_SYMBOL(micsim);

}  // extern "C"
