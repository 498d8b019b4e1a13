// Connections that wait for messages: subscriptions to a channel and blocking
// pops from a list. Each serves its messages in order of arrival, for as long as
// the process runs: a lost connection is reported once and made again every
// second, so a restarted server never leaves a listener deaf. A connection that
// cannot be made the very first time ends the process with status 255, after
// the connection's error text on standard output and a line on standard error
// that names Redis and the socket.
//
// Errors: (d) the listeners never return; they report a lost connection
// themselves (one line on standard output, the daemon's own) and a refused pop
// on standard error, and the start-up failure ends the process.
#pragma once

#include <atomic>

#include "bus_link.h"

// What a listener does with the text of one message, given the listener's
// `context` back (whoever runs the listener keeps its state in that record).
using bus_message_handler = void (*)(void* context, const char* payload);
// Told each time the listener's connection is made (subscribed, for a channel):
// at start and after every reconnection.
using bus_connected_handler = void (*)(void* context);

// What the listeners of one process share, owned by whoever starts them: the
// first of them that cannot make its connection at start ends the process, the
// others wait for that end without a line of their own.
struct bus_listen_shared {
  std::atomic_flag ending = ATOMIC_FLAG_INIT;  // set by the listener that ends the process
};

// One listener: its handlers and what they are handed.
struct bus_listener {
  bus_listen_shared* shared;                  // the process's listeners, never null
  void* context;                              // handed to both handlers
  bus_message_handler handle;                 // every message's text
  bus_connected_handler connected = nullptr;  // each connection made; null: nobody is told
};

// Subscribes to `channel` and hands every published text to `listener.handle`.
[[noreturn]] void bus_listen_channel(const char* channel, const bus_listener& listener);

// Pops `list` from its tail with BRPOP, `timeout_s` seconds at a time, and hands
// every popped text to `listener.handle`. An error reply (a key of another type)
// is said once on standard error and the pop asked again every second until it
// is not refused.
[[noreturn]] void bus_listen_list(const char* list, int timeout_s, const bus_listener& listener);
