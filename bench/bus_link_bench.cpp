// The link's command rate against a private redis-server, beside the rate of
// redis-benchmark for the same command on the same server with one client and no
// pipelining, so their ratio can be read off one run.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bus_link.h"
#include "process_util.h"

namespace {

namespace fs = std::filesystem;

struct private_server {
  fs::path dir;
  std::string socket;
  pid_t pid = -1;

  private_server() {
    char pattern[] = "/tmp/busbench.XXXXXX";
    dir = mkdtemp(pattern);
    socket = (dir / "redis.sock").string();
    pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket.c_str(), "--save", "",
             "--appendonly", "no", "--dir", dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~private_server() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
  }
};

private_server* server = nullptr;

void BM_bus_command_int(benchmark::State& state) {
  bus_set_process_link(bus_link_open(server->socket));
  int noise = 60;
  for (auto _ : state) {
    bus_command_int("HSet noise_check noise %d", noise);
    noise = noise == 90 ? 60 : noise + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bus_command_int)->MinTime(2.0);

// A window's two "noise_check" fields: two commands one after the other, and the
// same two pipelined in one round trip.
void BM_two_commands(benchmark::State& state) {
  bus_set_process_link(bus_link_open(server->socket));
  for (auto _ : state) {
    bus_command_int("HSet noise_check noise %d", 61);
    bus_command_int("HSet noise_check intercom %d", -40);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_two_commands)->MinTime(2.0);

void BM_command_pair(benchmark::State& state) {
  bus_set_process_link(bus_link_open(server->socket));
  for (auto _ : state) bus_command_int_pair("HSet noise_check noise %d", 61, "HSet noise_check intercom %d", -40);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_command_pair)->MinTime(2.0);

// A command while the server hangs (stopped), after the one command that waited
// out its time-out: the link is stalled and fails at once. What a hung server
// costs each later press or metering window (goal: microseconds, not the
// second of the time-out).
void BM_command_on_a_stalled_link(benchmark::State& state) {
  bus_set_process_link(bus_link_open(server->socket));
  kill(server->pid, SIGSTOP);
  bus_command_int("HSet noise_check noise %d", 61);  // waits out the time-out once
  for (auto _ : state) bus_command_int("HSet noise_check noise %d", 62);
  kill(server->pid, SIGCONT);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_command_on_a_stalled_link)->MinTime(1.0);

// requests per second that redis-benchmark reports for the same command
double redis_benchmark_rate() {
  std::string cmd =
      "redis-benchmark -s " + server->socket + " -c 1 -P 1 -n 100000 -q hset noise_check noise 60 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    // "hset noise_check noise 60: 61349.69 requests per second, p50=..."
    const std::string text(line);
    const size_t at = text.find(" requests per second");
    const size_t colon = text.rfind(':', at);
    if (at != std::string::npos && colon != std::string::npos) {
      rate = std::strtod(text.c_str() + colon + 1, nullptr);
    }
  }
  pclose(p);
  return rate;
}

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.real_accumulated_time > 0 &&
          run.run_name.function_name == "BM_bus_command_int") {
        link_rate = static_cast<double>(run.iterations) / run.real_accumulated_time;
      }
    }
  }
  double link_rate = 0;
};

}  // namespace

int main(int argc, char** argv) {
  process_ignore_sigpipe();
  private_server s;
  server = &s;
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double server_rate = redis_benchmark_rate();
  std::printf("\nbus_command_int:              %10.0f commands/s\n", reporter.link_rate);
  std::printf("redis-benchmark -c 1 -P 1:    %10.0f requests/s\n", server_rate);
  if (server_rate > 0) std::printf("ratio (goal >= 0.90):         %10.2f\n", reporter.link_rate / server_rate);
  benchmark::Shutdown();
  server = nullptr;
  return 0;
}
