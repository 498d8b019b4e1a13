// What a configuration check finds: how a daemon takes each key it reads, and the
// values it takes otherwise than they were written. Shared by both daemons'
// --check, their start-up report and volume_tune.
//
// Errors: nothing here fails. An answer that may be absent is the empty text
// (nearest_word, unreadable_reason) or 0 (first_binary_line);
// print_config_check gives --check's exit status.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// One key as the daemon takes it.
struct config_setting {
  std::string file;
  std::string key;        // as the daemon names it: "volume:enc_enable", "[bluetooth] enable"
  std::string written;    // the text in the file
  bool present = false;   // false: missing, `taken` is the default
  std::string taken;      // what the daemon takes it as
};

// A value, key or file the daemon takes otherwise than it was likely meant.
struct config_finding {
  std::string file;
  std::string key;       // "" for the file as a whole
  std::string written;   // the text in the file
  std::string taken;     // what the daemon takes it as, or does with it
  std::string accepted;  // what it would take as meant
  bool unreadable = false;      // the file cannot be read
  bool daemon_reports = false;  // the daemon's own reading already prints a line for it
};

struct config_report {
  std::vector<config_setting> settings;
  std::vector<config_finding> findings;
};

// One finding as a line, without the newline.
std::string format_finding(const config_finding& finding);

// --check: the settings on `out`, every finding on `err`; returns the exit
// status: 0 when nothing is suspect, 1 when something is, 2 when a file cannot
// be read.
int print_config_check(const config_report& report, std::FILE* out, std::FILE* err);

// Start-up: the findings the daemon's own reading does not already report, on `err`.
void print_startup_findings(const config_report& report, std::FILE* err);

// `text` in lower case (ASCII letters), as iniparser takes key names.
std::string ascii_lower(std::string text);

// Levenshtein distance of two words.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The word of `known` nearest to `word`, when within two edits; "" otherwise.
std::string nearest_word(std::string_view word, const std::vector<std::string_view>& known);

// Why the file at `path` cannot be read as a configuration file (missing, not a
// regular file, no permission); "" when it can.
std::string unreadable_reason(const std::string& path);

// What to do about a UTF-8 byte-order mark at the start of a file, as the checks say it.
inline constexpr const char* byte_order_mark_fix =
    "save it as UTF-8 without a byte-order mark (in the editor, or: sed -i '1s/^\\xEF\\xBB\\xBF//' FILE)";

// The number (from 1) of the first line of `text` holding a byte that is not
// text: NUL or a control character other than the blanks; 0 when there is none.
std::size_t first_binary_line(std::string_view text);
