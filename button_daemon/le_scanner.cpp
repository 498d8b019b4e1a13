#include "le_scanner.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bus_link.h"
#include "press.h"

volatile std::sig_atomic_t stop_requested = 0;

namespace {

constexpr int timeout_ms = 1000;

// The HCI event buffer: a whole event with its packet type byte fits.
constexpr size_t event_buffer_size = 260;

void report(const char* call, int error) {
  errno = error;
  std::perror(call);
}

// EPERM and EIO: what controllers answer while another scan or a reset is going on.
bool is_eperm_or_eio(int error) { return (error & ~4) == 1; }

void close_socket(le_scanner& scanner) {
  scanner.controller->close(scanner.hci_socket);
  scanner.hci_socket = -1;
}

// A set-up step the scanner cannot do without: report it, give the socket back.
int fail_open(le_scanner& scanner, const char* call, int error) {
  report(call, error);
  close_socket(scanner);
  le_scanner_release_stops(scanner);
  return le_scanner_failed;
}

}  // namespace

void on_stop_signal(int) { stop_requested = 1; }

void le_scanner_catch_stops(le_scanner& scanner) {
  le_scanner_signals& saved_signals = scanner.signals;
  if (saved_signals.caught) return;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &saved_signals.mask);
  saved_signals.wait_mask = saved_signals.mask;
  sigdelset(&saved_signals.wait_mask, SIGINT);
  sigdelset(&saved_signals.wait_mask, SIGTERM);
  // Without SA_RESTART, so the wait a stop interrupts returns EINTR.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, &saved_signals.interrupt);
  sigaction(SIGTERM, &action, &saved_signals.terminate);
  saved_signals.caught = true;
}

const sigset_t& le_scanner_wait_mask(const le_scanner& scanner) { return scanner.signals.wait_mask; }

void le_scanner_release_stops(le_scanner& scanner) {
  le_scanner_signals& saved_signals = scanner.signals;
  if (!saved_signals.caught) return;
  // Unblocked while our handler is still in place, so a pending stop is not
  // taken by the earlier disposition.
  pthread_sigmask(SIG_SETMASK, &saved_signals.mask, nullptr);
  sigaction(SIGINT, &saved_signals.interrupt, nullptr);
  sigaction(SIGTERM, &saved_signals.terminate, nullptr);
  saved_signals.caught = false;
}

int le_scanner_open(le_scanner& scanner) {
  le_scanner_catch_stops(scanner);
  hci_controller& hci = *scanner.controller;
  hci_result r = hci.open_dev(0, le_scanner_wait_mask(scanner));
  if (r.value < 0) {
    if (r.error == EINTR && stop_requested) {
      le_scanner_release_stops(scanner);
      return le_scanner_stopped;
    }
    report("hci_open_dev", r.error);
    le_scanner_release_stops(scanner);
    return le_scanner_failed;
  }
  scanner.hci_socket = static_cast<int>(r.value);
  const int dd = scanner.hci_socket;

  r = hci.dev_up(dd, 0);
  if (r.value < 0 && r.error != EALREADY) {
    return fail_open(scanner, "HCIDEVUP", r.error);
  }

  uint8_t reset_status = 0;
  hci_request reset{};
  reset.ogf = OGF_HOST_CTL;
  reset.ocf = OCF_RESET;
  reset.event = EVT_CMD_COMPLETE;
  reset.rparam = &reset_status;
  reset.rlen = 1;
  r = hci.send_req(dd, reset, timeout_ms);
  if (r.value < 0 || reset_status != 0) report("hci_reset(hci_send_req)", r.error);

  le_read_local_supported_features_rp features{};
  hci_request read_features{};
  read_features.ogf = OGF_LE_CTL;
  read_features.ocf = OCF_LE_READ_LOCAL_SUPPORTED_FEATURES;
  read_features.event = EVT_CMD_COMPLETE;
  read_features.rparam = &features;
  read_features.rlen = LE_READ_LOCAL_SUPPORTED_FEATURES_RP_SIZE;
  r = hci.send_req(dd, read_features, timeout_ms);
  if (r.value < 0 || features.status != 0) {
    report("hci_le_read_local_supported_features(hci_send_req)", r.error);
    std::fputs("LE features not available; controller may not be ready or not support LE.\n", stderr);
  }

  r = hci.get_filter(dd, scanner.saved_filter);
  if (r.value < 0) {
    return fail_open(scanner, "getsockopt(HCI_FILTER)", r.error);
  }
  hci_filter filter;
  hci_filter_clear(&filter);
  hci_filter_set_ptype(HCI_EVENT_PKT, &filter);
  hci_filter_set_event(EVT_LE_META_EVENT, &filter);
  r = hci.set_filter(dd, filter);
  if (r.value < 0) {
    return fail_open(scanner, "setsockopt(HCI_FILTER)", r.error);
  }

  // A scan someone else left running must stop before new parameters are set.
  r = hci.le_set_scan_enable(dd, 0, 0, timeout_ms);
  if (r.value < 0 && !is_eperm_or_eio(r.error)) report("hci_le_set_scan_enable(disable)", r.error);

  // Active scanning, 10 ms window every 10 ms: the radio listens all the time.
  r = hci.le_set_scan_parameters(dd, 1, 0x0010, 0x0010, LE_PUBLIC_ADDRESS, 0, timeout_ms);
  if (r.value < 0) {
    if (is_eperm_or_eio(r.error)) {
      std::fputs("hci_le_set_scan_parameters failed (EIO/EPERM); try enabling scan anyway.\n", stderr);
    } else {
      return fail_open(scanner, "hci_le_set_scan_parameters", r.error);
    }
  }

  // Duplicates are not filtered: a button's repeated advertisement carries its press.
  r = hci.le_set_scan_enable(dd, 1, 0, timeout_ms);
  if (r.value < 0) {
    return fail_open(scanner, "hci_le_set_scan_enable", r.error);
  }
  return le_scanner_on;
}

