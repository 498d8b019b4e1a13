#include "config_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <strings.h>
#include <vector>

#include "device_paths.h"
#include "file_handle.h"
#include "text.h"
#include "seq_log.h"

namespace {

constexpr size_t seq_log_name_max = 31;  // longest seq log section name the daemon looks at
constexpr const char* address_form = "a quoted address such as \"AA:BB:CC:DD:EE:01\"";

// The daemon's trim, on a copy.
std::string trimmed(const std::string& text) {
  std::string copy = text;
  return trim_whitespace(copy.data());
}

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string at_line(const std::string& file, std::size_t index) { return file + ":" + std::to_string(index + 1); }

std::string address_text(const bdaddr_t& address) {
  char text[18];
  ba2str(&address, text);
  return text;
}

// The bind list's value read by the daemon's own grammar, with what the daemon
// skips or refuses on the way. Whether the line holds a list (and so replaces
// an earlier one).
bool check_bind_list(const std::string& where, const std::string& value, config_report& report) {
  const std::string key = "[bluetooth] bind_list";
  auto finding = [&](const std::string& written, const std::string& taken, const std::string& accepted) {
    report.findings.push_back({where, key, written, taken, accepted, false, false});
  };
  std::vector<bdaddr_t> taken;
  // Text the daemon skips: an unquoted address, or a quoted entry after another
  // without a ',' between them.
  auto stray = [&](std::string_view text, const char* what) {
    const auto first = text.find_first_not_of(" \t\r\f\v,");
    if (first == std::string_view::npos) return;
    const auto last = text.find_last_not_of(" \t\r\f\v,");
    const std::string kept(text.substr(first, last - first + 1));
    finding(kept, kept.find('"') != std::string::npos ? "nothing: an entry without a ',' before it is lost" : what,
            address_form);
  };
  const bind_list list =
      button_config_read_bind_list(value, [&](bind_list_piece piece, std::string_view text, const bdaddr_t* address) {
        switch (piece) {
          case bind_list_piece::outside:
            stray(text, "nothing: text outside quotes is skipped");
            return;
          case bind_list_piece::after_entry:
            stray(text, "nothing: text between an entry and the next ',' is skipped");
            return;
          case bind_list_piece::not_address:
            finding(std::string(text), "nothing: not an address, skipped", address_form);
            return;
          case bind_list_piece::address:
            break;
        }
        for (const bdaddr_t& earlier : taken) {
          if (bacmp(&earlier, address) == 0) {
            finding(std::string(text), address_text(*address) + " a second time (it takes a second slot)",
                    "each address once");
            break;
          }
        }
        taken.push_back(*address);
      });
  if (!list.opened) {
    finding(value, "nothing: without '[' the line is ignored and an earlier list stays",
            "[\"AA:BB:CC:DD:EE:01\", ...]");
    return false;
  }
  const std::size_t count = list.addresses.size();
  if (!list.closed) {
    // The daemon ends the list at the end of the line all the same; a list cut
    // short by an editor, or meant to go on on the next line, looks just like it.
    const std::size_t n = std::min(count, static_cast<std::size_t>(button_table_capacity));
    finding(value,
            std::to_string(n) + (n == 1 ? " button" : " buttons") +
                ": the list has no closing ']', so it ends at the end of the line",
            "[\"AA:BB:CC:DD:EE:01\", ...] closed with ']' on the same line");
  }
  if (count > static_cast<std::size_t>(button_table_capacity)) {
    // The daemon's reading says so itself.
    report.findings.push_back({where, key, std::to_string(count) + " addresses",
                               "the first " + std::to_string(button_table_capacity) + " only",
                               "at most " + std::to_string(button_table_capacity) + " buttons", false, true});
  }
  return true;
}

void check_enable(const std::string& where, const std::string& value, config_report& report) {
  const std::string v = text_ascii_lower(value);
  if (v == "yes" || v == "true" || value == "1" || v == "no" || v == "false" || value == "0") return;
  report.findings.push_back({where, "[bluetooth] enable", value, "no (0): the daemon exits",
                             "yes, true or 1 to switch it on; no, false or 0 to switch it off", false, false});
}

}  // namespace

