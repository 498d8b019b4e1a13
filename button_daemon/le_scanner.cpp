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
#include "seq_log.h"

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

namespace {

bool stop_pending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

// Scanning off and on again, as at set-up: false when it cannot be switched on.
bool restart_scan(le_scanner& scanner) {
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

// One run of the read loop: what it owes the service manager, the watch for a
// silent controller, and the event being walked. The record is the context of
// its press actions and of the bus's wait hook, so it stays where it was made.
struct scan_run {
  le_scanner* scanner = nullptr;
  button_table* table = nullptr;
  const press_debug_flags* debug = nullptr;
  uint64_t (*now_ms)() = nullptr;
  press_actions actions{};
  uint64_t quiet_limit_ms = 0;
  // The watchdog's and the status line's share.
  uint64_t ping_every_ms = 0;  // 0: no watchdog
  uint64_t last_ping = 0;
  bool ready = false;  // READY=1 is out: scanning, and the Redis link up
  std::string told_status;
  // The silence watch: the scan is started again after quiet_limit_ms without a report.
  bool reported = false;      // a report came in since the last turn
  uint64_t last_report = 0;   // dated by the turn after it
  uint64_t silence_from = 0;  // the last report before a silence that restarted the scan
  bool silent = false;        // the scan was restarted and no report came since
  uint64_t last_restart_line = 0;
  // The event being walked.
  uint64_t last_arrival = 0;  // arrivals never go back, whatever the clocks did
  uint64_t arrival_ms = 0;

  scan_run() = default;
  scan_run(const scan_run&) = delete;
  scan_run& operator=(const scan_run&) = delete;
};

scan_run& run_of(void* context) { return *static_cast<scan_run*>(context); }

// The hold-off's clock in the walk: when the event being walked reached the host,
// so a backlog that drains at once after a hold-up keeps the timing its presses had.
uint64_t arrival_of_event(void* context) { return run_of(context).arrival_ms; }

void publish_at_arrival(void* context, const char* address_text) {
  scan_run& run = run_of(context);
  publish_press(run.scanner->publisher, address_text, run.arrival_ms, run.now_ms());
  ++run.scanner->presses;
}

void store_seq(void*, const char* address_text, int seq) { rewrite_seq_log(address_text, seq); }

void report_to_stderr(void*, const char* line) { std::fputs(line, stderr); }

// The watchdog hears from the loop whenever it turns, and also while a Redis
// command waits inside an event: the loop is alive then, only waiting.
void ping_if_due_at(scan_run& run, uint64_t now) {
  if (run.ping_every_ms == 0 || now - run.last_ping < run.ping_every_ms) return;
  service_notify_watchdog(*run.scanner->notifier);
  run.last_ping = now;
}

// The bus's wait hook: the run is its context.
void ping_while_waiting(void* context) {
  scan_run& run = run_of(context);
  if (run.ping_every_ms > 0) ping_if_due_at(run, run.now_ms());
}

// What STATUS= says now.
std::string status_text(const scan_run& run) {
  const le_scanner& scanner = *run.scanner;
  const button_table& table = *run.table;
  char text[256];
  const size_t waiting = press_waiting_count(scanner.publisher);
  int used = 0;
  if (!run.ready) {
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

void tell_status(scan_run& run) {
  if (run.scanner->notifier == nullptr) return;
  std::string text = status_text(run);
  if (text == run.told_status) return;
  service_notify_status(*run.scanner->notifier, text);
  run.told_status = std::move(text);
}

void run_begin(scan_run& run, le_scanner& scanner, button_table& table, const press_debug_flags& debug) {
  run.scanner = &scanner;
  run.table = &table;
  run.debug = &debug;
  run.now_ms = scanner.now_ms != nullptr ? scanner.now_ms : press_now_ms;
  run.actions = {&run, arrival_of_event, publish_at_arrival, store_seq, report_to_stderr};
  run.quiet_limit_ms = std::max<uint64_t>(scanner.quiet_limit_ms, 1);
  if (scanner.notifier != nullptr) {
    run.ping_every_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(service_notify_watchdog_interval(*scanner.notifier))
            .count());
  }
  run.last_report = run.now_ms();
  run.last_ping = run.last_report;
  run.ready = scanner.notifier == nullptr;
  if (run.ping_every_ms > 0) service_notify_watchdog(*scanner.notifier);
  bus_set_wait_hook(ping_while_waiting, &run);
}

// A turn's duties before it waits: the watchdog, the silence watch (false when
// the scan cannot be started again), the waiting presses, READY and STATUS.
// One clock reading a turn: a report is dated by the turn that follows it, which
// comes right after its handling.
bool run_turn(scan_run& run, uint64_t now) {
  if (run.reported) run.last_report = now;
  run.reported = false;
  ping_if_due_at(run, now);
  if (now - run.last_report >= run.quiet_limit_ms) {
    // Said once a silence, and again only after an hour of it.
    const bool say = !run.silent || now - run.last_restart_line >= restart_line_every_ms;
    if (!run.silent) run.silence_from = run.last_report;
    if (say) {
      std::fprintf(stderr, "no advertising report for %.1f s while scanning; LE scan restarted\n",
                   static_cast<double>(now - run.silence_from) / 1000.0);
    }
    if (!restart_scan(*run.scanner)) return false;
    if (say) run.last_restart_line = now;
    run.silent = true;
    run.last_report = now;
  }
  press_publisher& publisher = run.scanner->publisher;
  if (press_waiting_count(publisher) > 0) press_deliver_waiting(publisher, now);
  if (!run.ready && bus_link_up()) {
    service_notify_ready(*run.scanner->notifier);
    run.ready = true;
  }
  tell_status(run);
  return true;
}

// How long the turn may wait for an event: waiting for adverts is the work, but
// the loop wakes in time for the next ping and the silence limit even when
// nothing comes.
int run_wait_ms(const scan_run& run, uint64_t now) {
  uint64_t wait_ms = run.quiet_limit_ms - (now - run.last_report);
  if (run.ping_every_ms > 0) wait_ms = std::min(wait_ms, run.ping_every_ms - (now - run.last_ping));
  if (!run.ready || press_waiting_count(run.scanner->publisher) > 0) wait_ms = std::min(wait_ms, link_watch_ms);
  return static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(wait_ms, 1), INT32_MAX));
}

// One event read: an advertising report is walked with its arrival time.
void run_take_event(scan_run& run, const uint8_t* event, size_t length, uint64_t arrival) {
  // Type, event code, parameter length, subevent, number of reports.
  if (length < 5 || event[3] != EVT_LE_ADVERTISING_REPORT) return;
  run.reported = true;
  if (run.silent) {
    std::fprintf(stderr, "advertising reports again after %.1f s without one\n",
                 static_cast<double>(run.now_ms() - run.silence_from) / 1000.0);
    run.silent = false;
  }
  run.last_arrival = std::max(run.last_arrival, arrival);
  run.arrival_ms = run.last_arrival;
  handle_advertising_event(*run.table, event, length, *run.debug, run.actions);
}

// The last chance for presses that wait; those still waiting are lost.
void run_end(scan_run& run) {
  press_publisher& publisher = run.scanner->publisher;
  if (press_waiting_count(publisher) > 0) press_deliver_waiting(publisher, run.now_ms());
  press_abandon_waiting(publisher);
  bus_set_wait_hook(nullptr);
}

}  // namespace

int le_scanner_run(le_scanner& scanner, button_table& table, const press_debug_flags& debug) {
  scan_run run;
  run_begin(run, scanner, table, debug);
  int result = 0;
  uint8_t event[event_buffer_size];
  // A stop is taken between events: one already read is handled whole.
  while (!stop_requested && !stop_pending()) {
    const uint64_t now = run.now_ms();
    if (!run_turn(run, now)) {
      result = le_scanner_failed;
      break;
    }
    uint64_t arrival = 0;
    const hci_result r = scanner.controller->read(scanner.hci_socket, event, sizeof event,
                                                  le_scanner_wait_mask(scanner), run_wait_ms(run, now), arrival);
    if (r.value < 0) {
      if (r.error == EINTR || r.error == ETIMEDOUT) continue;
      report("read", r.error);
      break;
    }
    run_take_event(run, event, static_cast<size_t>(r.value), arrival);
  }
  if (stop_pending()) stop_requested = 1;
  run_end(run);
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
