// The report walk over a realistic mix of LE Advertising Report events, with 64
// bound buttons and the outputs of a press stubbed out: nanoseconds per report
// (goal: under 100) and heap allocations per report (goal: none).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "button_config.h"
#include "press.h"

// Every heap allocation of the process, counted.
std::atomic<long> heap_allocations{0};
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t n) {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

long presses = 0;
uint64_t real_clock(void*) { return press_now_ms(); }
void count_publish(void*, const char*) { ++presses; }
void skip_store(void*, const char*, int) {}
void skip_report(void*, const char*) {}
const press_actions stubbed{nullptr, real_clock, count_publish, skip_store, skip_report};
const press_debug_flags quiet;

struct event_set {
  std::vector<std::vector<uint8_t>> events;
  long reports = 0;
};

void put_address(std::vector<uint8_t>& out, uint32_t low) {
  const uint8_t a[6] = {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8), 0x00, 0xEE, 0xFF, 0xC0};
  out.insert(out.end(), a, a + 6);
}

// 31 bytes: flags, the press structure, manufacturer data.
void button_data(std::vector<uint8_t>& out, uint16_t seq) {
  const auto high = static_cast<uint8_t>(seq >> 8);
  const auto low = static_cast<uint8_t>(seq);
  const uint8_t head[] = {0x02, 0x01, 0x06, 0x07, 0x16, 0xE0, 0xFE, 0x20, 0x03, high, low};
  out.push_back(31);
  out.insert(out.end(), head, head + sizeof head);
  out.push_back(19);
  out.push_back(0xFF);
  for (int i = 0; i < 18; ++i) out.push_back(static_cast<uint8_t>(i));
}

// 31 bytes of somebody else's advertisement: flags, a 128-bit service UUID,
// a short name, TX power.
void other_data(std::vector<uint8_t>& out, std::mt19937& rng) {
  out.push_back(31);
  out.insert(out.end(), {0x02, 0x01, 0x1A, 0x11, 0x07});
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<uint8_t>(rng()));
  out.insert(out.end(), {0x07, 0x09, 'S', 'e', 'n', 's', 'o', 'r', 0x02, 0x0A, 0xF4});
}

// 1 to 4 reports per event; `bound_share` of the advertisers are bound buttons,
// which mostly repeat their last press.
event_set make_events(double bound_share) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> share(0, 1);
  event_set set;
  for (int e = 0; e < 4096; ++e) {
    const int reports = 1 + static_cast<int>(rng() % 4);
    std::vector<uint8_t> params{0x02, static_cast<uint8_t>(reports)};
    for (int r = 0; r < reports; ++r) {
      params.push_back(0x00);
      params.push_back(0x00);
      if (share(rng) < bound_share) {
        const uint32_t button = rng() % button_table_capacity;
        put_address(params, button);
        // One report in ten carries a new number.
        button_data(params,
                    share(rng) < 0.1 ? static_cast<uint16_t>(1000 + rng() % 1000) : static_cast<uint16_t>(button));
      } else {
        put_address(params, 0x1000 + rng() % 5000);
        other_data(params, rng);
      }
      params.push_back(0xC0);
    }
    std::vector<uint8_t> event{0x04, 0x3E, static_cast<uint8_t>(params.size())};
    event.insert(event.end(), params.begin(), params.end());
    set.reports += reports;
    set.events.push_back(std::move(event));
  }
  return set;
}

void bind_buttons(button_table& table) {
  button_config_init_table(table);
  table.enabled = 1;
  for (int i = 0; i < button_table_capacity; ++i) {
    bound_device& d = table.devices[table.count++];
    const uint8_t a[6] = {static_cast<uint8_t>(i), 0x00, 0x00, 0xEE, 0xFF, 0xC0};
    std::memcpy(d.device_address.b, a, 6);
    d.last_seq = i;  // what the button keeps advertising
  }
}

void walk(benchmark::State& state, double bound_share) {
  const event_set set = make_events(bound_share);
  button_table table;
  bind_buttons(table);
  size_t next = 0;
  presses = 0;
  const long allocations_before = heap_allocations.load();
  for (auto _ : state) {
    const auto& e = set.events[next];
    handle_advertising_event(table, e.data(), e.size(), quiet, stubbed);
    benchmark::ClobberMemory();
    next = next + 1 == set.events.size() ? 0 : next + 1;
  }
  const long allocations = heap_allocations.load() - allocations_before;
  const double reports_per_event = static_cast<double>(set.reports) / static_cast<double>(set.events.size());
  const double reports = static_cast<double>(state.iterations()) * reports_per_event;
  state.SetItemsProcessed(static_cast<int64_t>(reports));
  state.counters["ns_per_report"] =
      benchmark::Counter(reports, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_report"] = static_cast<double>(allocations) / reports;
  state.counters["presses"] = static_cast<double>(presses);
}

// Half the advertisers are bound buttons.
void BM_advertising_walk_mixed(benchmark::State& state) { walk(state, 0.5); }
BENCHMARK(BM_advertising_walk_mixed)->MinTime(1.0);

// Nobody bound: every report is compared with all 64 buttons.
void BM_advertising_walk_strangers(benchmark::State& state) { walk(state, 0.0); }
BENCHMARK(BM_advertising_walk_strangers)->MinTime(1.0);

// Only bound buttons: every report is searched for its press data.
void BM_advertising_walk_buttons(benchmark::State& state) { walk(state, 1.0); }
BENCHMARK(BM_advertising_walk_buttons)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
