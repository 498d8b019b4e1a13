// From LE Advertising Reports to button presses: the report walk, the search
// for a button's press data, the outputs of an accepted press and the debug dump.
// The walk, the search and the dump are pure: they take the debug switches as
// arguments and reach the world only through their actions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "button_config.h"

// The press counter that every accepted press moves on (1, 2, 1, ...): the
// publishing's, process-wide, 0 at start.
extern int key_status;

// Presses of one button closer together than this are one press.
inline constexpr uint64_t press_hold_off_ms = 2000;

// The debug switches, from the environment variables BT_DEBUG and BT_DEBUG_ALL.
struct press_debug_flags {
  bool bt_debug = false;      // bound buttons whose reports carry no press: why
  bool bt_debug_all = false;  // every report, bound or not, with its data
};

// A debug line, whole and with its line end, for `report`.
using press_report_fn = void (*)(const char* line);

// What an accepted press sets off, the clock the hold-off is measured on, and
// where debug lines go. The daemon always uses press_default_actions; tests and
// benchmarks stand in their own.
struct press_actions {
  uint64_t (*now_ms)();                                 // monotonic clock, milliseconds
  void (*publish)(const char* address_text);           // publish_press
  void (*store)(const char* address_text, int seq);    // rewrite_seq_log
  press_report_fn report;                              // press_report_stderr
};
extern const press_actions press_default_actions;

// Walks the reports of one LE Advertising Report event of `length` received
// bytes (type byte first) and acts on every new press of a bound button. Looks
// at no byte beyond `length`; a report that would run past it ends the walk.
void handle_advertising_event(button_table& table, const uint8_t* event, size_t length,
                              const press_debug_flags& debug,
                              const press_actions& actions = press_default_actions);

// The first AD structure of `data` that carries a press (service data of UUID
// 0xFEE0, type bytes 0x20 0x03); its sequence number in `seq`. With a `report`,
// structures of UUID 0xFEE0 with other type bytes each give a debug line.
bool find_press_data(const uint8_t* data, size_t length, uint16_t& seq, press_report_fn report = nullptr);

// Prints the press, pushes the JSON event onto "bluetooth-channel" and the log
// record onto "writelog-channel".
void publish_press(const char* address_text);

// Presses whose pushes could not go out (no connection, refused, the link
// broken or stalled) wait in memory, in order, and go out once the link is back:
// at most this many, the oldest dropped beyond it, and none older than
// press_late_limit_ms when the link comes back (an action long after the press
// would surprise more than a lost one). A push without a reply in time counts as
// sent: the server may still apply it, and it must not arrive twice.
inline constexpr size_t press_queue_limit = 64;
inline constexpr uint64_t press_late_limit_ms = 30000;

// publish_press for a press that reached the host at arrival_ms; now_ms is
// the time on the same clock (monotonic, milliseconds). A press goes behind any
// that wait.
void publish_press_at(const char* address_text, uint64_t arrival_ms, uint64_t now_ms);
// Sends the waiting presses, oldest first, when the link is up (asked without
// waiting); drops those older than press_late_limit_ms. A line on standard error
// says how many went out late, and one how many were too old.
void deliver_waiting_presses(uint64_t now_ms);
// How many presses wait for the link.
size_t presses_waiting();
// Forgets the waiting presses, with a line saying how many were not delivered.
void abandon_waiting_presses();

// The AD structures of one report, a line each to `report`.
void dump_ad_structures(const uint8_t* data, size_t length, press_report_fn report);

// Writes a debug line to standard error.
void press_report_stderr(const char* line);

// The monotonic clock in milliseconds.
uint64_t press_now_ms();