static bool le_scanner_stop_pending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

namespace {

// The read loop's own state, the context of its press actions.
struct run_state {
  le_scanner* scanner = nullptr;
  uint64_t (*now_ms)() = nullptr;
  uint64_t arrival_ms = 0;     // of the event being walked
  uint64_t ping_every_ms = 0;  // 0: no watchdog
  uint64_t last_ping = 0;
};

// The hold-off's clock in the walk: when the event being walked reached the host,
// so a backlog that drains at once after a hold-up keeps the timing its presses had.
uint64_t arrival_of_event(void* run) { return static_cast<run_state*>(run)->arrival_ms; }

void publish_at_arrival(void* context, const char* address_text) {
  run_state& run = *static_cast<run_state*>(context);
  press_publish_at(run.scanner->publisher, address_text, run.arrival_ms, run.now_ms());
  ++run.scanner->presses;
}

// The watchdog hears from the loop whenever it turns, and also while a Redis
// command waits inside an event: the loop is alive then, only waiting.
void ping_if_due_at(run_state& run, uint64_t now) {
  if (run.ping_every_ms == 0 || now - run.last_ping < run.ping_every_ms) return;
  service_notify_watchdog(*run.scanner->notifier);
  run.last_ping = now;
}

// The bus's wait hook: the run is its context.
void ping_while_waiting(void* context) {
  run_state& run = *static_cast<run_state*>(context);
  if (run.ping_every_ms > 0) ping_if_due_at(run, run.now_ms());
}

// What STATUS= says now.
std::string status_text(const le_scanner& scanner, const button_table& table, bool ready) {
  char text[256];
  const size_t waiting = press_waiting_count(scanner.publisher);
  int used = 0;
  if (!ready) {
    const bus_link* link = bus_process_link();
    used = std::snprintf(text, sizeof text, "waiting for Redis at %s; ",
                         link != nullptr ? link->socket_path.c_str() : "(no link)");
    if (used < 0 || static_cast<size_t>(used) >= sizeof text) used = 0;
  }
  int more = std::snprintf(text + used, sizeof text - used, "scanning; %d button%s bound, %lu press%s since start",
                           table.count, table.count == 1 ? "" : "s", scanner.presses, scanner.presses == 1 ? "" : "es");
  if (more > 0 && static_cast<size_t>(used + more) < sizeof text && waiting > 0) {
    std::snprintf(text + used + more, sizeof text - used - more, ", %zu waiting for Redis", waiting);
  }
  return text;
}

// Scanning off and on again, as at set-up: false when it cannot be switched on.
// Said once a silence, and again only after an hour of it.
bool restart_scan(le_scanner& scanner, uint64_t quiet_ms, bool say) {
  if (say) {
    std::fprintf(stderr, "no advertising report for %.1f s while scanning; LE scan restarted\n",
                 static_cast<double>(quiet_ms) / 1000.0);
  }
  hci_controller& hci = *scanner.controller;
  hci_result r = hci.le_set_scan_enable(scanner.hci_socket, 0, 0, timeout_ms);
  if (r.value < 0 && !is_eperm_or_eio(r.error)) report("hci_le_set_scan_enable(disable)", r.error);
  r = hci.le_set_scan_enable(scanner.hci_socket, 1, 0, timeout_ms);
  if (r.value < 0) {
    report("hci_le_set_scan_enable", r.error);
    return false;
  }
  return true;
}

constexpr uint64_t restart_line_every_ms = 3600000;

// How long the loop waits at most while it has something to look after besides
// the socket: presses to send, or the link to see come up before READY.
constexpr uint64_t link_watch_ms = 250;

}  // namespace