void button_check_config_text(const std::string& file, const std::string& text_as_read, config_report& report) {
  const bool bom = file_starts_with_bom(text_as_read.data(), text_as_read.size());
  const std::string text = bom ? text_as_read.substr(3) : text_as_read;
  config_check_text_form(file, text_as_read, report);
  bool in_section = false;
  bool any_header = false;
  bool has_section = false;
  std::vector<std::size_t> enable_lines;
  std::vector<std::size_t> list_lines;
  const std::vector<std::string> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each line through the daemon's own line scanner, on a copy.
    std::string buffer = lines[i];
    const button_config_line scanned = button_config_scan_line(buffer.data());
    const std::string line = scanned.text;
    const std::string where = at_line(file, i);
    if (scanned.kind == button_config_line_kind::blank) continue;
    if (!any_header && scanned.kind != button_config_line_kind::header) {
      // The daemon reads keys only under [bluetooth]: one of its keys up here is lost.
      const std::size_t eq = line.find('=');
      const std::string key = text_ascii_lower(trimmed(line.substr(0, eq)));
      if (key == "enable" || key == "bind_list" || text_nearest_word(key, {"enable", "bind_list"})) {
        report.findings.push_back({where, key, eq == std::string::npos ? "" : trimmed(line.substr(eq + 1)),
                                   "nothing: it stands before any section header", "the keys under [bluetooth]", false,
                                   false});
      }
      continue;
    }
    if (scanned.kind == button_config_line_kind::header) {
      any_header = true;
      in_section = button_config_is_section(scanned.text);
      has_section = has_section || in_section;
      // A header the daemon does not recognise though it was meant: blanks inside
      // the brackets or a comment behind them.
      std::string bare;
      for (char c : line.substr(0, line.find_first_of("#;"))) {
        if (!is_blank(c)) bare += c;
      }
      if (!in_section && button_config_is_section(bare.c_str())) {
        report.findings.push_back({where, "section header", line,
                                   "another section: the lines below it are not read as [bluetooth]",
                                   "[bluetooth] alone on its line", false, false});
      }
      continue;
    }
    if (!in_section) continue;
    if (scanned.kind == button_config_line_kind::enable) {
      enable_lines.push_back(i);
      check_enable(where, scanned.value, report);
    } else if (scanned.kind == button_config_line_kind::bind_list) {
      if (check_bind_list(where, scanned.value, report)) list_lines.push_back(i);
    } else {
      const std::size_t eq = line.find('=');
      const std::string key = text_ascii_lower(trimmed(line.substr(0, eq)));
      const std::string value = eq == std::string::npos ? "" : trimmed(line.substr(eq + 1));
      if (eq != std::string::npos && (key == "enable" || key == "bind_list")) {
        report.findings.push_back({where, "[bluetooth] " + key, value,
                                   "nothing: with a blank before '=' the line is ignored",
                                   key + "=VALUE with no blank before '='", false, false});
        continue;
      }
      const std::optional<std::string> near = text_nearest_word(key, {"enable", "bind_list"});
      std::string taken =
          eq == std::string::npos ? "nothing: not a KEY=VALUE line" : "nothing: the daemon reads no such key";
      if (near) taken += " (did you mean " + *near + "?)";
      report.findings.push_back({where, "[bluetooth] " + key, value, taken, "enable or bind_list", false, false});
    }
  }
  auto repeated = [&](const std::vector<std::size_t>& at, const char* key) {
    if (at.size() < 2) return;
    std::string earlier;
    for (std::size_t k = 0; k + 1 < at.size(); ++k) earlier += (k > 0 ? ", " : "") + std::to_string(at[k] + 1);
    report.findings.push_back({at_line(file, at.back()), std::string("[bluetooth] ") + key, trimmed(lines[at.back()]),
                               "this line only: it replaces line " + earlier, "one " + std::string(key) + " line",
                               false, false});
  };
  repeated(enable_lines, "enable");
  repeated(list_lines, "bind_list");
  const char* wanted = "[bluetooth] with enable=yes and bind_list=[\"AA:BB:CC:DD:EE:01\", ...]";
  if (!has_section) {
    report.findings.push_back({file, "", "",
                               std::string(trimmed(text).empty() ? "is empty" : "has no [bluetooth] section") +
                                   ": the daemon exits (enable=no), the buttons are off",
                               wanted, false, true});
  } else if (enable_lines.empty()) {
    // At start-up the daemon's own "bluetooth enable=no, exit." says these two.
    report.findings.push_back({file, "", "",
                               "[bluetooth] has no enable line: the daemon exits (enable=no), the "
                               "buttons are off",
                               wanted, false, true});
  }
}

