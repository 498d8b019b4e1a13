#include "press.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "bus_link.h"

namespace {

constexpr uint8_t ad_service_data_16 = 0x16;
// Report layout: event type, address type, address, data length; then the data
// and the RSSI byte.
constexpr size_t report_address = 2;
constexpr size_t report_data_length = 8;
constexpr size_t report_header = 9;
// Event layout: packet type, event code, parameter length, subevent, number of
// reports; then the reports.
constexpr size_t event_header = 5;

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
void report_advertiser(const press_actions& actions, const char* label, const uint8_t* address) {
  char text[18];
  address_text(address, text);
  char line[64];
  std::snprintf(line, sizeof line, "%s%s\n", label, text);
  actions.report(actions.context, line);
}

void press_dump_ad_structures(const uint8_t* data, size_t length, const press_actions& actions) {
  // The longest line: the AD header, a UUID and 254 payload bytes in hex.
  char line[600];
  std::snprintf(line, sizeof line, "adv len=%zu\n", length);
  actions.report(actions.context, line);
  press_cursor cursor{data, length};
  press_ad_structure ad{};
  for (;;) {
    const press_ad_step step = press_ad_next(cursor, ad);
    if (step == press_ad_step::end) return;
    if (step == press_ad_step::truncated) {
      std::snprintf(line, sizeof line, "  AD truncated at %zu\n", cursor.at);
      actions.report(actions.context, line);
      return;
    }
    int used = std::snprintf(line, sizeof line, "  AD type=0x%02X len=%zu", ad.type, ad.payload_length);
    if (ad.type == ad_service_data_16 && ad.payload_length >= 2) {
      used += std::snprintf(line + used, sizeof line - used, " uuid=0x%04X", ad.payload[0] | (ad.payload[1] << 8));
    }
    used += std::snprintf(line + used, sizeof line - used, " data=");
    for (size_t i = 0; i < ad.payload_length; ++i) {
      used += std::snprintf(line + used, sizeof line - used, "%02X", ad.payload[i]);
    }
    std::snprintf(line + used, sizeof line - used, "\n");
    actions.report(actions.context, line);
  }
}

}  // namespace

uint64_t press_now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

const uint8_t* press_cursor_pull(press_cursor& cursor, size_t n) {
  if (n > cursor.length - cursor.at) return nullptr;
  const uint8_t* bytes = cursor.data + cursor.at;
  cursor.at += n;
  return bytes;
}

press_ad_step press_ad_next(press_cursor& cursor, press_ad_structure& out) {
  // A length byte and a type byte at least; a single byte left over is no structure.
  press_cursor look = cursor;
  const uint8_t* head = press_cursor_pull(look, 2);
  if (head == nullptr || head[0] == 0) return press_ad_step::end;
  const uint8_t* s = press_cursor_pull(cursor, size_t{head[0]} + 1);
  if (s == nullptr) return press_ad_step::truncated;
  out = {s[1], s + 2, size_t{head[0]} - 1};
  return press_ad_step::structure;
}

std::optional<uint16_t> press_find_data(const uint8_t* data, size_t length, const press_actions* report_to) {
  press_cursor cursor{data, length};
  press_ad_structure ad{};
  while (press_ad_next(cursor, ad) == press_ad_step::structure) {
    const uint8_t* p = ad.payload;  // UUID (2 bytes), type bytes (2), sequence number (2)
    if (ad.type != ad_service_data_16 || ad.payload_length < 6 || p[0] != 0xE0 || p[1] != 0xFE) continue;
    if (p[2] == 0x20 && p[3] == 0x03) return static_cast<uint16_t>(p[4] << 8 | p[5]);
    if (report_to != nullptr) {
      char line[40];
      std::snprintf(line, sizeof line, "match-type-mismatch: 0x%02X%02X%02X%02X\n", p[0], p[1], p[2], p[3]);
      report_to->report(report_to->context, line);
    }
  }
  return std::nullopt;
}

