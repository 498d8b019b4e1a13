// What a configuration check finds: how a daemon takes each key it reads, and the
// values it takes otherwise than they were written. Shared by both daemons'
// --check, their start-up report and volume_tune.
//
// Errors: (d) nothing here fails. config_unreadable_reason gives nothing (c)
// when the file can be read; config_print_check gives --check's exit status.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One key as the daemon takes it.
struct config_setting {
  std::string file;
  std::string key;       // as the daemon names it: "volume:enc_enable", "[bluetooth] enable"
  std::string written;   // the text in the file
  bool present = false;  // false: missing, `taken` is the default
  std::string taken;     // what the daemon takes it as
};

// A value, key or file the daemon takes otherwise than it was likely meant.
struct config_finding {
  std::string file;
  std::string key;              // "" for the file as a whole
  std::string written;          // the text in the file
  std::string taken;            // what the daemon takes it as, or does with it
  std::string accepted;         // what it would take as meant
  bool unreadable = false;      // the file cannot be read
  bool daemon_reports = false;  // the daemon's own reading already prints a line for it
};

struct config_report {
  std::vector<config_setting> settings;
  std::vector<config_finding> findings;
};

// One finding as a line, without the newline.
std::string config_format_finding(const config_finding& finding);

// --check: the settings on `out`, every finding on `err`; returns the exit
// status: 0 when nothing is suspect, 1 when something is, 2 when a file cannot
// be read.
int config_print_check(const config_report& report, std::FILE* out, std::FILE* err);

// Start-up: the findings the daemon's own reading does not already report, on `err`.
void config_print_startup_findings(const config_report& report, std::FILE* err);

// Why the file at `path` cannot be read as a configuration file (missing, not a
// regular file, no permission); nothing when it can.
std::optional<std::string> config_unreadable_reason(const std::string& path);

// What to do about a UTF-8 byte-order mark at the start of a file, as the checks say it.
inline constexpr const char* byte_order_mark_fix =
    "save it as UTF-8 without a byte-order mark (in the editor, or: sed -i '1s/^\\xEF\\xBB\\xBF//' FILE)";

// The findings on the form of a configuration file, `text` as read from `file`,
// that every check makes alike: a UTF-8 byte-order mark at its start, the first
// NUL byte (config_check_nul) and the first line that holds other bytes no
// editor writes.
void config_check_text_form(const std::string& file, const std::string& text, config_report& report);

// The first NUL byte of `text`, as read from `file`: the daemons' line readers
// take it as the end of its line, so what follows it on the line is not read.
void config_check_nul(const std::string& file, const std::string& text, config_report& report);
