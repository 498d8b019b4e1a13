// The device's recent history at its full default span, an hour: written into a
// Redis server through the daemon's own record functions (a window every 0.8 s,
// an evaluation every 3 s), then its memory (MEMORY USAGE) against the 512 KiB
// it may take, and the time volume_tune takes to read it through the socket and
// replay it (best of RUNS).
//   volume_history_bench SOCKET [RUNS]
// SOCKET is a Redis server's Unix socket that holds nothing of value: the key
// "volume_history" is replaced.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bus_link.h"
#include "device.h"
#include "history.h"
#include "levels.h"
#include "regulation.h"
#include "report.h"
#include "run.h"
#include "volume_tables.h"

namespace {

using seconds = std::chrono::duration<double>;

// An hour of a room that moves between quiet and loud, as the capture thread and
// the regulation thread would record it.
void write_hour(redisContext* c, long long start_ms) {
  history_queue queue;
  volume_config config;
  config.enc_enable = 1;
  config.enc_value = 5;
  config.vol_max = 26;
  config.vol_min = 15;
  config.volume_level = 15;
  history_note_config(queue, config, "default");
  history_note_resume(queue, "capture");
  history_note_resume(queue, "regulation");
  noise_history_ring ring;
  uint32_t seed = 1;
  double next_evaluation = 3.0;
  const int windows = 60 * 60 * 10 / 8;
  long sent = 0;
  for (int w = 1; w <= windows; ++w) {
    seed = seed * 1664525u + 1013904223u;
    const double t = w * 0.8;
    const double noise = -60 + 15 * std::sin(t / 90.0) + (seed >> 8) % 1000 / 250.0;
    const double voice = noise - 3.0 + (seed >> 4) % 100 / 70.0;
    history_push_window(queue, ring, noise);
    const history_window window{noise, voice, noise_to_gain(noise), static_cast<int32_t>(voice)};
    for (std::vector<std::string>& words : history_take(queue, &window)) {
      // On the hour's own clock rather than the writing's: the milliseconds of
      // the window's time, the sequence left to the server.
      std::replace(words.begin(), words.end(), std::string("*"),
                   std::to_string(start_ms + static_cast<long long>(t * 1000)) + "-*");
      std::vector<const char*> argv;
      std::vector<std::size_t> lengths;
      for (const std::string& word : words) {
        argv.push_back(word.c_str());
        lengths.push_back(word.size());
      }
      redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data());
      ++sent;
    }
    for (; t >= next_evaluation; next_evaluation += 3.0) {
      uint64_t seen = 0;
      const regulation_result r =
          regulation_evaluate(history_snapshot(queue, ring, seen), volume_table_default, config, [](int32_t) {});
      config.volume_level = r.level;
      history_note_evaluation(queue, seen, r.trend, r.noise_gain, r.target, r.level,
                              volume_table_default[static_cast<std::size_t>(volume_level_clamp(r.level))]);
    }
  }
  // Every reply read, so the last command is in before the memory is asked.
  for (; sent > 0; --sent) {
    void* reply = nullptr;
    if (redisGetReply(c, &reply) != REDIS_OK) return;
    freeReplyObject(reply);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: volume_history_bench SOCKET [RUNS]\n");
    return 2;
  }
  const std::string socket = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  redis_context_ptr c = bus_connect_unix(socket);
  if (!c || c->err != 0) {
    std::fprintf(stderr, "volume_history_bench: cannot reach %s\n", socket.c_str());
    return 1;
  }
  device_ask(c.get(), {"DEL", history_stream});
  const long long hour_ago =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      3600 * 1000;
  write_hour(c.get(), hour_ago);
  const redis_reply_ptr length = device_ask(c.get(), {"XLEN", history_stream});
  const redis_reply_ptr memory = device_ask(c.get(), {"MEMORY", "USAGE", history_stream, "SAMPLES", "0"});
  if (!length || !memory || memory->type != REDIS_REPLY_INTEGER) {
    std::fprintf(stderr, "volume_history_bench: the server did not answer\n");
    return 1;
  }
  std::printf("an hour of history: %lld entries, %lld bytes (%.0f KiB; the bound is 512 KiB)\n", length->integer,
              memory->integer, static_cast<double>(memory->integer) / 1024);

  double best = 1e300;
  std::size_t evaluations = 0;
  double difference = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    device_history history;
    std::string error;
    if (!device_read_history(socket, device_span{}, history, error)) {
      std::fprintf(stderr, "volume_history_bench: %s\n", error.c_str());
      return 1;
    }
    history.result.evaluations = run_regulate(history.result, volume_table_default, history.config);
    std::FILE* sink = std::fopen("/dev/null", "w");
    report_print(history.result, history.config, sink, false);
    std::fclose(sink);
    best = std::min(best, seconds(std::chrono::steady_clock::now() - start).count());
    evaluations = history.result.evaluations.size();
    difference = device_replay_difference(history.result.evaluations, history.device_evaluations);
  }
  std::printf("read, replayed and reported in %.3f s (best of %d); %zu evaluations, replay difference %.3f levels\n",
              best, runs, evaluations, difference);
  return 0;
}