namespace {

// The two pushes of a press: its event, then its log record.
constexpr const char* push_formats[2] = {"LPUSH bluetooth-channel %s", "LPUSH writelog-channel %s"};
constexpr const char* push_keys[2] = {"bluetooth-channel", "writelog-channel"};
constexpr const char* push_names[2] = {"event", "log record"};

const char* plural(size_t n) { return n == 1 ? "" : "es"; }

// What became of a press sent.
enum class press_fate {
  delivered,  // both pushes applied
  said,       // unconfirmed or refused, and said so on standard error
  waits,      // nothing of it reached the server: it is to wait
};

// Sends both pushes of `press` as one transaction. When it is to wait,
// `problem` gets the reason.
press_fate send_press(const press_waiting& press, std::string& problem) {
  bus_transaction_result r =
      bus_try_transaction(push_formats[0], press.event.c_str(), push_formats[1], press.record.c_str());
  switch (r.outcome) {
    case bus_outcome::sent:
      return press_fate::delivered;
    case bus_outcome::not_sent:
      problem = std::move(r.problem);
      return press_fate::waits;
    case bus_outcome::unknown:
      std::fprintf(stderr,
                   "press of %s unconfirmed: %s; Redis may still apply its event and log record (both or "
                   "neither), so they are not sent again\n",
                   press.address.c_str(), r.problem.c_str());
      return press_fate::said;
    case bus_outcome::refused:
      break;
  }
  std::string why;
  for (size_t i = 0; i < 2; ++i) {
    if (r.refusals[i].empty()) continue;
    if (!why.empty()) why += "; ";
    why += std::string(push_keys[i]) + ": " + r.refusals[i];
  }
  for (size_t i = 0; i < 2; ++i) {
    if (r.applied[i]) why += std::string(" (its ") + push_names[i] + " reached " + push_keys[i] + ")";
  }
  std::fprintf(stderr, "press of %s not delivered: %s\n", press.address.c_str(), why.c_str());
  return press_fate::said;
}

void keep(press_publisher& publisher, press_waiting press, const std::string& problem) {
  std::deque<press_waiting>& waiting = publisher.waiting;
  if (waiting.empty()) {
    // A server that answers "not now" is there; one that cannot be reached is not.
    const bool passing = bus_reply_is_passing(problem);
    std::fprintf(stderr, "Redis %s (%s): presses kept in memory until %s (at most %zu, for %llu s)\n",
                 passing ? "not ready" : "unreachable", problem.c_str(), passing ? "it takes them" : "it is back",
                 press_queue_limit, static_cast<unsigned long long>(press_late_limit_ms / 1000));
  }
  if (waiting.size() >= press_queue_limit) {
    if (!publisher.overflow_said) {
      std::fprintf(stderr, "more than %zu presses waiting for Redis; the oldest dropped\n", press_queue_limit);
      publisher.overflow_said = true;
    }
    waiting.pop_front();
  }
  waiting.push_back(std::move(press));
}

}  // namespace

void publish_press(press_publisher& publisher, const char* address_text, uint64_t arrival_ms, uint64_t now_ms) {
  int& key_status = publisher.key_status;
  std::printf("match: %s\n", address_text);
  key_status = key_status + 1 == 3 ? 1 : key_status + 1;
  std::printf("Bluetooth key status count: %d\n", key_status);
  char json[256];
  std::snprintf(json, sizeof json, "{\"type\":\"Bluetooth\",\"key_action\":\"yes\",\"key_status\":%d}", key_status);
  char card[256];
  std::snprintf(card, sizeof card, "CardID: %s", address_text);
  press_waiting press{address_text, arrival_ms, json, bus_log_record("BUTTON", " Bluetooth Button Pressed ", card)};
  // Behind the presses that wait, so that each list keeps the order of the
  // presses. A press is worth a connection attempt of its own, as any command;
  // without a usable link the waiting ones stay where they are.
  if (!publisher.waiting.empty()) {
    if (bus_link* link = bus_process_link(); link != nullptr && bus_link_ensure(*link) == 0) {
      press_deliver_waiting(publisher, now_ms);
    }
  }
  // The line comes after the attempt: a reader of standard output sees a press
  // once its pushes have been tried.
  std::string problem;
  const bool waits = !publisher.waiting.empty() || send_press(press, problem) == press_fate::waits;
  std::printf("bluetooth-channel [%s]\n", json);
  if (waits) {
    if (problem.empty()) problem = bus_link_problem().value_or("");
    keep(publisher, std::move(press), problem);
  }
  std::fflush(stdout);
}

