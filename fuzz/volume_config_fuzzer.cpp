// The volume daemon's configuration loader over "/oem/etc/volctrl.conf" and
// "/etc/speaker.conf" (the input's two files, fuzz_support::split_two), in a
// device root of its own: a load either fails and changes nothing, or gives
// values within their ranges and leaves the fields it does not own alone. The
// model lookup of start-up reads the same speaker.conf. Both files are in memory
// (fuzz_support::memory_file), reached through links at their places in the
// device root.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base_volume.h"
#include "config.h"
#include "config_check.h"
#include "device_paths.h"
#include "file_handle.h"
#include "fuzz_support.h"

namespace {

bool same(const volume_config& a, const volume_config& b) {
  return a.is_t5 == b.is_t5 && a.echocancel == b.echocancel && a.enc_enable == b.enc_enable &&
         a.enc_value == b.enc_value && a.vol_max == b.vol_max && a.vol_min == b.vol_min &&
         a.volume_level == b.volume_level;
}

const fuzz_support::memory_file& volctrl_file() {
  static const fuzz_support::memory_file file("volctrl.conf");
  return file;
}

const fuzz_support::memory_file& speaker_file() {
  static const fuzz_support::memory_file file("speaker.conf");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("DEVICE_ROOT", fuzz_support::private_folder().c_str(), 1);
  volctrl_file().link_as(device_paths::resolve(device_paths::volctrl_conf));
  speaker_file().link_as(device_paths::resolve(device_paths::speaker_conf));
  // Were the links refused, every load would fail and the target would test
  // nothing: a good pair of files must load.
  volctrl_file().replace("[volume]\nenc_enable = realtime\n");
  speaker_file().replace("[sip_advance]\nechocancel = yes\n");
  volume_config config;
  FUZZ_CHECK(load_volume_config(config) == 1 && config.enc_enable == 2 && config.echocancel == 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz_support::two_files files = fuzz_support::split_two(data, size);
  const std::string speaker = device_paths::resolve(device_paths::speaker_conf);
  volctrl_file().replace(files.first);
  speaker_file().replace(files.second);

  volume_config config;
  config.is_t5 = 7;
  config.echocancel = 9;
  config.enc_enable = 9;
  config.enc_value = 9;
  config.vol_max = 9;
  config.vol_min = 9;
  config.volume_level = 9;
  const volume_config before = config;
  const int loaded = load_volume_config(config);
  FUZZ_CHECK(loaded == 0 || loaded == 1);
  if (loaded == 0) {
    FUZZ_CHECK(same(config, before));
  } else {
    FUZZ_CHECK(config.enc_enable >= 0 && config.enc_enable <= 2);
    FUZZ_CHECK(config.echocancel == 0 || config.echocancel == 1);
    FUZZ_CHECK(config.is_t5 == 7 && config.volume_level == 9);
  }

  // The check takes the files as the loader did.
  if (dictionary_ptr dict{iniparser_load(device_paths::resolve(device_paths::volctrl_conf).c_str())}) {
    config_report report;
    volume_check_volctrl(dict.get(), "volctrl.conf", report);
    if (loaded == 1) {
      const volume_config taken = volume_check_keys_taken(dict.get());
      FUZZ_CHECK(taken.enc_enable == config.enc_enable && taken.vol_max == config.vol_max &&
                 taken.vol_min == config.vol_min && taken.enc_value == config.enc_value);
    }
  }
  // The model lookup gives the value the loader holds, cut to its buffer; and
  // nothing when the file does not load. (One lookup: every load is a file
  // opened and read, the bulk of this target's time.)
  char model[32];
  ini_get_string(speaker, "system:model", model, sizeof model);
  FUZZ_CHECK(std::strlen(model) < sizeof model);
  config_model_is_t5(model);
  // The daemon reads past a leading byte-order mark; iniparser on its own does
  // not, so the file it is compared with goes without it.
  if (file_starts_with_bom(files.second.data(), files.second.size())) speaker_file().replace(files.second.substr(3));
  if (dictionary_ptr dict{iniparser_load(speaker.c_str())}) {
    config_report report;
    volume_check_speaker(dict.get(), "speaker.conf", report);
    if (const char* value = iniparser_getstring(dict.get(), "system:model", ""); value != nullptr) {
      FUZZ_CHECK(std::string(value).substr(0, sizeof model - 1) == model);
    }
  } else {
    FUZZ_CHECK(model[0] == '\0');
  }
  return 0;
}
