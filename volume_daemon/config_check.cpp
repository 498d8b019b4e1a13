#include "config_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board.h"
#include "device_paths.h"
#include "volume_tables.h"

namespace {

constexpr int32_t lowest_level = 0;
constexpr int32_t highest_level = 30;
constexpr const char* known_keys_text =
    "enc_enable, enc_value, max_volume_out, min_volume_out or wl_microphone_mode";
constexpr const char* level_range_text = "a whole number from 0 to 30, written in decimal";


// The daemon's reading of one "volume" key written as `written`.
volume_config take_one(const std::string& key, const std::string& written) {
  dictionary_ptr d(dictionary_new(0));
  if (!d) return volume_config{};
  iniparser_set(d.get(), "volume", nullptr);
  iniparser_set(d.get(), ("volume:" + key).c_str(), written.c_str());
  return volume_keys_taken(d.get());
}

int32_t default_of(const std::string& key) {
  if (key == "enc_value") return 5;
  if (key == "max_volume_out") return 26;
  return 15;
}

int32_t int_field(const volume_config& c, const std::string& key) {
  if (key == "enc_value") return c.enc_value;
  if (key == "max_volume_out") return c.vol_max;
  return c.vol_min;
}

// What the daemon makes of the wireless-microphone mode: only "interrupt", within
// its 16-byte buffer, lets it act.
bool mode_interrupts(const std::string& written) {
  char mode[16];
  std::snprintf(mode, sizeof mode, "%s", written.c_str());
  return std::strcmp(mode, "interrupt") == 0;
}

// The reasons an integer value is taken otherwise than written.
std::vector<std::string> integer_reasons(const std::string& key, const std::string& written, int32_t taken) {
  std::vector<std::string> reasons;
  const char* s = written.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(s, &end, 0);
  if (written.empty()) {
    reasons.push_back("an empty value reads as 0, not as the default " + std::to_string(default_of(key)));
  } else if (end == s) {
    reasons.push_back("not a number");
  } else if (*end != '\0') {
    reasons.push_back("the text after \"" + written.substr(0, static_cast<std::size_t>(end - s)) + "\" is ignored");
  } else if (errno == ERANGE || value != taken) {
    reasons.push_back("too large for the daemon's 32-bit value");
  } else {
    // strtol's base 0, as iniparser reads: a leading 0 means octal. Hexadecimal
    // (0x...) is unambiguous and taken as written; a leading zero is likely a
    // decimal number written with a pad, so it is suspect when the two differ.
    const char* digits = s + (*s == '+' || *s == '-' ? 1 : 0);
    if (digits[0] == '0' && std::isdigit(static_cast<unsigned char>(digits[1])) &&
        std::strtol(s, nullptr, 10) != value) {
      reasons.push_back("a leading 0 makes it octal");
    }
  }
  if (key == "enc_value") {
    if (taken < 0) reasons.push_back("a negative enc_value lowers the level the noise asks for");
    if (taken > highest_level) reasons.push_back("no level lies above 30");
  } else if (taken < lowest_level || taken > highest_level) {
    reasons.push_back("outside the levels 0 to 30; the volume rule holds it at " +
                      std::to_string(std::clamp(taken, lowest_level, highest_level)));
  }
  return reasons;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

std::string taken_text(const std::string& key, const volume_config& c, const std::string& written) {
  if (key == "enc_enable") return std::to_string(c.enc_enable) + " (" + enc_enable_name(c.enc_enable) + ")";
  if (key == "wl_microphone_mode") {
    return mode_interrupts(written) ? "interrupt (switches the wireless microphone)"
                                    : "no switching of the wireless microphone";
  }
  return std::to_string(int_field(c, key));
}

bool looks_like_yes(const std::string& written) {
  const std::string v = ascii_lower(written);
  for (const char* yes : {"yes", "y", "true", "on", "1", "enable", "enabled"}) {
    if (v == yes) return true;
  }
  return v.rfind("yes", 0) == 0;
}

// iniparser's own complaints while the check loads a file, kept for the finding
// instead of printed.
std::string iniparser_complaint;

__attribute__((format(printf, 1, 2))) int keep_complaint(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (iniparser_complaint.empty()) iniparser_complaint = text;
  return n;
}

dictionary_ptr load_quietly(const std::string& path, std::string& complaint) {
  iniparser_complaint.clear();
  iniparser_set_error_callback(keep_complaint);
  dictionary_ptr dict(iniparser_load(path.c_str()));
  iniparser_set_error_callback(nullptr);
  complaint = iniparser_complaint;
  while (!complaint.empty() && (complaint.back() == '\n' || complaint.back() == ':')) complaint.pop_back();
  return dict;
}

}  // namespace

volume_config volume_keys_taken(const dictionary* dict) {
  volume_config c;
  read_volume_keys(dict, c);
  return c;
}

std::optional<config_finding> check_volume_value(const std::string& file, const std::string& key_written,
                                                 const std::string& written) {
  // iniparser lower-cases keys, so Enc_Value is enc_value to the daemon.
  const std::string key = ascii_lower(key_written);
  config_finding f{file, "volume:" + key, written, "", "", false, false};
  const bool known = std::any_of(std::begin(volume_section_keys), std::end(volume_section_keys),
                                 [&](const char* k) { return key == k; });
  if (!known) {
    std::vector<std::string_view> names(std::begin(volume_section_keys), std::end(volume_section_keys));
    const std::string near = nearest_word(key, names);
    f.taken = "nothing: the daemon reads no such key";
    if (!near.empty()) f.taken += " (did you mean " + near + "?)";
    f.accepted = known_keys_text;
    return f;
  }
  const volume_config c = take_one(key, written);
  f.taken = taken_text(key, c, written);
  if (key == "enc_enable") {
    if (written == "preprocessing" || written == "realtime" || written == "disabled") return std::nullopt;
    f.accepted = "preprocessing, realtime or disabled (exactly, in lower case)";
    return f;
  }
  if (key == "wl_microphone_mode") {
    const std::string v = ascii_lower(written);
    if (mode_interrupts(written) || (edit_distance(v, "interrupt") > 2 && v.rfind("interrupt", 0) != 0)) {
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

std::optional<config_finding> check_volume_bounds(const std::string& file, const volume_config& c,
                                                  const std::string& written_min) {
  if (c.vol_min <= c.vol_max) return std::nullopt;
  return config_finding{file,
                        "volume:min_volume_out",
                        written_min.empty() ? std::to_string(c.vol_min) : written_min,
                        std::to_string(c.vol_min) + " (above max_volume_out " + std::to_string(c.vol_max) + ")",
                        "a level no higher than max_volume_out",
                        false,
                        false};
}

void check_volctrl(const dictionary* dict, const std::string& file, config_report& report) {
  bool has_volume = false;
  for (ssize_t i = 0; i < dict->size; ++i) {
    if (dict->key[i] == nullptr) continue;
    const std::string entry = dict->key[i];
    const std::string value = dict->val[i] != nullptr ? dict->val[i] : "";
    const auto colon = entry.find(':');
    if (colon == std::string::npos) {
      if (entry == "volume") {
        has_volume = true;
      } else if (edit_distance(entry, "volume") <= 2) {
        report.findings.push_back({file, "", "", "section [" + entry + "] is not read (did you mean [volume]?)",
                                   "the keys under [volume]", false, false});
      }
      continue;
    }
    const std::string section = entry.substr(0, colon);
    const std::string key = entry.substr(colon + 1);
    if (section.empty()) {
      report.findings.push_back({file, key, value, "nothing: it stands before any section header",
                                 "the keys under [volume]", false, false});
    } else if (section == "volume") {
      if (auto f = check_volume_value(file, key, value)) report.findings.push_back(*f);
    }
  }
  if (!has_volume) {
    report.findings.push_back({file, "", "", "no [volume] section: every key takes its default",
                               "a [volume] section with the keys " + std::string(known_keys_text), false, false});
  }

  const volume_config c = volume_keys_taken(dict);
  auto* d = const_cast<dictionary*>(dict);
  for (const char* key : volume_section_keys) {
    const std::string entry = std::string("volume:") + key;
    const bool present = iniparser_find_entry(d, entry.c_str()) != 0;
    const std::string written = present ? iniparser_getstring(d, entry.c_str(), "") : "";
    std::string taken = taken_text(key, c, written);
    if (std::strcmp(key, "wl_microphone_mode") == 0) taken += ", read again at each service event";
    report.settings.push_back({file, entry, written, present, taken});
  }
  if (auto f = check_volume_bounds(file, c, iniparser_getstring(d, "volume:min_volume_out", ""))) {
    report.findings.push_back(*f);
  }
}

void check_speaker(const dictionary* dict, const std::string& file, config_report& report) {
  auto* d = const_cast<dictionary*>(dict);
  const bool has_echo = iniparser_find_entry(d, "sip_advance:echocancel") != 0;
  const std::string echo = iniparser_getstring(d, "sip_advance:echocancel", "");
  // The daemon's 8-byte buffer, then an exact comparison.
  char echo_buffer[8];
  std::snprintf(echo_buffer, sizeof echo_buffer, "%s", echo.c_str());
  const bool echo_on = std::strcmp(echo_buffer, "yes") == 0;
  const std::string echo_taken = echo_on ? "1 (on: a SIP call stops realtime regulation)" : "0 (off)";
  report.settings.push_back({file, "sip_advance:echocancel", echo, has_echo, echo_taken});
  if (!echo_on && has_echo && looks_like_yes(echo)) {
    report.findings.push_back({file, "sip_advance:echocancel", echo, echo_taken,
                               "yes (exactly, in lower case) to switch it on", false, false});
  }

  const bool has_model = iniparser_find_entry(d, "system:model") != 0;
  const std::string model = iniparser_getstring(d, "system:model", "");
  char model_buffer[32];
  std::snprintf(model_buffer, sizeof model_buffer, "%s", model.c_str());
  const bool t5 = model_is_t5(model_buffer);
  const std::string model_taken =
      std::string(t5 ? "is_t5 1 (the wireless microphone is switched)" : "is_t5 0 (not a T5)") + ", read once at start-up";
  report.settings.push_back({file, "system:model", model, has_model, model_taken});
  std::string upper = model;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (!t5 && model_is_t5(upper.c_str())) {
    const bool cut = model.size() > sizeof model_buffer - 1;
    report.findings.push_back(
        {file, "system:model", model,
         cut ? "is_t5 0 (only its first 31 characters are read)" : "is_t5 0 (the T5 at its end is not in capitals)",
         "a model of at most 31 characters ending in \"T5\" for a T5", false, false});
  }
}

config_report check_volume_daemon_files() {
  config_report report;
  const std::string volctrl = device_paths::resolve(device_paths::volctrl_conf);
  const std::string zeros =
      "the daemon keeps enc_enable 0, enc_value 0, vol_max 0 and vol_min 0: no regulation, and the volume "
      "starts at level 0";
  if (const std::string reason = unreadable_reason(volctrl); !reason.empty() && !is_folder_reason(reason)) {
    report.findings.push_back({volctrl, "", "", "cannot be read (" + reason + "): " + zeros, "", true, false});
  } else {
    std::string complaint;
    dictionary_ptr dict = load_quietly(volctrl, complaint);
    if (!reason.empty()) {
      // iniparser reads a folder as an empty file.
      report.findings.push_back({volctrl, "", "", reason + ": the daemon reads it as empty, every key takes its default",
                                 "", true, false});
    } else if (!dict) {
      report.findings.push_back(
          {volctrl, "", "", "cannot be parsed (" + (complaint.empty() ? "iniparser refused it" : complaint) + "): " + zeros,
           "", true, false});
    }
    if (dict) check_volctrl(dict.get(), volctrl, report);
  }

  const std::string speaker = device_paths::resolve(device_paths::speaker_conf);
  const std::string speaker_reason = unreadable_reason(speaker);
  std::string complaint;
  dictionary_ptr speaker_dict;
  if (speaker_reason.empty() || is_folder_reason(speaker_reason)) speaker_dict = load_quietly(speaker, complaint);
  if (!speaker_reason.empty() || !speaker_dict) {
    const std::string why = !speaker_reason.empty() ? speaker_reason : "cannot be parsed: " + complaint;
    report.findings.push_back({speaker, "", "", "cannot be read (" + why + "): the daemon takes echocancel 0 and is_t5 0",
                               "", true, false});
  }
  if (speaker_dict) {
    check_speaker(speaker_dict.get(), speaker, report);
  }

  const volume_table_t* table = select_volume_table();
  const bool by143 = table == &volume_table_gpio143;
  const bool by139 = table == &volume_table_gpio139;
  report.settings.push_back({device_paths::resolve(by139 ? device_paths::gpio139_value : device_paths::gpio143_value),
                             "volume table", "", true,
                             by143 ? "gpio143" : by139 ? "gpio139" : "default (neither GPIO line reads 0)"});
  return report;
}

int volume_check_command() { return print_config_check(check_volume_daemon_files(), stdout, stderr); }

void report_volume_config_suspects() { print_startup_findings(check_volume_daemon_files(), stderr); }
