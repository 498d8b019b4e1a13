/*
 * Turns a configuration stream into the button table's on/off switch and bound addresses. The
 * loader classifies each line with the scanner, follows section headers, and hands list text to
 * the bind-list reader, which can also show a visitor each piece it passes. The table must be
 * initialised before loading, because loading writes only the switch, the count and the addresses
 * in use. Line scanning trims in place, so its results point into the caller's buffer.
 */
#include "button_config.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

#include "file_handle.h"

namespace {

// The cast matters: std::isspace is undefined for a negative char other than EOF.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool is_enable_value(const char* value) {
  return strcasecmp(value, "yes") == 0 || strcasecmp(value, "true") == 0 || std::strcmp(value, "1") == 0;
}

}  // namespace

// Addresses keep list order, duplicates included. A list that ends without ']' still yields what
// was read, with `closed` left false. The views given to `visit` point into `value`.
bind_list button_config_read_bind_list(std::string_view value, const bind_list_visit& visit) {
  bind_list list;
  const auto seen = [&](bind_list_piece piece, std::string_view text, const bdaddr_t* address = nullptr) {
    if (visit) visit(piece, text, address);
  };
  std::size_t p = value.find('[');
  if (p == std::string_view::npos) return list;
  list.opened = true;
  ++p;
  auto skip_to = [&](std::string_view stops) {
    const std::size_t from = p;
    while (p < value.size() && stops.find(value[p]) == std::string_view::npos) ++p;
    return value.substr(from, p - from);
  };
  for (;;) {
    const std::string_view outside = skip_to("\"]");
    if (!outside.empty()) seen(bind_list_piece::outside, outside);
    if (p >= value.size() || value[p] != '"') break;
    // An entry from its opening quote: at most 31 characters of it, the rest is
    // skipped with what follows up to the next ','.
    ++p;
    const std::size_t from = p;
    while (p < value.size() && value[p] != '"' && p - from < bind_list_entry_max) ++p;
    // A 40-character entry gives its first 31 characters here; the other 9 and the closing quote
    // are then reported as after_entry.
    const std::string_view entry = value.substr(from, p - from);
    char text[bind_list_entry_max + 1];
    text[entry.copy(text, bind_list_entry_max)] = '\0';
    bdaddr_t address;
    if (str2ba(text, &address) == 0) {
      list.addresses.push_back(address);
      seen(bind_list_piece::address, entry, &address);
    } else {
      seen(bind_list_piece::not_address, entry);
    }
    if (p < value.size() && value[p] == '"') ++p;
    const std::string_view after = skip_to(",]");
    if (!after.empty()) seen(bind_list_piece::after_entry, after);
    if (p < value.size() && value[p] == ',') ++p;
    if (p >= value.size()) break;
  }
  list.closed = p < value.size() && value[p] == ']';
  return list;
}

namespace {

// The bind list into the table; the number of addresses beyond its capacity.
int parse_bind_list(const char* value, button_table& table) {
  // "[]" does open a list, so it sets the count to 0. With a capacity of 64, 70 addresses fill 64
  // slots and return 6.
  const bind_list list = button_config_read_bind_list(value);
  if (!list.opened) return 0;  // the line is ignored: an earlier list stays
  const int total = static_cast<int>(list.addresses.size());
  table.count = std::min(total, button_table_capacity);
  for (int i = 0; i < table.count; ++i) table.devices[i].device_address = list.addresses[i];
  return total - table.count;
}

}  // namespace

void button_config_init_table(button_table& table) {
  table.enabled = 0;
  table.count = 0;
  for (bound_device& d : table.devices) {
    std::memset(&d.device_address, 0, sizeof d.device_address);
    // -1 lies outside the range of an unsigned 16-bit number, so it cannot equal one.
    d.last_seq = -1;
    d.last_press_ms = 0;
  }
}

char* trim_whitespace(char* text) {
  while (is_space(*text)) ++text;
  size_t length = std::strlen(text);
  // After the leading skip, a single remaining character cannot be a space, so shorter text needs
  // no trimming.
  if (length >= 2) {
    while (length > 0 && is_space(text[length - 1])) text[--length] = '\0';
  }
  return text;
}

// Keys match without regard to case, but '=' must follow directly: "Enable= yes" gives "yes",
// while "enable = yes" is `other`. `value` is null except for the two keys.
button_config_line button_config_scan_line(char* line) {
  char* text = trim_whitespace(line);
  if (*text == '\0' || *text == '#' || *text == ';') return {button_config_line_kind::blank, text, nullptr};
  if (*text == '[') return {button_config_line_kind::header, text, nullptr};
  if (strncasecmp(text, "enable=", 7) == 0) {
    return {button_config_line_kind::enable, text, trim_whitespace(text + 7)};
  }
  if (strncasecmp(text, "bind_list=", 10) == 0) {
    return {button_config_line_kind::bind_list, text, trim_whitespace(text + 10)};
  }
  return {button_config_line_kind::other, text, nullptr};
}

bool button_config_is_section(const char* header) { return strcasecmp(header, "[bluetooth]") == 0; }

void load_button_config(std::FILE* file, button_table& table) {
  char line[512];
  bool in_section = false;
  bool first = true;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // Lines are read in pieces of 511 characters, each handled as a line, but for
    // the bind list: a site's 64 buttons take some 1300 characters.
    const size_t length = std::strlen(line);
    const bool cut = length == sizeof line - 1 && line[length - 1] != '\n';
    // An editor's byte-order mark is invisible: read past it, or a first line
    // "[bluetooth]" would not be the section and the buttons would be off.
    const size_t skip = first && file_starts_with_bom(line, length) ? 3 : 0;
    first = false;
    std::string whole;
    // Copied before scanning, which may cut trailing spaces that belong in the middle of the full
    // line.
    if (cut) whole.assign(line + skip, length - skip);
    button_config_line scanned = button_config_scan_line(line + skip);
    if (scanned.kind == button_config_line_kind::header) {
      // Any other header closes the section; a later matching one reopens it.
      in_section = button_config_is_section(scanned.text);
      continue;
    }
    if (!in_section) continue;
    if (scanned.kind == button_config_line_kind::enable) {
      table.enabled = is_enable_value(scanned.value) ? 1 : 0;
    } else if (scanned.kind == button_config_line_kind::bind_list) {
      if (cut) {
        // Takes the rest of the line from the stream, so the next fgets starts on a new line.
        // `scanned` then points into `whole`.
        for (int c = 0; c != '\n' && (c = std::fgetc(file)) != EOF;) whole.push_back(static_cast<char>(c));
        scanned = button_config_scan_line(whole.data());
      }
      const int dropped = parse_bind_list(scanned.value, table);
      if (dropped > 0) {
        std::fprintf(stderr, "bind_list: only the first %d buttons are bound, %d more dropped\n", button_table_capacity,
                     dropped);
      }
    }
  }
}
