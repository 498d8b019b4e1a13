// The LE scanner: owns the Bluetooth controller while the daemon runs, sets up
// active scanning with every advertisement reported, hands LE Advertising
// Reports to the report walk, and puts things back at the end.
#pragma once

#include <csignal>

#include "button_config.h"
#include "hci_controller.h"

// Set by the stop handler; the read loop looks at it before every read.
extern volatile std::sig_atomic_t stop_requested;

struct le_scanner {
  hci_controller* controller;  // the controller behind the socket
  int hci_socket = -1;          // raw HCI socket of controller 0
  hci_filter saved_filter{};    // the socket's filter before ours, put back at the end
};

// Brings controller 0 up and starts scanning. 0 when scanning is on, 1 after a
// fatal failure (reported, socket closed).
int le_scanner_open(le_scanner& scanner);

// Reads events until a stop is requested or a read fails.
void le_scanner_run(le_scanner& scanner, button_table& table);

// Scan off, our filter replaced by the saved one, socket closed. Always 0.
int le_scanner_close(le_scanner& scanner);

// SIGINT and SIGTERM: ask the read loop to end.
void on_stop_signal(int signal_number);
