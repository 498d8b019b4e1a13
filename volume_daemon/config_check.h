// The configuration check of volume_daemon: what it takes each key of
// volctrl.conf and speaker.conf as, and the values it takes otherwise than they
// were written. The checks print nothing; `volume_daemon --check` and the start-up
// report print what they find.
//
// Errors: nothing here fails. A finding that may be absent is a std::optional
// (c); the checks collect into a config_report and print nothing.
// volume_check_command prints the settings on standard output and the findings
// on standard error and returns the process's exit status (a result, not an
// error code); volume_check_report_suspects prints its lines on standard error
// (d).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "config_finding.h"

// The keys of volctrl.conf's "volume" section the daemon reads.
inline constexpr const char* volume_section_keys[] = {"enc_enable",     "enc_value",          "max_volume_out",
                                                      "min_volume_out", "wl_microphone_mode", "history_minutes"};

// enc_enable, enc_value, vol_max and vol_min as the daemon takes them from the
// "volume" keys of `dict` (config_read_volume_keys).
volume_config volume_check_keys_taken(const dictionary* dict);

// One value of the "volume" section (`key` without the section), as written: a
// finding when the daemon takes it otherwise (an unknown key included).
std::optional<config_finding> volume_check_value(const std::string& file, const std::string& key,
                                                 const std::string& written);

// min_volume_out above max_volume_out, as the daemon took them (`written_min`:
// min_volume_out's text, when there is one).
std::optional<config_finding> volume_check_bounds(const std::string& file, const volume_config& config,
                                                  const std::string& written_min = "");

// The loaded volctrl.conf at `file`: every key of the "volume" section as the
// daemon takes it, unknown keys and sections, and the values above.
void volume_check_volctrl(const dictionary* dict, const std::string& file, config_report& report);

// The loaded speaker.conf: "sip_advance:echocancel" and "system:model".
void volume_check_speaker(const dictionary* dict, const std::string& file, config_report& report);

// `volume_daemon --check [VOLCTRL [SPEAKER]]`: the files given, or the device's
// when none are; prints the report and returns the exit status.
int volume_check_command(const std::vector<std::string>& files);

// Start-up: the suspect lines, once, on standard error.
void volume_check_report_suspects();