void press_deliver_waiting(press_publisher& publisher, uint64_t now_ms) {
  std::deque<press_waiting>& waiting = publisher.waiting;
  if (waiting.empty() || !bus_link_up()) return;
  size_t delivered = 0, too_old = 0;
  while (!waiting.empty()) {
    press_waiting& press = waiting.front();
    if (press.arrival_ms <= now_ms && now_ms - press.arrival_ms > press_late_limit_ms) {
      ++too_old;
    } else {
      std::string problem;
      const press_fate fate = send_press(press, problem);
      if (fate == press_fate::waits) break;
      if (fate == press_fate::delivered) ++delivered;
    }
    waiting.pop_front();
  }
  if (too_old > 0) {
    std::fprintf(stderr, "%zu press%s dropped: older than %llu s when Redis came back\n", too_old, plural(too_old),
                 static_cast<unsigned long long>(press_late_limit_ms / 1000));
  }
  if (delivered > 0) std::fprintf(stderr, "%zu press%s delivered late\n", delivered, plural(delivered));
  if (waiting.empty()) publisher.overflow_said = false;
}

size_t press_waiting_count(const press_publisher& publisher) { return publisher.waiting.size(); }

void press_abandon_waiting(press_publisher& publisher) {
  std::deque<press_waiting>& waiting = publisher.waiting;
  if (waiting.empty()) return;
  std::fprintf(stderr, "%zu press%s not delivered: stopped while they waited for Redis\n", waiting.size(),
               plural(waiting.size()));
  waiting.clear();
  publisher.overflow_said = false;
}

void handle_advertising_event(button_table& table, const uint8_t* event, size_t length, const press_debug_flags& debug,
                              const press_actions& actions) {
  press_cursor cursor{event, length};
  const uint8_t* header = press_cursor_pull(cursor, event_header);
  if (header == nullptr) return;
  const unsigned reports = header[event_header - 1];
  for (unsigned i = 0; i < reports; ++i) {
    const uint8_t* report = press_cursor_pull(cursor, report_header);
    if (report == nullptr) return;
    const size_t data_length = report[report_data_length];
    // The data and the RSSI byte behind them must all have been received.
    const uint8_t* data = press_cursor_pull(cursor, data_length + 1);
    if (data == nullptr) return;
    const uint8_t* address = report + report_address;

    if (debug.bt_debug_all) {
      report_advertiser(actions, "adv: ", address);
      press_dump_ad_structures(data, data_length, actions);
    }
    bound_device* device = find_bound(table, address);
    if (device == nullptr) continue;

    const std::optional<uint16_t> seq = press_find_data(data, data_length, debug.bt_debug ? &actions : nullptr);
    if (!seq) {
      if (debug.bt_debug) {
        report_advertiser(actions, "match-no-service-data: ", address);
        press_dump_ad_structures(data, data_length, actions);
      }
      continue;
    }
    // A button repeats its last press for a while; only a new number, and not
    // within the hold-off of the previous press, is a press.
    if (*seq == device->last_seq) continue;
    const uint64_t now = actions.now_ms(actions.context);
    if (now - device->last_press_ms < press_hold_off_ms) continue;

    char text[18];
    address_text(address, text);
    actions.publish(actions.context, text);
    device->last_press_ms = now;
    device->last_seq = *seq;
    actions.store(actions.context, text, device->last_seq);
  }
}
