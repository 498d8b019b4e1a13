#include "config.h"

#include <cstdio>
#include <cstring>

#include "device_paths.h"

namespace {

void copy_value(const char* value, char* destination, std::size_t size) {
  if (size == 0) return;
  std::snprintf(destination, size, "%s", value);
}

int enc_enable_of(const char* mode) {
  if (std::strcmp(mode, "preprocessing") == 0) return 1;
  if (std::strcmp(mode, "realtime") == 0) return 2;
  return 0;
}

}  // namespace

dictionary_ptr load_ini(const std::string& path) {
  dictionary_ptr dict(iniparser_load(path.c_str()));
  if (!dict) std::fprintf(stderr, "cannot parse file: %s\n", path.c_str());
  return dict;
}

void read_volume_keys(const dictionary* dict, volume_config& config) {
  // iniparser's getters take a non-const dictionary but do not change it.
  auto* d = const_cast<dictionary*>(dict);
  char mode[32];
  copy_value(iniparser_getstring(d, "volume:enc_enable", "disabled"), mode, sizeof mode);
  config.enc_enable = enc_enable_of(mode);
  config.enc_value = iniparser_getint(d, "volume:enc_value", 5);
  config.vol_max = iniparser_getint(d, "volume:max_volume_out", 26);
  config.vol_min = iniparser_getint(d, "volume:min_volume_out", 15);
}

const char* enc_enable_name(int32_t enc_enable) {
  return enc_enable == 1 ? "preprocessing" : enc_enable == 2 ? "realtime" : "disabled";
}

std::string config_line(const volume_config& config) {
  char line[128];
  std::snprintf(line, sizeof line, "enc_enable: %d, enc_value: %d, vol_max: %d, vol_min: %d.\n",
                config.enc_enable, config.enc_value, config.vol_max, config.vol_min);
  return line;
}

int ini_get_string(const std::string& path, const char* key, char* destination, std::size_t size) {
  copy_value("", destination, size);
  dictionary_ptr dict = load_ini(path);
  if (!dict) return 0;
  copy_value(iniparser_getstring(dict.get(), key, ""), destination, size);
  return 1;
}

int load_volume_config(volume_config& config) {
  const std::string volctrl = device_paths::resolve(device_paths::volctrl_conf);
  {
    dictionary_ptr dict = load_ini(volctrl);
    if (!dict) return 0;
    read_volume_keys(dict.get(), config);
  }

  char echocancel[8];
  ini_get_string(device_paths::resolve(device_paths::speaker_conf), "sip_advance:echocancel",
                 echocancel, sizeof echocancel);
  config.echocancel = std::strcmp(echocancel, "yes") == 0 ? 1 : 0;
  return 1;
}

bool model_is_t5(const char* model) {
  const std::size_t length = std::strlen(model);
  return length > 2 && std::strcmp(model + length - 2, "T5") == 0;
}
