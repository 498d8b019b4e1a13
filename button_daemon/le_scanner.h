// The LE scanner: owns the Bluetooth controller while the daemon runs, sets up
// active scanning with every advertisement reported, hands LE Advertising
// Reports to the report walk, and puts things back at the end.
//
// Errors: kept as the daemon's documented results: le_scanner_open gives
// le_scanner_on, le_scanner_failed or le_scanner_stopped; le_scanner_run the
// daemon's exit status, 0 also after a read that failed (said on standard error,
// the scan is then put back as after a stop); le_scanner_close always 0. Each
// failure is said on standard error where it happens. The rest cannot fail (d).
#pragma once

#include <signal.h>

#include <csignal>
#include <cstdint>

#include "button_config.h"
#include "hci_controller.h"
#include "press.h"
#include "service_notify.h"

// Set by the stop handler; the read loop looks at it before every read. A signal
// handler can reach nothing but a process-wide word, so this one stays one.
extern volatile std::sig_atomic_t stop_requested;

// How long scanning may go without a single advertising report before the scan
// is started again: controllers and drivers are known to stop reporting
// without a word, and a room always has something advertising. Said on standard
// error once a silence (again only after an hour of it), and once more when
// reports come back.
inline constexpr uint64_t le_scanner_default_quiet_limit_ms = 90000;

// What le_scanner_catch_stops found, put back by le_scanner_release_stops.
struct le_scanner_signals {
  bool caught = false;
  sigset_t wait_mask{};  // the mask for the controller's waits
  sigset_t mask{};       // the mask before
  struct sigaction interrupt {};
  struct sigaction terminate {};
};

struct le_scanner {
  hci_controller* controller;                                   // the controller behind the socket
  int hci_socket = -1;                                          // raw HCI socket of controller 0
  hci_filter saved_filter{};                                    // the socket's filter before ours, put back at the end
  const service_notifier* notifier = nullptr;                   // the service manager, told of progress; null: nobody
  uint64_t quiet_limit_ms = le_scanner_default_quiet_limit_ms;  // silence that restarts the scan
  uint64_t (*now_ms)() = nullptr;                               // monotonic clock in ms; null: the real one
  unsigned long presses = 0;                                    // presses published since start
  press_publisher publisher{};                                  // the press counter and the presses waiting for Redis
  le_scanner_signals signals{};                                 // the stop signals' handling before ours
};

// From here on SIGINT and SIGTERM only set stop_requested, and are let in only
// during the controller's waits (le_scanner_wait_mask): blocked everywhere else, a
// stop that comes while the daemon is busy stays pending until the next wait,
// which it ends at once. Called again before le_scanner_release_stops, it does
// nothing.
void le_scanner_catch_stops(le_scanner& scanner);
// The signal mask for the controller's waits: the mask in force before the stop
// signals were caught, without them.
const sigset_t& le_scanner_wait_mask(const le_scanner& scanner);
// The dispositions and the mask as they were before le_scanner_catch_stops. A
// stop still pending then only sets stop_requested.
void le_scanner_release_stops(le_scanner& scanner);

// What le_scanner_open gives.
inline constexpr int le_scanner_on = 0;
inline constexpr int le_scanner_failed = 1;   // a fatal failure, reported; socket closed
inline constexpr int le_scanner_stopped = 2;  // a stop signal came before the controller was open

// Catches the stop signals, brings controller 0 up and starts scanning. On
// failure or stop, the stop signals are released again.
int le_scanner_open(le_scanner& scanner);

// Reads events until a stop is requested or a read fails: 0, or
// le_scanner_failed when the scan went quiet and could not be started again. The report walk gets
// the debug switches and each event's arrival time; accepted presses go out through the scanner's
// publisher. While it runs it tells the notifier READY=1 once the Redis link is up, WATCHDOG=1 at
// least every half watchdog period (waking up for it when nothing arrives, and while a Redis
// command waits) and STATUS= with the bound buttons, the presses and what it waits for whenever
// they change. Presses kept back while Redis is unreachable go out as soon as the link is up again.
// A stop takes effect between events: the event in hand is handled whole, no further one is read.
int le_scanner_run(le_scanner& scanner, button_table& table, const press_debug_flags& debug);

// Scan off, our filter replaced by the saved one, socket closed, stop signals
// released. Always 0.
int le_scanner_close(le_scanner& scanner);

// SIGINT and SIGTERM: ask the read loop to end.
void on_stop_signal(int signal_number);
