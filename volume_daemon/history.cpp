#include "history.h"

#include <charconv>
#include <thread>
#include <utility>

namespace {

constexpr long windows_per_minute = 75;      // 0.8 s each
constexpr long evaluations_per_minute = 20;  // 3 s each
constexpr long pauses_per_minute = 5;        // generous: a pause and a resume a minute, and a reload

bool history_on(const history_queue& queue) { return queue.minutes.load(std::memory_order_relaxed) > 0; }

uint64_t windows_pushed(const history_queue& queue) { return queue.window_seq.load() / 2; }

// `record.windows` set by the caller.
void queue_record(history_queue& queue, history_record record) {
  std::lock_guard<std::mutex> held(queue.lock);
  if (record.evaluation && !queue.pending.empty()) {
    history_record& last = queue.pending.back();
    // The same evaluation again with no window since (a call holds the
    // microphone): one record that says how often.
    if (last.evaluation && last.windows == record.windows && last.fields == record.fields) {
      ++last.times;
      return;
    }
  }
  if (queue.pending.size() >= history_queue_limit) {
    // The oldest evaluation goes; a pause, a resume or a configuration is what
    // makes the rest readable, and stays.
    for (auto it = queue.pending.begin(); it != queue.pending.end(); ++it) {
      if (it->evaluation) {
        queue.dropped += static_cast<uint64_t>(it->times);
        queue.pending.erase(it);
        break;
      }
    }
    if (queue.pending.size() >= history_queue_limit) queue.pending.pop_front();
  }
  queue.pending.push_back(std::move(record));
}

std::vector<std::string> xadd(const history_queue& queue, std::vector<std::string> fields) {
  std::vector<std::string> words{
      "XADD", history_stream, "MAXLEN", "~", std::to_string(history_max_entries(queue.minutes.load())), "*"};
  for (std::string& f : fields) words.push_back(std::move(f));
  return words;
}

}  // namespace

std::string history_number(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

long history_max_entries(int minutes) {
  return static_cast<long>(minutes) * (windows_per_minute + evaluations_per_minute + pauses_per_minute);
}

std::string history_pause_why(const history_pause_reasons& reasons) {
  std::string why;
  const auto add = [&](bool on, const char* word) {
    if (on) why += (why.empty() ? "" : ",") + std::string(word);
  };
  add(reasons.call, "call");
  add(reasons.broadcast, "broadcast");
  add(reasons.onvif, "onvif");
  add(reasons.multicast, "multicast");
  add(reasons.disabled, "disabled");
  return why.empty() ? "request" : why;
}

void history_push_window(history_queue& queue, noise_history_ring& ring, double value) {
  queue.window_seq.fetch_add(1);
  ring.push(value);
  queue.window_seq.fetch_add(1);
}

noise_history_snapshot history_snapshot(const history_queue& queue, const noise_history_ring& ring, uint64_t& windows) {
  for (;;) {
    const uint64_t before = queue.window_seq.load();
    noise_history_snapshot s = ring.snapshot();
    // A window pushed meanwhile (once in a few thousand copies): copied again.
    if (before % 2 == 0 && queue.window_seq.load() == before) {
      windows = before / 2;
      return s;
    }
    std::this_thread::yield();
  }
}

void history_note_evaluation(history_queue& queue, uint64_t windows, double trend, int noise_gain, int32_t target,
                             int32_t level, int32_t mixer_value) {
  if (!history_on(queue)) return;
  history_record r;
  r.evaluation = true;
  r.fields = {"trend", history_number(trend), "gain",  std::to_string(noise_gain), "target", std::to_string(target),
              "level", std::to_string(level), "mixer", std::to_string(mixer_value)};
  r.windows = windows;
  queue_record(queue, std::move(r));
}

void history_note_pause(history_queue& queue, const char* what, const std::string& why) {
  if (!history_on(queue)) return;
  history_record r;
  r.fields = {"paused", what, "why", why};
  r.windows = windows_pushed(queue);
  queue_record(queue, std::move(r));
}

void history_note_resume(history_queue& queue, const char* what) {
  if (!history_on(queue)) return;
  history_record r;
  r.fields = {"resumed", what};
  r.windows = windows_pushed(queue);
  queue_record(queue, std::move(r));
}

void history_note_config(history_queue& queue, const volume_config& config, const char* table_name) {
  if (!history_on(queue)) return;
  history_record r;
  r.fields = {"enc_enable",     std::to_string(config.enc_enable),   "enc_value",      std::to_string(config.enc_value),
              "max_volume_out", std::to_string(config.vol_max),      "min_volume_out", std::to_string(config.vol_min),
              "level",          std::to_string(config.volume_level), "table",          table_name};
  r.windows = windows_pushed(queue);
  queue_record(queue, std::move(r));
}

std::vector<std::vector<std::string>> history_take(history_queue& queue, const history_window* window) {
  std::deque<history_record> pending;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> held(queue.lock);
    pending.swap(queue.pending);
    std::swap(dropped, queue.dropped);
  }
  std::vector<std::vector<std::string>> commands;
  if (!history_on(queue)) return commands;
  const uint64_t this_window = windows_pushed(queue);
  bool window_placed = window == nullptr;
  const auto place_window = [&] {
    if (window_placed) return;
    window_placed = true;
    commands.push_back(
        xadd(queue, {"noise", history_number(window->noise_average), "voice", history_number(window->voice_average),
                     "gain", std::to_string(window->noise_gain), "intercom", std::to_string(window->intercom)}));
  };
  if (dropped > 0) commands.push_back(xadd(queue, {"dropped", std::to_string(dropped)}));
  for (history_record& r : pending) {
    // Made after this window was pushed: it saw it, and follows it.
    if (r.windows >= this_window) place_window();
    // An evaluation whose copy of the ring was taken before a window that has
    // gone out since (the window came while it ran): it says how many of the
    // windows before it it did not see.
    const uint64_t before = window_placed ? this_window : this_window - 1;
    if (r.evaluation && r.windows < before) {
      r.fields.emplace_back("unseen");
      r.fields.push_back(std::to_string(before - r.windows));
    }
    if (r.times > 1) {
      r.fields.emplace_back("times");
      r.fields.push_back(std::to_string(r.times));
    }
    commands.push_back(xadd(queue, std::move(r.fields)));
  }
  place_window();
  return commands;
}
