// The volume daemon's configuration loader over "/oem/etc/volctrl.conf" and
// "/etc/speaker.conf" (the input's two files, fuzz_support::split_two), in a
// device root of its own: a load either fails and changes nothing, or gives
// values within their ranges and leaves the fields it does not own alone. The
// model lookup of start-up reads the same speaker.conf.
//
// What the daemon does once is done once here too: the device root, its folders
// and the two files are laid out at the start (on a memory file system, each
// file at its place, rewritten in place), and the paths resolved then. Per
// input, a file is rewritten only when its bytes changed, and what follows from
// one file alone (the check's reading of volctrl.conf, the model lookup and its
// oracle) is redone only when that file changed: the same bytes give the same
// answers. The loader under test reads both files at every input.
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

// The device root's two files, made by LLVMFuzzerInitialize once DEVICE_ROOT names
// the private folder.
fuzz_support::placed_file& volctrl_file() {
  static fuzz_support::placed_file file(device_paths::resolve(device_paths::volctrl_conf));
  return file;
}

fuzz_support::placed_file& speaker_file() {
  static fuzz_support::placed_file file(device_paths::resolve(device_paths::speaker_conf));
  return file;
}

// What the check finds in volctrl.conf as loaded: the keys it takes, when it loads.
struct volctrl_view {
  bool loaded = false;
  volume_config taken{};
};

// Read as the check tools read it, through the loader that steps over a leading
// byte-order mark: plain iniparser would take the mark as part of the first line.
volctrl_view check_volctrl() {
  volctrl_view view;
  std::string complaint;
  if (dictionary_ptr dict = config_load_ini_quietly(volctrl_file().path(), complaint)) {
    config_report report;
    volume_check_volctrl(dict.get(), "volctrl.conf", report);
    view.loaded = true;
    view.taken = volume_check_keys_taken(dict.get());
  }
  return view;
}

// The model lookup gives the value the loader holds, cut to its buffer; and
// nothing when the file does not load.
void check_model(std::string_view speaker) {
  char model[32];
  ini_get_string(speaker_file().path(), "system:model", model, sizeof model);
  FUZZ_CHECK(std::strlen(model) < sizeof model);
  config_model_is_t5(model);
  // The daemon reads past a leading byte-order mark; iniparser on its own does
  // not, so the file it is compared with goes without it.
  if (file_starts_with_bom(speaker.data(), speaker.size())) speaker_file().replace(speaker.substr(3));
  if (dictionary_ptr dict{iniparser_load(speaker_file().path().c_str())}) {
    config_report report;
    volume_check_speaker(dict.get(), "speaker.conf", report);
    if (const char* value = iniparser_getstring(dict.get(), "system:model", ""); value != nullptr) {
      FUZZ_CHECK(std::string(value).substr(0, sizeof model - 1) == model);
    }
  } else {
    FUZZ_CHECK(model[0] == '\0');
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("DEVICE_ROOT", fuzz_support::private_folder().c_str(), 1);
  // Were the files not where the loader looks, every load would fail and the
  // target would test nothing: a good pair of files must load.
  volctrl_file().replace("[volume]\nenc_enable = realtime\n");
  speaker_file().replace("[sip_advance]\nechocancel = yes\n");
  volume_config config;
  FUZZ_CHECK(load_volume_config(config) == 1 && config.enc_enable == 2 && config.echocancel == 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz_support::two_files files = fuzz_support::split_two(data, size);
  // The speaker file may hold the bytes of the model oracle (without a mark)
  // rather than the input's: the last input's bytes tell whether it changed.
  static std::string last_speaker;
  static bool first = true;
  const bool volctrl_changed = volctrl_file().replace(files.first) || first;
  const bool speaker_changed = files.second != last_speaker || first;
  speaker_file().replace(files.second);
  last_speaker.assign(files.second);
  first = false;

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
  static volctrl_view view;
  if (volctrl_changed) view = check_volctrl();
  if (loaded == 1 && view.loaded) {
    FUZZ_CHECK(view.taken.enc_enable == config.enc_enable && view.taken.vol_max == config.vol_max &&
               view.taken.vol_min == config.vol_min && view.taken.enc_value == config.enc_value);
  }
  if (speaker_changed) check_model(files.second);
  return 0;
}