void button_check_seq_log_text(const std::string& file, const std::string& text, config_report& report) {
  enum class where_in { start, bad_header, section } state = where_in::start;
  const std::vector<std::string> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each line through the daemon's own line scanner, on a copy.
    std::string buffer = lines[i];
    const seq_log_line scanned = seq_log_scan_line(buffer.data());
    const std::string line = scanned.text;
    const std::string where = at_line(file, i);
    if (scanned.kind == seq_log_line_kind::blank) continue;
    if (scanned.kind == seq_log_line_kind::header) {
      if (scanned.name.empty()) {
        state = where_in::bad_header;
        report.findings.push_back({where, "section header", line,
                                   "no section: the lines below it are ignored up to the next header",
                                   "[AA:BB:CC:DD:EE:01] alone on its line", false, false});
        continue;
      }
      state = where_in::section;
      const std::string name(scanned.name);
      bdaddr_t address;
      if (name.size() > seq_log_name_max || str2ba(name.c_str(), &address) != 0) {
        report.findings.push_back({where, "section header", line, "a section of no button: ignored",
                                   "[AA:BB:CC:DD:EE:01]: a button's address", false, false});
      }
      continue;
    }
    if (scanned.kind != seq_log_line_kind::seq) {
      report.findings.push_back({where, "line", line, "nothing: not a section header or a seq= line, ignored",
                                 "[ADDRESS] headers and seq=NUMBER lines", false, false});
      continue;
    }
    const std::string value = scanned.value;
    if (state != where_in::section) {
      if (state == where_in::start) {
        report.findings.push_back({where, "seq", value, "nothing: it stands before any section header",
                                   "seq=NUMBER under a [ADDRESS] header", false, false});
      }
      continue;
    }
    // The daemon's reading: strtol base 0, then held within -1..65535.
    const char* s = value.c_str();
    char* end = nullptr;
    errno = 0;
    const long seq = std::strtol(s, &end, 0);
    const long held = seq > 65535 ? 65535 : seq < 0 ? -1 : seq;
    std::string why;
    if (value.empty()) {
      why = "nothing: an empty value is ignored";
    } else if (end == s) {
      why = "0 (not a number)";
    } else if (*end != '\0') {
      why = std::to_string(held) + " (the text after \"" + value.substr(0, static_cast<std::size_t>(end - s)) +
            "\" is ignored)";
    } else if (seq < 0) {
      // The daemon never writes one: the next press of the button is taken whatever its number.
      why = "none (a negative number: no press recorded)";
    } else if (seq != held) {
      why = std::to_string(held) + " (held at 65535)";
    } else if (s[0] == '0' && std::isdigit(static_cast<unsigned char>(s[1])) && std::strtol(s, nullptr, 10) != seq) {
      why = std::to_string(held) + " (a leading 0 makes it octal)";
    }
    if (!why.empty()) {
      report.findings.push_back(
          {where, "seq", value, why, "a whole number from 0 to 65535, written in decimal", false, false});
    }
  }
}

namespace {

// Checks the configuration at `config_path` and the seq log as above; with
// `with_settings`, also reads them through the daemon's own code for what it
// takes each as. The seq log is not read when the configuration cannot be, as
// at start-up.
config_report check_files(const std::string& config_path, bool with_settings) {
  config_report report;
  button_table table;
  button_config_init_table(table);
  std::string text;
  if (const int err = file_read_regular(config_path, text); err != 0) {
    // The daemon says "Failed to open config" and exits with status 1.
    report.findings.push_back(
        {config_path, "", "",
         "cannot be read (" + std::string(file_error_text(-err)) + "): the daemon exits with status 1", "", true,
         true});
    return report;
  }
  // The daemon's own reading, for what it takes; at start-up the daemon reads
  // the file itself right after (and says what it drops only then).
  if (with_settings) {
    if (file_ptr file = file_open_regular(config_path)) load_button_config(file.get(), table);
  }
  button_check_config_text(config_path, text, report);
  if (with_settings) {
    std::string list;
    for (int i = 0; i < table.count; ++i) list += (i > 0 ? ", " : "") + address_text(table.devices[i].device_address);
    report.settings.push_back({config_path, "[bluetooth] enable", "", true,
                               table.enabled != 0 ? "yes (1): the daemon scans" : "no (0): the daemon exits"});
    report.settings.push_back({config_path, "[bluetooth] bind_list", "", true,
                               std::to_string(table.count) + (table.count == 1 ? " button" : " buttons") +
                                   (list.empty() ? "" : ": " + list)});
  }

  const std::string seq_path = device_paths::resolve(device_paths::seq_log);
  std::string seq_text;
  const int seq_error = file_read_regular(seq_path, seq_text);
  if (seq_error == 0) {
    if (with_settings) {
      if (file_ptr file = file_open_regular(seq_path)) load_seq_log(file.get(), table);
    }
    // Past every mark at the start, as the loader reads.
    size_t skip = 0;
    while (file_starts_with_bom(seq_text.data() + skip, seq_text.size() - skip)) skip += 3;
    if (skip > 0) {
      report.findings.push_back({seq_path, "", "",
                                 "starts with a UTF-8 byte-order mark: the daemon reads past it and "
                                 "drops it at the next press",
                                 byte_order_mark_fix, false, false});
    }
    config_check_nul(seq_path, seq_text, report);
    button_check_seq_log_text(seq_path, seq_text.substr(skip), report);
  } else if (seq_error != -ENOENT) {
    // A missing seq log is a device without presses yet; anything else there is not.
    report.findings.push_back(
        {seq_path, "", "",
         "cannot be read (" + std::string(file_error_text(-seq_error)) + "): every button's last press is forgotten",
         "", true, false});
  }
  for (int i = 0; with_settings && i < table.count; ++i) {
    const int32_t seq = table.devices[i].last_seq;
    // Appended piece by piece: GCC 12 at -O3 sees "[" + a temporary as a possibly
    // overlapping copy and warns (-Wrestrict), though nothing overlaps.
    std::string key = "[";
    key += address_text(table.devices[i].device_address);
    key += "] seq";
    report.settings.push_back({seq_path, key, "", true, seq < 0 ? "none (no press recorded)" : std::to_string(seq)});
  }
  return report;
}

}  // namespace

int button_check_command(const std::vector<std::string>& files) {
  const std::string path = !files.empty() ? files[0] : device_paths::resolve(device_paths::schedule_conf);
  return config_print_check(check_files(path, true), stdout, stderr);
}

void button_check_report_suspects(const std::string& config_path) {
  config_print_startup_findings(check_files(config_path, false), stderr);
}
