// The button table and the configuration file that fills it at start-up
// ("[bluetooth]" section: the on/off switch and the bind list). The seq log that
// adds each button's last sequence number has a module of its own (seq_log.h).
//
// Errors: (d) nothing here fails that a caller could act on: a configuration
// line the daemon cannot use is skipped (the check, config_check.h, says which),
// and buttons beyond the table's capacity are said on standard error by
// load_button_config. trim_whitespace gives a pointer into its argument, never
// null.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

#include <bluetooth/bluetooth.h>

inline constexpr int button_table_capacity = 64;

struct bound_device {
  bdaddr_t device_address;  // least significant byte first, as in HCI packets
  int32_t last_seq;         // last accepted sequence number, -1 when none is known
  uint64_t last_press_ms;   // monotonic time of the last accepted press, 0 when none
};

struct button_table {
  int enabled;  // 1 when the configuration switches the daemon on
  int count;    // valid entries at the front of devices
  bound_device devices[button_table_capacity];
};

// Disabled, no devices, every address zero, every last_seq -1.
void button_config_init_table(button_table& table);

// Skips leading whitespace and cuts trailing whitespace off in place; returns a
// pointer to the first character kept.
char* trim_whitespace(char* text);

// What a line of the configuration is to every reader of it: the loader and the
// check.
enum class button_config_line_kind {
  blank,      // empty, or a comment ('#' or ';' first)
  header,     // a section header: '[' first
  enable,     // "enable=" first, in any case
  bind_list,  // "bind_list=" first, in any case
  other,      // anything else
};

struct button_config_line {
  button_config_line_kind kind;
  char* text;   // the line, trimmed
  char* value;  // enable and bind_list: what follows '=', trimmed; otherwise null
};

// Classifies the writable, NUL-terminated `line`, trimming it in place.
button_config_line button_config_scan_line(char* line);

// Whether a trimmed header line is "[bluetooth]", in any case.
bool button_config_is_section(const char* header);

// The bind-list grammar, one reading for the loader and the check: quoted
// entries between the first '[' and a ']' or the end of the line, ',' between
// them. Entries are looked at up to their first 31 characters; one that str2ba
// takes is a button's address.
inline constexpr std::size_t bind_list_entry_max = 31;

enum class bind_list_piece {
  address,      // an entry (the text inside a pair of quotes, cut at 31 characters) that is an address
  not_address,  // an entry that is not (an unclosed quote: the entry runs to the end)
  outside,      // text skipped before an entry's opening quote: an unquoted address
  after_entry,  // text skipped between an entry and the next ',' (a quoted entry there is lost)
};

struct bind_list {
  bool opened = false;              // the value has a '[': the list replaces an earlier one
  bool closed = false;              // the list ended at a ']' rather than at the end of the line
  std::vector<bdaddr_t> addresses;  // every address entry in order, a repeated one each time
};

// Hands each piece of a bind list to the check: its text as written, and the
// address for an address entry (null otherwise).
using bind_list_visit = std::function<void(bind_list_piece, std::string_view text, const bdaddr_t* address)>;

// Reads `value` (what follows "bind_list=", trimmed), handing every piece in
// order to `visit` when one is given.
bind_list button_config_read_bind_list(std::string_view value, const bind_list_visit& visit = nullptr);

// Parses an open configuration file into enabled, count and the addresses. The
// bind_list line is read whole; other lines in pieces of 511 characters, each
// piece a line of its own. Buttons beyond the 64th get one line on standard error.
void load_button_config(std::FILE* file, button_table& table);
