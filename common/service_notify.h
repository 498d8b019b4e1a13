// Telling the service manager how the daemon is doing, through the notification
// protocol systemd documents (sd_notify(3)): one datagram of "NAME=value" lines
// to the socket NOTIFY_SOCKET names. Written out here rather than taken from
// libsystemd so that a BusyBox image without that library runs the same binary;
// without NOTIFY_SOCKET nothing is sent and nothing fails.
//
// The record is filled once, before any other thread starts, and only read
// afterwards: every thread may send through it.
//
// Errors: (d) a notification that cannot be sent is lost without a word: the
// manager's protocol is best effort, and the daemon's work goes on either way.
// An unusable NOTIFY_SOCKET is said once, when the notifier is made.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <string>
#include <string_view>

#include "file_handle.h"

struct service_notifier {
  unique_fd socket;                       // datagram socket; -1 when there is no manager to tell
  sockaddr_un address{};                  // the manager's socket (abstract when it began with '@')
  socklen_t address_length = 0;           // of address, as the kernel wants it for sendto
  std::chrono::microseconds watchdog{0};  // the manager's watchdog period for us; 0 when none
};

// From the environment: NOTIFY_SOCKET (a path, or '@' and an abstract name),
// WATCHDOG_USEC and WATCHDOG_PID. The watchdog applies only when WATCHDOG_USEC is
// a positive number and WATCHDOG_PID, when set, is this process (a child that
// inherited the variables is not the one watched). An unusable NOTIFY_SOCKET
// (too long, another address family) gives a notifier that sends nothing, with one
// line on standard error.
service_notifier service_notify_from_environment();

// Sends `state` (one or more "NAME=value" lines) as one datagram, when there is
// a manager to tell.
void service_notify(const service_notifier& notifier, std::string_view state);

// Start-up is done.
inline void service_notify_ready(const service_notifier& n) { service_notify(n, "READY=1"); }
// The work goes on: the manager's watchdog timer starts again.
inline void service_notify_watchdog(const service_notifier& n) { service_notify(n, "WATCHDOG=1"); }
// One human line on the state of the daemon ("STATUS=" is added; a line break in
// it is sent as a blank).
void service_notify_status(const service_notifier& n, std::string_view status);

// How often to send WATCHDOG=1: half the manager's period, so one late ping is no
// restart. Zero when the manager watches nothing.
std::chrono::microseconds service_notify_watchdog_interval(const service_notifier& n);
