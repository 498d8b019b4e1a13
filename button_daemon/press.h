// From LE Advertising Reports to button presses: the report walk, the search
// for a button's press data, the outputs of an accepted press and the debug dump.
#pragma once

#include <cstddef>
#include <cstdint>

#include "button_config.h"

// Process-wide: the debug switches BT_DEBUG and BT_DEBUG_ALL, and the press
// counter that every accepted press moves on (1, 2, 1, ...).
extern int bt_debug;
extern int bt_debug_all;
extern int key_status;

// Presses of one button closer together than this are one press.
inline constexpr uint64_t press_hold_off_ms = 2000;

// What an accepted press sets off, and the clock the hold-off is measured on.
// The daemon always uses default_press_actions; tests and benchmarks stand in
// their own.
struct press_actions {
  uint64_t (*now_ms)();                                 // monotonic clock, milliseconds
  void (*publish)(const char* address_text);           // publish_press
  void (*store)(const char* address_text, int seq);    // rewrite_seq_log
};
extern const press_actions default_press_actions;

// Walks the reports of one LE Advertising Report event of `length` received
// bytes (type byte first) and acts on every new press of a bound button. Looks
// at no byte beyond `length`; a report that would run past it ends the walk.
void handle_advertising_event(button_table& table, const uint8_t* event, size_t length,
                              const press_actions& actions = default_press_actions);

// The first AD structure of `data` that carries a press (service data of UUID
// 0xFEE0, type bytes 0x20 0x03); its sequence number in `seq`.
bool find_press_data(const uint8_t* data, size_t length, uint16_t& seq);

// Prints the press, pushes the JSON event onto "bluetooth-channel" and the log
// record onto "writelog-channel".
void publish_press(const char* address_text);

// The AD structures of one report, on standard error.
void dump_ad_structures(const uint8_t* data, size_t length);

// The monotonic clock in milliseconds.
uint64_t monotonic_ms();