int le_scanner_run(le_scanner& scanner, button_table& table, const press_debug_flags& debug) {
  uint64_t (*now_ms)() = scanner.now_ms != nullptr ? scanner.now_ms : press_now_ms;
  const press_actions defaults = press_default_actions(scanner.publisher);
  const uint64_t ping_every_ms = scanner.notifier != nullptr
                                     ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 service_notify_watchdog_interval(*scanner.notifier))
                                                                 .count())
                                     : 0;
  const uint64_t quiet_limit_ms = std::max<uint64_t>(scanner.quiet_limit_ms, 1);
  uint64_t last_report = now_ms();
  run_state run{&scanner, now_ms, 0, ping_every_ms, last_report};
  const press_actions actions{&run, arrival_of_event, publish_at_arrival, defaults.store, defaults.report};
  if (ping_every_ms > 0) service_notify_watchdog(*scanner.notifier);
  bus_set_wait_hook(ping_while_waiting, &run);

  // READY=1 once the daemon can do its work: scanning, and its Redis link up.
  bool ready = scanner.notifier == nullptr;
  std::string told_status;
  const auto tell_status = [&] {
    if (scanner.notifier == nullptr) return;
    std::string text = status_text(scanner, table, ready);
    if (text == told_status) return;
    service_notify_status(*scanner.notifier, text);
    told_status = std::move(text);
  };

  int result = 0;
  bool reported = false;      // a report came in since the last turn
  uint64_t last_arrival = 0;  // arrivals never go back, whatever the clocks did
  uint64_t silence_from = 0;  // the last report before a silence that restarted the scan
  bool silent = false;        // the scan was restarted and no report came since
  uint64_t last_restart_line = 0;
  uint8_t event[event_buffer_size];
  // A stop is taken between events: one already read is handled whole.
  while (!stop_requested && !le_scanner_stop_pending()) {
    // One clock reading a turn: a report is dated by the turn that follows it,
    // which comes right after its handling.
    const uint64_t now = now_ms();
    if (reported) last_report = now;
    reported = false;
    ping_if_due_at(run, now);
    if (now - last_report >= quiet_limit_ms) {
      const bool say = !silent || now - last_restart_line >= restart_line_every_ms;
      if (!silent) silence_from = last_report;
      if (!restart_scan(scanner, now - silence_from, say)) {
        result = le_scanner_failed;
        break;
      }
      if (say) last_restart_line = now;
      silent = true;
      last_report = now;
    }
    if (press_waiting_count(scanner.publisher) > 0) press_deliver_waiting(scanner.publisher, now);
    if (!ready && bus_link_up()) {
      service_notify_ready(*scanner.notifier);
      ready = true;
    }
    tell_status();
    // Waiting for adverts is the work: wake up in time for the next ping and
    // for the silence limit even when nothing comes.
    uint64_t wait_ms = quiet_limit_ms - (now - last_report);
    if (ping_every_ms > 0) wait_ms = std::min(wait_ms, ping_every_ms - (now - run.last_ping));
    if (!ready || press_waiting_count(scanner.publisher) > 0) wait_ms = std::min(wait_ms, link_watch_ms);
    const int timeout = static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(wait_ms, 1), INT32_MAX));

    uint64_t arrival = 0;
    const hci_result r = scanner.controller->read(scanner.hci_socket, event, sizeof event,
                                                  le_scanner_wait_mask(scanner), timeout, arrival);
    if (r.value < 0) {
      if (r.error == EINTR || r.error == ETIMEDOUT) continue;
      report("read", r.error);
      break;
    }
    const size_t length = static_cast<size_t>(r.value);
    // Type, event code, parameter length, subevent, number of reports.
    if (length < 5 || event[3] != EVT_LE_ADVERTISING_REPORT) continue;
    reported = true;
    if (silent) {
      std::fprintf(stderr, "advertising reports again after %.1f s without one\n",
                   static_cast<double>(now_ms() - silence_from) / 1000.0);
      silent = false;
    }
    last_arrival = std::max(last_arrival, arrival);
    run.arrival_ms = last_arrival;
    handle_advertising_event(table, event, length, debug, actions);
  }
  if (le_scanner_stop_pending()) stop_requested = 1;
  // The last chance for presses that wait; those still waiting are lost.
  if (press_waiting_count(scanner.publisher) > 0) press_deliver_waiting(scanner.publisher, now_ms());
  press_abandon_waiting(scanner.publisher);
  bus_set_wait_hook(nullptr);
  return result;
}

int le_scanner_close(le_scanner& scanner) {
  hci_controller& hci = *scanner.controller;
  hci.le_set_scan_enable(scanner.hci_socket, 0, 0, timeout_ms);
  hci.set_filter(scanner.hci_socket, scanner.saved_filter);
  close_socket(scanner);
  le_scanner_release_stops(scanner);
  return 0;
}
