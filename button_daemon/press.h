// From LE Advertising Reports to button presses: the report walk, the search
// for a button's press data, the outputs of an accepted press and the debug dump.
// The walk, the search and the dump are pure: they take the debug switches as
// arguments and reach the world only through their actions.
//
// Errors: (d) for the walk and the publishing: a press that cannot be pushed
// waits in its press_publisher, and one that is unconfirmed or refused is said on
// standard error; nothing there fails that a caller could act on. (c) for what
// may be absent: press_cursor_pull gives null when fewer bytes remain than asked
// for, press_find_data nothing when no structure carries a press.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "button_config.h"

// Presses of one button closer together than this are one press.
inline constexpr uint64_t press_hold_off_ms = 2000;

// The debug switches, from the environment variables BT_DEBUG and BT_DEBUG_ALL.
struct press_debug_flags {
  bool bt_debug = false;      // bound buttons whose reports carry no press: why
  bool bt_debug_all = false;  // every report, bound or not, with its data
};

// What an accepted press sets off, the clock the hold-off is measured on, and
// where debug lines (each whole, with its line end) go. Every action gets
// `context` back, so that whoever runs the walk keeps its state in a record of
// its own: the scanner's run in the daemon, a test's or a benchmark's record
// otherwise.
struct press_actions {
  void* context;                                                    // handed to every action
  uint64_t (*now_ms)(void* context);                                // monotonic clock, milliseconds
  void (*publish)(void* context, const char* address_text);         // publish_press
  void (*store)(void* context, const char* address_text, int seq);  // rewrite_seq_log
  void (*report)(void* context, const char* line);                  // standard error
};

// A cursor over received bytes: every read of the walks goes through
// press_cursor_pull, which is where the bounds are checked.
struct press_cursor {
  const uint8_t* data;
  size_t length;  // bytes received
  size_t at = 0;  // the next byte to read
};

// The next `n` bytes, the cursor moved past them; null, the cursor where it was,
// when fewer than `n` remain.
const uint8_t* press_cursor_pull(press_cursor& cursor, size_t n);

// One AD structure: its type and the payload behind it.
struct press_ad_structure {
  uint8_t type;
  const uint8_t* payload;
  size_t payload_length;
};

// What press_ad_next found.
enum class press_ad_step {
  structure,  // one more structure, in `out`
  end,        // the data end (fewer than two bytes left, or a length byte of 0)
  truncated,  // a structure runs past the data; the cursor stays at its length byte
};

// The next AD structure of the advertising data under `cursor`.
press_ad_step press_ad_next(press_cursor& cursor, press_ad_structure& out);

// Walks the reports of one LE Advertising Report event of `length` received
// bytes (type byte first) and acts on every new press of a bound button. Looks
// at no byte beyond `length`; a report that would run past it ends the walk.
void handle_advertising_event(button_table& table, const uint8_t* event, size_t length, const press_debug_flags& debug,
                              const press_actions& actions);

// The sequence number of the first AD structure of `data` that carries a press
// (service data of UUID 0xFEE0, type bytes 0x20 0x03); none when no structure
// does. With `report_to`, structures of UUID 0xFEE0 with other type bytes each
// give a debug line through its report action.
std::optional<uint16_t> press_find_data(const uint8_t* data, size_t length, const press_actions* report_to = nullptr);

// A press's two pushes, the JSON event and the log record, travel together as
// one transaction (bus_try_transaction): both reach their lists or neither does.
// Presses that could not go out (no connection, the link broken or stalled, or
// a passing error reply such as LOADING) wait in memory, in order, and go out
// once the link is back: at most this many, the oldest dropped beyond it, and
// none older than press_late_limit_ms when the link comes back (an action long
// after the press would surprise more than a lost one). A press sent without a
// reply in time is unconfirmed, not waiting: the server may still apply it, and
// it must not arrive twice. A press the server refused for good (a key of the
// wrong type, no memory) is not delivered, and a line says so and why.
inline constexpr size_t press_queue_limit = 64;
inline constexpr uint64_t press_late_limit_ms = 30000;

// A press whose pushes wait for the link.
struct press_waiting {
  std::string address;
  uint64_t arrival_ms;
  std::string event;   // the JSON event for "bluetooth-channel"
  std::string record;  // the log record for "writelog-channel"
};

// The publishing's state, owned by whoever publishes (the scanner in the
// daemon): the press counter and the presses that wait for the link.
struct press_publisher {
  int key_status = 0;                 // every accepted press moves it on: 1, 2, 1, ...
  std::deque<press_waiting> waiting;  // oldest first
  bool overflow_said = false;         // the queue-full line of this outage is out
};

// Prints the press, pushes the JSON event onto "bluetooth-channel" and the log
// record onto "writelog-channel", for a press that reached the host at
// arrival_ms; now_ms is the time on the same clock (monotonic, milliseconds). A
// press goes behind any that wait.
void publish_press(press_publisher& publisher, const char* address_text, uint64_t arrival_ms, uint64_t now_ms);
// Sends the waiting presses, oldest first, when the link is up (asked without
// waiting); drops those older than press_late_limit_ms. A line on standard error
// says how many went out late, one how many were too old, and one each press
// that went out unconfirmed or was refused.
void press_deliver_waiting(press_publisher& publisher, uint64_t now_ms);
// How many presses wait for the link.
size_t press_waiting_count(const press_publisher& publisher);
// Forgets the waiting presses, with a line saying how many were not delivered.
void press_abandon_waiting(press_publisher& publisher);

// The monotonic clock in milliseconds.
uint64_t press_now_ms();
