// The two configuration files of volume_daemon: "/oem/etc/volctrl.conf" (section
// "volume") and "/etc/speaker.conf".
//
// Errors: the daemon's documented loaders keep their `int`: 1 when the file was
// loaded, 0 when not ("cannot parse file: <path>" already on standard error):
// load_volume_config and ini_get_string. config_load_ini and
// config_load_ini_quietly give a dictionary_ptr that is null on failure (c), the
// reason on standard error or in `complaint` for the quiet form;
// config_ini_value's and config_ini_string's null is a missing key (c).
// config_enc_enable_name never gives null; config_ini_int gives the value read or
// the fallback, config_read_history_minutes the minutes held in range, not codes; config_read_volume_keys, config_line
// and config_model_is_t5 cannot fail (d). Names: config_*, beside the daemon's own ini_get_string and
// load_volume_config; config_ini_* read a loaded file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <iniparser.h>

#include "volume_values.h"

struct dictionary_deleter {
  void operator()(dictionary* d) const { iniparser_freedict(d); }
};
using dictionary_ptr = std::unique_ptr<dictionary, dictionary_deleter>;

// Loads an INI file; null after "cannot parse file: <path>" on standard error.
// Only a regular file is read (a FIFO, a device or a folder is refused as a file
// that cannot be opened), and a leading UTF-8 byte-order mark is read past.
// iniparser's own complaints (a syntax error) go to standard error first, naming
// `path`.
dictionary_ptr config_load_ini(const std::string& path);

// The same, quiet: iniparser's first complaint, or why the file cannot be
// opened, goes into `complaint` instead of standard error, and nothing is printed.
dictionary_ptr config_load_ini_quietly(const std::string& path, std::string& complaint);

// The value of `key` ("section:key"); null when the key is missing or holds no
// value: iniparser keeps a section as a key without value, so a section named
// like a key ("[volume:min_volume_out]") reads as that key missing.
const char* config_ini_value(const dictionary* dict, const char* key);
// config_ini_value, or `fallback` when it is null.
const char* config_ini_string(const dictionary* dict, const char* key, const char* fallback);
// As iniparser_getint: strtol in base 0 cut to int; `fallback` when config_ini_value is null.
int config_ini_int(const dictionary* dict, const char* key, int fallback);

// Fills enc_enable, enc_value, vol_max and vol_min from the "volume" keys of
// `dict` (defaults "disabled", 5, 26, 15).
void config_read_volume_keys(const dictionary* dict, volume_config& config);

// The word of the "volume:enc_enable" mode the daemon takes as `enc_enable`.
const char* config_enc_enable_name(int32_t enc_enable);

// The configuration line the daemon prints after every load, newline included.
std::string config_line(const volume_config& config);

// Copies the value of `key` ("section:key") in the INI file at `path` into
// `destination` (`size` bytes, always terminated; a longer value is cut). 1 when
// the file was loaded ("" for a missing key), 0 when it could not be (after
// "cannot parse file: <path>" on standard error; the destination is then "").
int ini_get_string(const std::string& path, const char* key, char* destination, std::size_t size);

// Fills enc_enable, enc_value, vol_max, vol_min (from volctrl.conf) and echocancel
// (from speaker.conf). 1 after a complete load; 0 when volctrl.conf cannot be
// loaded, leaving `config` untouched. Never touches is_t5 or volume_level. With
// `line_out`, the configuration line goes there (flushed) as soon as volctrl.conf
// is read, before speaker.conf is: the order a technician reads in a merged log.
// With `history_minutes`, the span of the recent history ("volume:history_minutes",
// config_read_history_minutes) goes there too.
int load_volume_config(volume_config& config, std::FILE* line_out = nullptr, int32_t* history_minutes = nullptr);

// "volume:history_minutes": the minutes of recent history the daemon keeps, 60
// when missing, held within 0 (none kept) to 1440.
int32_t config_read_history_minutes(const dictionary* dict);

// Whether the model text ("system:model") names a T5 device: longer than two
// characters and ending in "T5".
bool config_model_is_t5(const char* model);
