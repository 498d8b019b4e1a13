#include "le_scanner.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>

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
  stop_signals_release();
  return scanner_failed;
}

// What stop_signals_catch found, to be put back by stop_signals_release.
struct saved_signal_state {
  bool caught = false;
  sigset_t wait_mask;
  sigset_t mask;
  struct sigaction interrupt;
  struct sigaction terminate;
};
saved_signal_state saved_signals;

}  // namespace

void on_stop_signal(int) { stop_requested = 1; }

void stop_signals_catch() {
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

const sigset_t& stop_wait_mask() { return saved_signals.wait_mask; }

void stop_signals_release() {
  if (!saved_signals.caught) return;
  // Unblocked while our handler is still in place, so a pending stop is not
  // taken by the earlier disposition.
  pthread_sigmask(SIG_SETMASK, &saved_signals.mask, nullptr);
  sigaction(SIGINT, &saved_signals.interrupt, nullptr);
  sigaction(SIGTERM, &saved_signals.terminate, nullptr);
  saved_signals.caught = false;
}

int le_scanner_open(le_scanner& scanner) {
  stop_signals_catch();
  hci_controller& hci = *scanner.controller;
  hci_result r = hci.open_dev(0, stop_wait_mask());
  if (r.value < 0) {
    if (r.error == EINTR && stop_requested) {
      stop_signals_release();
      return scanner_stopped;
    }
    report("hci_open_dev", r.error);
    stop_signals_release();
    return scanner_failed;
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
  return scanner_on;
}

void le_scanner_run(le_scanner& scanner, button_table& table, const press_debug_flags& debug) {
  uint8_t event[event_buffer_size];
  while (!stop_requested) {
    const hci_result r = scanner.controller->read(scanner.hci_socket, event, sizeof event, stop_wait_mask());
    if (r.value < 0) {
      if (r.error == EINTR) continue;
      report("read", r.error);
      return;
    }
    const size_t length = static_cast<size_t>(r.value);
    // Type, event code, parameter length, subevent, number of reports.
    if (length < 5 || event[3] != EVT_LE_ADVERTISING_REPORT) continue;
    handle_advertising_event(table, event, length, debug);
  }
}

int le_scanner_close(le_scanner& scanner) {
  hci_controller& hci = *scanner.controller;
  hci.le_set_scan_enable(scanner.hci_socket, 0, 0, timeout_ms);
  hci.set_filter(scanner.hci_socket, scanner.saved_filter);
  close_socket(scanner);
  stop_signals_release();
  return 0;
}
