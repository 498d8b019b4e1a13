#include "press.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "bus_link.h"
#include "seq_log.h"

const press_actions press_default_actions{press_now_ms, publish_press, rewrite_seq_log, press_report_stderr};

namespace {

constexpr uint8_t ad_service_data_16 = 0x16;
// Report layout: event type, address type, address, data length, data, RSSI.
constexpr size_t report_address = 2;
constexpr size_t report_data_length = 8;
constexpr size_t report_data = 9;
constexpr size_t first_report = 5;

bound_device* find_bound(button_table& table, const uint8_t* address) {
  for (int i = 0; i < table.count; ++i) {
    if (std::memcmp(table.devices[i].device_address.b, address, 6) == 0) return &table.devices[i];
  }
  return nullptr;
}

void address_text(const uint8_t* address, char (&text)[18]) {
  bdaddr_t a;
  std::memcpy(a.b, address, 6);
  ba2str(&a, text);
}

// A debug line naming the advertiser: `label`, its address text, a line end.
void report_advertiser(press_report_fn report, const char* label, const uint8_t* address) {
  char text[18];
  address_text(address, text);
  char line[64];
  std::snprintf(line, sizeof line, "%s%s\n", label, text);
  report(line);
}

}  // namespace

uint64_t press_now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

bool find_press_data(const uint8_t* data, size_t length, uint16_t& seq, press_report_fn report) {
  if (length < 2) return false;
  size_t pos = 0;
  for (;;) {
    const size_t n = data[pos];
    if (n == 0 || pos + 1 + n > length) return false;
    const uint8_t* s = data + pos + 1;  // AD type, then n - 1 payload bytes
    if (s[0] == ad_service_data_16 && n >= 7 && s[1] == 0xE0 && s[2] == 0xFE) {
      if (s[3] == 0x20 && s[4] == 0x03) {
        seq = static_cast<uint16_t>(s[5] << 8 | s[6]);
        return true;
      }
      if (report != nullptr) {
        char line[40];
        std::snprintf(line, sizeof line, "match-type-mismatch: 0x%02X%02X%02X%02X\n", s[1], s[2], s[3], s[4]);
        report(line);
      }
    }
    pos += n + 1;
    if (pos + 1 >= length) return false;
  }
}

void dump_ad_structures(const uint8_t* data, size_t length, press_report_fn report) {
  // The longest line: the AD header, a UUID and 254 payload bytes in hex.
  char line[600];
  std::snprintf(line, sizeof line, "adv len=%zu\n", length);
  report(line);
  if (length < 2) return;
  size_t pos = 0;
  for (;;) {
    const size_t n = data[pos];
    if (n == 0) return;
    if (pos + 1 + n > length) {
      std::snprintf(line, sizeof line, "  AD truncated at %zu\n", pos);
      report(line);
      return;
    }
    const uint8_t* s = data + pos + 1;
    int used = std::snprintf(line, sizeof line, "  AD type=0x%02X len=%zu", s[0], n - 1);
    if (s[0] == ad_service_data_16 && n - 1 >= 2) {
      used += std::snprintf(line + used, sizeof line - used, " uuid=0x%04X", s[1] | (s[2] << 8));
    }
    used += std::snprintf(line + used, sizeof line - used, " data=");
    for (size_t i = 1; i < n; ++i) used += std::snprintf(line + used, sizeof line - used, "%02X", s[i]);
    std::snprintf(line + used, sizeof line - used, "\n");
    report(line);
    pos += n + 1;
    if (pos + 1 >= length) return;
  }
}

void press_report_stderr(const char* line) { std::fputs(line, stderr); }

int key_status = 0;

namespace {

// The two pushes of a press, in the order they go out.
constexpr const char* push_formats[2] = {"LPUSH bluetooth-channel %s", "LPUSH writelog-channel %s"};

struct waiting_press {
  std::string address;
  uint64_t arrival_ms;
  std::string pushes[2];  // the JSON event and the log record
  int next;               // the first push that has not gone out
};

std::deque<waiting_press> waiting;
bool overflow_said = false;  // the queue-full line of this outage is out

const char* plural(size_t n) { return n == 1 ? "" : "es"; }

// Sends the pushes of `press` from its next one on: false when one could not go
// out (it and those after it still wait).
bool send_pushes(waiting_press& press) {
  for (; press.next < 2; ++press.next) {
    if (bus_try_command_str(push_formats[press.next], press.pushes[press.next].c_str()) == bus_outcome::not_sent) {
      return false;
    }
  }
  return true;
}

void keep(waiting_press press) {
  if (waiting.empty()) {
    std::fprintf(stderr,
                 "Redis unreachable (%s): presses kept in memory until it is back (at most %zu, for %llu s)\n",
                 bus_link_problem().c_str(), press_queue_limit,
                 static_cast<unsigned long long>(press_late_limit_ms / 1000));
  }
  if (waiting.size() >= press_queue_limit) {
    if (!overflow_said) {
      std::fprintf(stderr, "more than %zu presses waiting for Redis; the oldest dropped\n", press_queue_limit);
      overflow_said = true;
    }
    waiting.pop_front();
  }
  waiting.push_back(std::move(press));
}

}  // namespace

