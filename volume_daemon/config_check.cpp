/*
 * Checks the daemon's two INI files and its GPIO lines, and gathers in one config_report both the
 * settings as the daemon takes them and the findings where that differs from what was probably
 * meant. Each file passes through load_for_check, which reads the raw text for repeated sections
 * and keys, then hands the loaded dictionary to volume_check_volctrl or volume_check_speaker.
 * Values are judged by putting them through the daemon's own reading code, or through a copy of
 * its buffer size and comparison, and explaining any difference. The command and the start-up
 * report both end in volume_check_files and differ in how they print the report.
 */
#include "config_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "board.h"
#include "device_paths.h"
#include "file_handle.h"
#include "history.h"
#include "text.h"
#include "volume_law.h"
#include "volume_tables.h"

namespace {

constexpr int32_t lowest_level = volume_law_lowest_level;
constexpr int32_t highest_level = volume_law_highest_level;
// Wording for messages only: whether a key is known is decided by volume_section_keys, so a key
// added there has to be added to this text by hand. The same goes for default_of, int_field and
// taken_text, where a name they do not test for ends up treated as min_volume_out.
constexpr const char* known_keys_text =
    "enc_enable, enc_value, max_volume_out, min_volume_out, wl_microphone_mode or history_minutes";
// Built during static initialization, because it joins numbers into a std::string; a static
// initializer in another source file must not depend on it.
const std::string level_range_text = "a whole number from " + std::to_string(lowest_level) + " to " +
                                     std::to_string(highest_level) + ", written in decimal";

// The daemon's reading of one "volume" key written as `written`.
volume_config take_one(const std::string& key, const std::string& written) {
  // A throwaway dictionary holding this one key is read by the same function that reads a loaded
  // file, so number bases, defaults and mode words cannot drift from the daemon's. The other
  // fields come back as defaults, so the caller may use only the field that belongs to `key`.
  dictionary_ptr d(dictionary_new(0));
  if (!d) return volume_config{};
  // A section is an entry with a null value, as iniparser keeps the header of a loaded file.
  iniparser_set(d.get(), "volume", nullptr);
  iniparser_set(d.get(), ("volume:" + key).c_str(), written.c_str());
  return volume_check_keys_taken(d.get());
}

// Meant for the integer keys alone: any other name falls through to the default of min_volume_out.
// default_text handles the two word-valued keys before it calls this.
int32_t default_of(const std::string& key) {
  if (key == "history_minutes") return history_default_minutes;
  if (key == "enc_value") return volume_law_default_enc_value;
  if (key == "max_volume_out") return volume_law_default_max_volume_out;
  return volume_law_default_min_volume_out;
}

// history_minutes must not reach this function: volume_config has no field for it, and it would be
// answered with vol_min. Both callers deal with that key first.
int32_t int_field(const volume_config& c, const std::string& key) {
  if (key == "enc_value") return c.enc_value;
  if (key == "max_volume_out") return c.vol_max;
  return c.vol_min;
}

// What the daemon makes of the wireless-microphone mode: only "interrupt", within
// its 16-byte buffer, lets it act.
bool mode_interrupts(const std::string& written) {
  // Cutting to 15 characters cannot turn a longer text into a match, since "interrupt" has 9 and
  // the comparison covers the whole buffer: "interrupted" still differs.
  char mode[16];
  std::snprintf(mode, sizeof mode, "%s", written.c_str());
  return std::strcmp(mode, "interrupt") == 0;
}

// The reasons an integer value is taken otherwise than written.
std::vector<std::string> integer_reasons(const std::string& key, const std::string& written, int32_t taken) {
  // Collects at most one reason about how the text parses, then adds those about the range of the
  // result, so one value can have several. For history_minutes, "05000" is octal 2560: it is
  // reported both as octal and as outside 0 to 1440. An empty result means the value is taken as
  // written.
  std::vector<std::string> reasons;
  const char* s = written.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look too large.
  errno = 0;
  const long value = std::strtol(s, &end, 0);
  // Tested before `end == s`, which is true for an empty text as well and would call it "not a
  // number".
  if (written.empty()) {
    reasons.push_back("an empty value reads as 0, not as the default " + std::to_string(default_of(key)));
  } else if (end == s) {
    reasons.push_back("not a number");
  } else if (*end != '\0') {
    // For "30dB" strtol stops at the d, so the message quotes "30" as the part that counts. "08"
    // ends here too: 8 is no octal digit, so only the "0" is read.
    reasons.push_back("the text after \"" + written.substr(0, static_cast<std::size_t>(end - s)) + "\" is ignored");
  } else if (errno == ERANGE || value != taken) {
    // Two ways to overflow: ERANGE when the number does not fit a long, and a difference from
    // `taken` when it fits a 64-bit long but is cut to 32 bits. An enc_value of 4294967301, which
    // is 2^32 + 5, would be taken as 5.
    reasons.push_back("too large for the daemon's 32-bit value");
  } else {
    // strtol's base 0, as iniparser reads: a leading 0 means octal. Hexadecimal
    // (0x...) is unambiguous and taken as written; a leading zero is likely a
    // decimal number written with a pad, so it is suspect when the two differ.
    const char* digits = s + (*s == '+' || *s == '-' ? 1 : 0);
    // Requiring a digit after the 0 leaves out a plain "0" and "0x10". "015" reads as 13 in base 0
    // and 15 in base 10, so it is reported; "007" is 7 either way and is not.
    if (digits[0] == '0' && std::isdigit(static_cast<unsigned char>(digits[1])) &&
        std::strtol(s, nullptr, 10) != value) {
      reasons.push_back("a leading 0 makes it octal");
    }
  }
  if (key == "history_minutes") {
    // `taken` arrives here before clamping. Were it clamped first, this test could not be true and
    // a value such as 2000 would be held at 1440 without a word.
    if (taken < 0 || taken > history_max_minutes) {
      reasons.push_back("outside 0 to " + std::to_string(history_max_minutes) + " minutes; the daemon holds it at " +
                        std::to_string(std::clamp(taken, 0, history_max_minutes)));
    }
  } else if (key == "enc_value") {
    // enc_value has its own limits because it is an amount added for noise and not a level: 0 is
    // accepted, whatever the lowest level is.
    if (taken < 0) reasons.push_back("a negative enc_value lowers the level the noise asks for");
    if (taken > highest_level) reasons.push_back("no level lies above " + std::to_string(highest_level));
  } else if (taken < lowest_level || taken > highest_level) {
    reasons.push_back("outside the levels " + std::to_string(lowest_level) + " to " + std::to_string(highest_level) +
                      "; the volume rule holds it at " +
                      std::to_string(std::clamp(taken, lowest_level, highest_level)));
  }
  return reasons;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

// history_minutes as the daemon reads it, before it is held within its range.
int32_t history_minutes_written(const std::string& written, bool present) {
  // The same strtol in base 0 and cut to 32 bits as config_ini_int, but without the clamp of
  // config_read_history_minutes, so that integer_reasons can still see a number out of range.
  // `present` keeps a missing key (60) apart from an empty value (0).
  return present ? static_cast<int32_t>(std::strtol(written.c_str(), nullptr, 0)) : history_default_minutes;
}

std::string history_minutes_text(int32_t minutes) {
  const int32_t kept = std::clamp(minutes, 0, history_max_minutes);
  // Negative values arrive here too, as the clamp has already raised them to 0.
  if (kept == 0) return "0 (no history kept)";
  return std::to_string(kept) + (kept == 1 ? " minute of history" : " minutes of history");
}

std::string taken_text(const std::string& key, const volume_config& c, const std::string& written) {
  // Passes `present` as true, so the caller must know that the key has a value; for a missing key
  // the empty text would be shown as 0 minutes in place of the default.
  if (key == "history_minutes") return history_minutes_text(history_minutes_written(written, true));
  if (key == "enc_enable") return std::to_string(c.enc_enable) + " (" + config_enc_enable_name(c.enc_enable) + ")";
  if (key == "wl_microphone_mode") {
    return mode_interrupts(written) ? "interrupt (switches the wireless microphone)"
                                    : "no switching of the wireless microphone";
  }
  return std::to_string(int_field(c, key));
}

// Guesses the intent behind a value that the daemon's exact comparison has refused; it does not
// decide whether echo cancelling is on. The final prefix test catches leftovers such as "yes,
// please".
bool looks_like_yes(const std::string& written) {
  const std::string v = text_ascii_lower(written);
  for (const char* yes : {"yes", "y", "true", "on", "1", "enable", "enabled"}) {
    if (v == yes) return true;
  }
  return v.rfind("yes", 0) == 0;
}

// The lines of an INI text as iniparser groups them: a line ending in '\\' goes on
// on the next one. Each with the number of its first line.
struct ini_line {
  // For a joined line this is where it begins, so a finding points at the line on which the key
  // stands.
  std::size_t number;
  std::string text;  // stripped
};

std::string stripped(const std::string& text) {
  // The carriage return is in the set, so a file with CRLF line ends gives the same names and
  // values as one with plain newlines.
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

std::vector<ini_line> ini_lines(const std::string& text) {
  std::vector<ini_line> lines;
  std::size_t number = 0;
  std::size_t start = 0;
  bool continued = false;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string line = stripped(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    ++number;
    // The line is stripped before this test, so a backslash followed by blanks or a carriage
    // return still continues the line.
    const bool goes_on = !line.empty() && line.back() == '\\';
    if (goes_on) line.pop_back();
    if (continued) {
      // lines.back() exists here: `continued` becomes true only after an earlier pass has stored
      // an entry.
      lines.back().text += line;
    } else {
      lines.push_back({number, line});
    }
    continued = goes_on;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string at_line(const std::string& file, std::size_t number) { return file + ":" + std::to_string(number); }

// The default of a "volume" key, as text.
std::string default_text(const std::string& key) {
  if (key == "enc_enable") return "disabled";
  if (key == "wl_microphone_mode") return "empty";
  return std::to_string(default_of(key));
}

// Finds repeats in the raw text, because the dictionary keeps one value per key and no line
// numbers. `dict` must be loaded from the same text: it supplies the value that won.
// `watched_section` receives names already stripped and lower-cased, and limits the findings to
// sections the caller cares about.
void volume_check_ini_text(const std::string& file, const std::string& text, const dictionary* dict,
                           bool (*watched_section)(const std::string&), config_report& report) {
  config_check_text_form(file, text, report);
  std::map<std::string, std::vector<std::size_t>> sections;
  std::map<std::string, std::vector<std::size_t>> keys;
  std::vector<std::string> order;
  std::string section;
  // Dropping the three bytes of the mark lets a first line such as "[volume]" begin with its
  // bracket; left in, the header would not be recognized and its keys would be filed under no
  // section. Line numbers do not change.
  const std::vector<ini_line> lines = ini_lines(file_starts_with_bom(text.data(), text.size()) ? text.substr(3) : text);
  for (const ini_line& l : lines) {
    const std::string& t = l.text;
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[' && t.back() == ']') {
      // The name ends at the first ']', so "[a]b]" gives "a". find cannot fail here, as the line
      // is known to end in ']'.
      section = text_ascii_lower(stripped(t.substr(1, t.find(']') - 1)));
      sections[section].push_back(l.number);
      continue;
    }
    const auto eq = t.find('=');
    if (eq == std::string::npos || !watched_section(section)) continue;
    // Lower-casing makes Enc_Value and enc_value count as the same key given twice. Before any
    // header `section` is empty and the key becomes ":name", the form volume_check_volctrl also
    // looks for.
    const std::string key = section + ":" + text_ascii_lower(stripped(t.substr(0, eq)));
    // The map sorts its keys by name, so `order` remembers where each first appeared and the
    // findings follow the file. The list is empty only at the first sighting, so this test must
    // come before the push.
    if (keys[key].empty()) order.push_back(key);
    keys[key].push_back(l.number);
  }
  for (const auto& [name, at] : sections) {
    if (at.size() < 2 || !watched_section(name)) continue;
    report.findings.push_back({at_line(file, at[1]), "", "",
                               "section [" + name + "] appears again (first on line " + std::to_string(at[0]) +
                                   "): its keys join the first one's, and a key given in both takes the later value",
                               "each section once", false, false});
  }
  for (const std::string& key : order) {
    const std::vector<std::size_t>& at = keys[key];
    if (at.size() < 2) continue;
    std::string earlier;
    for (std::size_t k = 0; k + 1 < at.size(); ++k) earlier += (k > 0 ? ", " : "") + std::to_string(at[k]);
    const char* value = config_ini_value(dict, key.c_str());
    report.findings.push_back({at_line(file, at.back()), key, value != nullptr ? value : "",
                               "the value that wins: the key is given again here, and line " + earlier +
                                   (at.size() > 2 ? " are" : " is") + " not read",
                               "each key once", false, false});
  }
}

}  // namespace

volume_config volume_check_keys_taken(const dictionary* dict) {
  volume_config c;
  config_read_volume_keys(dict, c);
  return c;
}

// Gives nothing when the value is taken as written. Otherwise `taken` says what the daemon makes
// of it and `accepted` what it would take. `written` is the value of a key that is present; an
// absent key must not be passed as "", which would be judged as an empty value.
std::optional<config_finding> volume_check_value(const std::string& file, const std::string& key_written,
                                                 const std::string& written) {
  // iniparser lower-cases keys, so Enc_Value is enc_value to the daemon.
  const std::string key = text_ascii_lower(key_written);
  config_finding f{file, "volume:" + key, written, "", "", false, false};
  const bool known = std::any_of(std::begin(volume_section_keys), std::end(volume_section_keys),
                                 [&](const char* k) { return key == k; });
  if (!known) {
    std::vector<std::string_view> names(std::begin(volume_section_keys), std::end(volume_section_keys));
    const std::optional<std::string> near = text_nearest_word(key, names);
    f.taken = "nothing: the daemon reads no such key";
    if (near) f.taken += " (did you mean " + *near + "?)";
    f.accepted = known_keys_text;
    return f;
  }
  // Handled before take_one because config_read_volume_keys does not read this key, so no field of
  // volume_config would show its value.
  if (key == "history_minutes") {
    const int32_t minutes = history_minutes_written(written, true);
    f.taken = history_minutes_text(minutes);
    const std::vector<std::string> reasons = integer_reasons(key, written, minutes);
    if (reasons.empty()) return std::nullopt;
    f.taken += " (" + joined(reasons) + ")";
    f.accepted = "0 (none) to " + std::to_string(history_max_minutes) + " minutes";
    return f;
  }
  const volume_config c = take_one(key, written);
  f.taken = taken_text(key, c, written);
  if (key == "enc_enable") {
    // "disabled" has to be listed: the daemon gives the same mode for it as for any word it does
    // not know, so the result alone cannot tell a deliberate "disabled" from a mistyped
    // "Realtime".
    if (written == "preprocessing" || written == "realtime" || written == "disabled") return std::nullopt;
    f.accepted = "preprocessing, realtime or disabled (exactly, in lower case)";
    return f;
  }
  if (key == "wl_microphone_mode") {
    const std::string v = text_ascii_lower(written);
    // Any word is allowed here, so only near misses are reported. "Interrupt" is at distance 0
    // once lower-cased yet fails the exact test, and "interrupt_mode" is caught by its prefix; a
    // word unlike "interrupt" passes without a finding.
    if (mode_interrupts(written) || (text_edit_distance(v, "interrupt") > 2 && v.rfind("interrupt", 0) != 0)) {
      return std::nullopt;
    }
    f.accepted = "interrupt (exactly, in lower case) to switch the wireless microphone";
    return f;
  }
  const std::vector<std::string> reasons = integer_reasons(key, written, int_field(c, key));
  if (reasons.empty()) return std::nullopt;
  f.taken += " (" + joined(reasons) + ")";
  f.accepted = level_range_text;
  return f;
}

std::optional<config_finding> volume_check_bounds(const std::string& file, const volume_config& c,
                                                  const std::string& written_min) {
  // Equal bounds are accepted. The comparison uses the values in force, defaults included: with
  // max_volume_out = 12 and no min_volume_out, the default 15 lies above it and is reported, shown
  // as "15" because nothing was written.
  if (c.vol_min <= c.vol_max) return std::nullopt;
  return config_finding{file,
                        "volume:min_volume_out",
                        written_min.empty() ? std::to_string(c.vol_min) : written_min,
                        std::to_string(c.vol_min) + " (above max_volume_out " + std::to_string(c.vol_max) + ")",
                        "a level no higher than max_volume_out",
                        false,
                        false};
}

namespace {

// A section named like a key ("[volume:min_volume_out]"): iniparser keeps it as
// that key without a value, which the daemon takes as the key not set.
void check_sections_named_like_keys(const dictionary* dict, const std::string& file,
                                    const std::vector<std::string>& read_keys, config_report& report) {
  // Runs over `size`, the slots allocated, and not the number of entries, so unused slots with a
  // null key must be skipped. A key with a null value is a section header.
  for (ssize_t i = 0; i < dict->size; ++i) {
    if (dict->key[i] == nullptr || dict->val[i] != nullptr) continue;
    const std::string name = dict->key[i];
    // Ordinary headers have no colon and end here. What remains has the shape of a key, such as
    // "volume:enc_value", which is how a lookup of that key comes to find it.
    if (name.find(':') == std::string::npos) continue;
    const bool read = std::find(read_keys.begin(), read_keys.end(), name) != read_keys.end();
    std::string taken = "a section, not a key: nothing under it is read";
    if (read) {
      const std::string key = name.substr(name.find(':') + 1);
      taken = "the key " + name + " without a value: the daemon takes " + key + " as not set" +
              (name.rfind("volume:", 0) == 0 ? " (its default " + default_text(key) + ")" : "");
    }
    report.findings.push_back(
        {file, "", "", "section [" + name + "] is read as " + taken,
         read ? "[" + name.substr(0, name.find(':')) + "] with " + name.substr(name.find(':') + 1) + " = VALUE under it"
              : "section names without ':'",
         false, false});
  }
}

bool volctrl_section(const std::string&) { return true; }
// Keeps the repeat findings to the two sections from which the daemon's keys are taken here; the
// other sections of this file are left alone.
bool speaker_section(const std::string& section) { return section == "sip_advance" || section == "system"; }

}  // namespace

// Findings come from what the file contains, settings from what the daemon looks for: the first
// loop visits each entry present, while the later one visits each known key, so that missing keys
// are listed with their defaults.
void volume_check_volctrl(const dictionary* dict, const std::string& file, config_report& report) {
  bool has_volume = false;
  for (ssize_t i = 0; i < dict->size; ++i) {
    if (dict->key[i] == nullptr) continue;
    const std::string entry = dict->key[i];
    const auto colon = entry.find(':');
    if (colon == std::string::npos) {
      if (entry == "volume") {
        has_volume = true;
      } else if (text_edit_distance(entry, "volume") <= 2) {
        report.findings.push_back({file, "", "", "section [" + entry + "] is not read (did you mean [volume]?)",
                                   "the keys under [volume]", false, false});
      }
      continue;
    }
    if (dict->val[i] == nullptr) continue;  // a section named like a key: below
    const std::string value = dict->val[i];
    const std::string section = entry.substr(0, colon);
    const std::string key = entry.substr(colon + 1);
    // iniparser files a key that precedes every header as ":key", so an empty section name means
    // the daemon, looking for "volume:key", will not find it.
    if (section.empty()) {
      report.findings.push_back(
          {file, key, value, "nothing: it stands before any section header", "the keys under [volume]", false, false});
    } else if (section == "volume") {
      if (auto f = volume_check_value(file, key, value)) report.findings.push_back(*f);
    }
  }
  if (!has_volume) {
    report.findings.push_back({file, "", "", "no [volume] section: every key takes its default",
                               "a [volume] section with the keys " + std::string(known_keys_text), false, false});
  }
  std::vector<std::string> read_keys;
  for (const char* key : volume_section_keys) read_keys.push_back(std::string("volume:") + key);
  check_sections_named_like_keys(dict, file, read_keys, report);

  const volume_config c = volume_check_keys_taken(dict);
  for (const char* key : volume_section_keys) {
    const std::string entry = std::string("volume:") + key;
    const char* value = config_ini_value(dict, entry.c_str());
    const std::string written = value != nullptr ? value : "";
    // history_minutes cannot go through taken_text when it is missing: that would parse the empty
    // text and show "0 (no history kept)", whereas the daemon keeps its default of 60 minutes.
    std::string taken = std::strcmp(key, "history_minutes") == 0
                            ? history_minutes_text(history_minutes_written(written, value != nullptr))
                            : taken_text(key, c, written);
    if (std::strcmp(key, "wl_microphone_mode") == 0) taken += ", read again at each service event";
    report.settings.push_back({file, entry, written, value != nullptr, taken});
  }
  if (auto f = volume_check_bounds(file, c, config_ini_string(dict, "volume:min_volume_out", ""))) {
    report.findings.push_back(*f);
  }
}

void volume_check_speaker(const dictionary* dict, const std::string& file, config_report& report) {
  const char* echo_value = config_ini_value(dict, "sip_advance:echocancel");
  const std::string echo = echo_value != nullptr ? echo_value : "";
  // The daemon's 8-byte buffer, then an exact comparison.
  char echo_buffer[8];
  std::snprintf(echo_buffer, sizeof echo_buffer, "%s", echo.c_str());
  const bool echo_on = std::strcmp(echo_buffer, "yes") == 0;
  const std::string echo_taken = echo_on ? "on (a SIP call stops realtime regulation too)" : "off";
  report.settings.push_back({file, "sip_advance:echocancel", echo, echo_value != nullptr, echo_taken});
  // A plain "no" or a missing key is off on purpose and gives no finding; "Yes", "on" or "1" is
  // off as well, but reads as a wish to switch it on.
  if (!echo_on && echo_value != nullptr && looks_like_yes(echo)) {
    report.findings.push_back({file, "sip_advance:echocancel", echo, echo_taken,
                               "yes (exactly, in lower case) to switch it on", false, false});
  }

  const char* model_value = config_ini_value(dict, "system:model");
  const std::string model = model_value != nullptr ? model_value : "";
  char model_buffer[32];
  std::snprintf(model_buffer, sizeof model_buffer, "%s", model.c_str());
  // The test runs on the cut text, as only the first 31 characters count: a model of 40 characters
  // ending in "T5" is not taken as a T5.
  const bool t5 = config_model_is_t5(model_buffer);
  const std::string model_taken =
      std::string(t5 ? "a T5 (the wireless microphone is switched)" : "not a T5 (no wireless-microphone switching)") +
      ", read once at start-up";
  report.settings.push_back({file, "system:model", model, model_value != nullptr, model_taken});
  std::string upper = model;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The whole text in capitals is tested, which finds both ways a T5 can be missed: a lower-case
  // ending such as "t5", or an ending beyond the 31st character. When the text is too long, the
  // length is the cause given.
  if (!t5 && config_model_is_t5(upper.c_str())) {
    const bool cut = model.size() > sizeof model_buffer - 1;
    report.findings.push_back(
        {file, "system:model", model,
         cut ? "not a T5 (only its first 31 characters are read)" : "not a T5 (the T5 at its end is not in capitals)",
         "a model of at most 31 characters ending in \"T5\" for a T5", false, false});
  }
  check_sections_named_like_keys(dict, file, {"sip_advance:echocancel", "system:model"}, report);
}

namespace {

// Loads one INI file for the check: the file's own text first (for what iniparser
// does not keep), then the daemon's reading. Null, with the finding made, when the
// daemon cannot load it.
dictionary_ptr load_for_check(const std::string& path, const std::string& when_unreadable,
                              bool (*watched_section)(const std::string&), config_report& report) {
  // Either failure adds its finding before returning null, so callers simply skip the further
  // checks. The file is read here and again by config_load_ini_quietly, since the dictionary does
  // not keep the text that volume_check_ini_text needs.
  std::string text;
  if (const int err = file_read_regular(path, text); err != 0) {
    report.findings.push_back({path, "", "",
                               "cannot be read (" + std::string(file_error_text(-err)) + "): " + when_unreadable, "",
                               true, true});
    return nullptr;
  }
  std::string complaint;
  dictionary_ptr dict = config_load_ini_quietly(path, complaint);
  if (!dict) {
    // iniparser's line reader stops at a NUL byte and then takes the line for
    // one too long to have ended: its own words would send the reader looking
    // for a long line.
    const std::optional<text_position> nul = text_first_nul(text);
    // Both conditions are needed: a file may hold a NUL byte and still be refused for another
    // reason, in which case iniparser's own complaint stands.
    if (nul && complaint.find("input line too long") != std::string::npos) {
      complaint = "line " + std::to_string(nul->line) + " holds a NUL byte (column " + std::to_string(nul->column) +
                  "), which ends the line for iniparser; it then refuses the whole file as \"input line too long\"";
    }
    report.findings.push_back(
        {path, "", "", "cannot be parsed (" + complaint + "): " + when_unreadable, "", true, false});
    return nullptr;
  }
  volume_check_ini_text(path, text, dict.get(), watched_section, report);
  return dict;
}

// A GPIO value file that is there but that the daemon cannot read as one.
void check_gpio_file(const char* device_path, config_report& report) {
  const std::string path = device_paths::resolve(device_path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // a board without the line
  // Opened merely to learn whether it can be. The message below takes its reason from errno, so a
  // call placed between the two could replace it.
  if (file_open_regular(path)) return;
  report.findings.push_back(
      {path, "", "", "cannot be read (" + std::string(file_error_text(errno)) + "): the daemon takes the line as not 0",
       "the GPIO line's value file", true, false});
}

// Reads the files the daemon reads at start-up through the daemon's own code:
// volctrl.conf and speaker.conf at the paths given ("" leaves one out) and, with
// `with_gpio`, the GPIO lines that choose the volume table.
config_report volume_check_files(const std::string& volctrl, const std::string& speaker, bool with_gpio) {
  // The files are independent: one that cannot be loaded leaves its finding and the checks go on
  // with the next.
  config_report report;
  if (!volctrl.empty()) {
    dictionary_ptr dict = load_for_check(
        volctrl,
        "the daemon keeps every value at 0 (enc_enable disabled, enc_value, max_volume_out and min_volume_out 0): "
        "no regulation, and the volume starts at level 0",
        volctrl_section, report);
    if (dict) volume_check_volctrl(dict.get(), volctrl, report);
  }
  if (!speaker.empty()) {
    dictionary_ptr dict =
        load_for_check(speaker, "the daemon takes sip_advance:echocancel as off and system:model as not a T5",
                       speaker_section, report);
    if (dict) volume_check_speaker(dict.get(), speaker, report);
  }
  if (with_gpio) {
    check_gpio_file(device_paths::gpio143_value, report);
    check_gpio_file(device_paths::gpio139_value, report);
    // The table is recognized by its address, so select_volume_table has to return the shared
    // tables themselves and not copies. When neither matches, the default is reported under the
    // path of the gpio143 line.
    const volume_table_t* table = select_volume_table();
    const bool by143 = table == &volume_table_gpio143;
    const bool by139 = table == &volume_table_gpio139;
    report.settings.push_back({device_paths::resolve(by139 ? device_paths::gpio139_value : device_paths::gpio143_value),
                               "volume table", "", true,
                               by143   ? "gpio143"
                               : by139 ? "gpio139"
                                       : "default (neither GPIO line reads 0)"});
  }
  return report;
}

// The device's own files and GPIO lines.
config_report volume_check_files() {
  return volume_check_files(device_paths::resolve(device_paths::volctrl_conf),
                            device_paths::resolve(device_paths::speaker_conf), true);
}

}  // namespace

int volume_check_command(const std::vector<std::string>& files) {
  // Without arguments the device's own files and GPIO lines are checked. With them, the first is
  // read as volctrl.conf and the second, if given, as speaker.conf; the GPIO lines are then left
  // out, and further names are ignored.
  if (files.empty()) return config_print_check(volume_check_files(), stdout, stderr);
  return config_print_check(volume_check_files(files[0], files.size() > 1 ? files[1] : "", false), stdout, stderr);
}

void volume_check_report_suspects() { config_print_startup_findings(volume_check_files(), stderr); }
