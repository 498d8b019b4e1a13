// The LE scanner: owns the Bluetooth controller while the daemon runs, sets up
// active scanning with every advertisement reported, hands LE Advertising
// Reports to the report walk, and puts things back at the end.
#pragma once

#include <signal.h>

#include <csignal>
#include <cstdint>

#include "button_config.h"
#include "hci_controller.h"
#include "press.h"
#include "service_notify.h"

// Set by the stop handler; the read loop looks at it before every read.
extern volatile std::sig_atomic_t stop_requested;

// Whether SIGINT or SIGTERM waits, blocked, to be taken. The read loop asks at
// every turn: a socket that is always readable never lets a wait take it.
bool stop_pending();

// From here on SIGINT and SIGTERM only set stop_requested, and are let in only
// during the controller's waits (stop_wait_mask): blocked everywhere else, a stop
// that comes while the daemon is busy stays pending until the next wait, which it
// ends at once. Called again before stop_signals_release, it does nothing.
void stop_signals_catch();
// The signal mask for the controller's waits: the mask in force before the stop
// signals were caught, without them.
const sigset_t& stop_wait_mask();
// The dispositions and the mask as they were before stop_signals_catch. A stop
// still pending then only sets stop_requested.
void stop_signals_release();

// How long scanning may go without a single advertising report before the scan
// is started again: controllers and drivers are known to stop reporting
// without a word, and a room always has something advertising. Said on standard
// error once a silence (again only after an hour of it), and once more when
// reports come back.
inline constexpr uint64_t default_scan_quiet_limit_ms = 90000;

struct le_scanner {
  hci_controller* controller;  // the controller behind the socket
  int hci_socket = -1;          // raw HCI socket of controller 0
  hci_filter saved_filter{};    // the socket's filter before ours, put back at the end
  const service_notifier* notifier = nullptr;          // the service manager, told of progress; null: nobody
  uint64_t quiet_limit_ms = default_scan_quiet_limit_ms;  // silence that restarts the scan
  uint64_t (*now_ms)() = nullptr;                      // monotonic clock in ms; null: the real one
  unsigned long presses = 0;                           // presses published since start
};

// What le_scanner_open gives.
inline constexpr int scanner_on = 0;
inline constexpr int scanner_failed = 1;   // a fatal failure, reported; socket closed
inline constexpr int scanner_stopped = 2;  // a stop signal came before the controller was open

// Catches the stop signals, brings controller 0 up and starts scanning. On
// failure or stop, the stop signals are released again.
int le_scanner_open(le_scanner& scanner);

// Reads events until a stop is requested or a read fails: 0, or 1 when the scan
// went quiet and could not be started again. The report walk gets the debug
// switches and each event's arrival time. While it runs it tells the notifier
// READY=1 once the Redis link is up, WATCHDOG=1 at least every half watchdog
// period (waking up for it when nothing arrives, and while a Redis command
// waits) and STATUS= with the bound buttons, the presses and what it waits for
// whenever they change. Presses kept back while Redis is unreachable go out as
// soon as the link is up again. A stop takes effect between events: the event
// in hand is handled whole, no further one is read.
int le_scanner_run(le_scanner& scanner, button_table& table, const press_debug_flags& debug);

// Scan off, our filter replaced by the saved one, socket closed, stop signals
// released. Always 0.
int le_scanner_close(le_scanner& scanner);

// SIGINT and SIGTERM: ask the read loop to end.
void on_stop_signal(int signal_number);