void publish_press_at(const char* address_text, uint64_t arrival_ms, uint64_t now_ms) {
  std::printf("match: %s\n", address_text);
  key_status = key_status + 1 == 3 ? 1 : key_status + 1;
  std::printf("Bluetooth key status count: %d\n", key_status);
  char json[256];
  std::snprintf(json, sizeof json, "{\"type\":\"Bluetooth\",\"key_action\":\"yes\",\"key_status\":%d}", key_status);
  char card[256];
  std::snprintf(card, sizeof card, "CardID: %s", address_text);
  waiting_press press{address_text, arrival_ms, {json, bus_log_record("BUTTON", " Bluetooth Button Pressed ", card)}, 0};
  // Behind the presses that wait, so that each list keeps the order of the
  // presses. A press is worth a connection attempt of its own, as any command.
  if (!waiting.empty()) {
    if (bus_link* link = bus_process_link(); link != nullptr) bus_link_ensure(*link);
    deliver_waiting_presses(now_ms);
  }
  if (waiting.empty()) {
    if (bus_try_command_str(push_formats[0], json) != bus_outcome::not_sent) press.next = 1;
  }
  std::printf("bluetooth-channel [%s]\n", json);
  if (press.next == 1) send_pushes(press);
  if (press.next < 2) keep(std::move(press));
  std::fflush(stdout);
}

void publish_press(const char* address_text) {
  const uint64_t now = press_now_ms();
  publish_press_at(address_text, now, now);
}

void deliver_waiting_presses(uint64_t now_ms) {
  if (waiting.empty() || !bus_link_up()) return;
  size_t delivered = 0, too_old = 0;
  while (!waiting.empty()) {
    waiting_press& press = waiting.front();
    if (press.arrival_ms <= now_ms && now_ms - press.arrival_ms > press_late_limit_ms) {
      ++too_old;
    } else if (!send_pushes(press)) {
      break;
    } else {
      ++delivered;
    }
    waiting.pop_front();
  }
  if (too_old > 0) {
    std::fprintf(stderr, "%zu press%s dropped: older than %llu s when Redis came back\n", too_old, plural(too_old),
                 static_cast<unsigned long long>(press_late_limit_ms / 1000));
  }
  if (delivered > 0) std::fprintf(stderr, "%zu press%s delivered late\n", delivered, plural(delivered));
  if (waiting.empty()) overflow_said = false;
}

size_t presses_waiting() { return waiting.size(); }

void abandon_waiting_presses() {
  if (waiting.empty()) return;
  std::fprintf(stderr, "%zu press%s not delivered: stopped while Redis was unreachable\n", waiting.size(),
               plural(waiting.size()));
  waiting.clear();
  overflow_said = false;
}

void handle_advertising_event(button_table& table, const uint8_t* event, size_t length,
                              const press_debug_flags& debug, const press_actions& actions) {
  if (length < first_report) return;
  const unsigned reports = event[4];
  size_t at = first_report;
  for (unsigned i = 0; i < reports; ++i) {
    if (at + report_data > length) return;
    const size_t data_length = event[at + report_data_length];
    // The data and the RSSI byte behind them must all have been received.
    if (at + report_data + data_length + 1 > length) return;
    const uint8_t* address = event + at + report_address;
    const uint8_t* data = event + at + report_data;
    at += report_data + data_length + 1;

    if (debug.bt_debug_all) {
      report_advertiser(actions.report, "adv: ", address);
      dump_ad_structures(data, data_length, actions.report);
    }
    bound_device* device = find_bound(table, address);
    if (device == nullptr) continue;

    uint16_t seq = 0;
    if (!find_press_data(data, data_length, seq, debug.bt_debug ? actions.report : nullptr)) {
      if (debug.bt_debug) {
        report_advertiser(actions.report, "match-no-service-data: ", address);
        dump_ad_structures(data, data_length, actions.report);
      }
      continue;
    }
    // A button repeats its last press for a while; only a new number, and not
    // within the hold-off of the previous press, is a press.
    if (seq == device->last_seq) continue;
    const uint64_t now = actions.now_ms();
    if (now - device->last_press_ms < press_hold_off_ms) continue;

    char text[18];
    address_text(address, text);
    actions.publish(text);
    device->last_press_ms = now;
    device->last_seq = seq;
    actions.store(text, device->last_seq);
  }
}

