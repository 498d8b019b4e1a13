#include "config.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "device_paths.h"
#include "history.h"
#include "file_handle.h"
#include "volume_law.h"

namespace {

void copy_value(const char* value, char* destination, std::size_t size) {
  if (size == 0) return;
  std::snprintf(destination, size, "%s", value);
}

int32_t enc_enable_of(const char* mode) {
  regulation_mode m = regulation_mode::disabled;
  if (std::strcmp(mode, "preprocessing") == 0) m = regulation_mode::preprocessing;
  if (std::strcmp(mode, "realtime") == 0) m = regulation_mode::realtime;
  return static_cast<int32_t>(m);
}

// iniparser opens files by name only. The file is read here (so that only a
// regular file is, and a byte-order mark can be left out) and handed over as an
// anonymous in-memory file under its /proc/self/fd name; iniparser's complaints
// name that, and are turned back to the real path on their way out.
struct load_context {
  std::string shown_as;         // the /proc name iniparser sees
  std::string real_path;        // the name to show instead
  std::string* kept = nullptr;  // quiet: the first complaint goes here
};
// The load under way on this thread. Module-level because iniparser's error
// callback (iniparser_set_error_callback) is handed no user pointer: this is how
// the callback finds the load it complains about. Thread-local, as two threads
// may load at once.
thread_local load_context* current_load = nullptr;

__attribute__((format(printf, 1, 2))) int iniparser_complaint(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string line = text;
  if (load_context* c = current_load) {
    for (std::size_t at = 0; (at = line.find(c->shown_as, at)) != std::string::npos; at += c->real_path.size()) {
      line.replace(at, c->shown_as.size(), c->real_path);
    }
    if (c->kept != nullptr) {
      if (c->kept->empty()) *c->kept = line;
      return n;
    }
  }
  std::fputs(line.c_str(), stderr);
  return n;
}

void install_complaint_handler() {
  // Module-level because the callback it installs is iniparser's one
  // process-wide setting: set once, before the first load of any thread.
  static std::once_flag once;
  std::call_once(once, [] { iniparser_set_error_callback(iniparser_complaint); });
}

// Null with `why` set when the file cannot be read or handed over.
dictionary_ptr load_regular_ini(const std::string& path, std::string* kept, std::string& why) {
  std::string text;
  if (const int err = file_read_regular(path, text); err != 0) {
    why = file_error_text(-err);
    return nullptr;
  }
  const std::size_t skip = file_starts_with_bom(text.data(), text.size()) ? 3 : 0;
  unique_fd memory(::memfd_create("ini", MFD_CLOEXEC));
  if (memory.get() < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  for (std::size_t done = skip; done < text.size();) {
    const ssize_t n = ::write(memory.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = std::strerror(errno);
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  install_complaint_handler();
  load_context context{"/proc/self/fd/" + std::to_string(memory.get()), path, kept};
  current_load = &context;
  dictionary_ptr dict(iniparser_load(context.shown_as.c_str()));
  current_load = nullptr;
  if (!dict) why = "iniparser refused it";
  return dict;
}

}  // namespace

dictionary_ptr config_load_ini(const std::string& path) {
  std::string why;
  dictionary_ptr dict = load_regular_ini(path, nullptr, why);
  if (!dict) std::fprintf(stderr, "cannot parse file: %s\n", path.c_str());
  return dict;
}

dictionary_ptr config_load_ini_quietly(const std::string& path, std::string& complaint) {
  complaint.clear();
  std::string why;
  dictionary_ptr dict = load_regular_ini(path, &complaint, why);
  while (!complaint.empty() && (complaint.back() == '\n' || complaint.back() == ':')) complaint.pop_back();
  if (!dict && complaint.empty()) complaint = why;
  return dict;
}

const char* config_ini_value(const dictionary* dict, const char* key) {
  // iniparser's getters take a non-const dictionary but do not change it.
  auto* d = const_cast<dictionary*>(dict);
  // A pointer that cannot be a value, to tell "missing" from a value.
  static const char missing[] = "";
  const char* value = iniparser_getstring(d, key, missing);
  return value == missing ? nullptr : value;
}

const char* config_ini_string(const dictionary* dict, const char* key, const char* fallback) {
  const char* value = config_ini_value(dict, key);
  return value != nullptr ? value : fallback;
}

int config_ini_int(const dictionary* dict, const char* key, int fallback) {
  const char* value = config_ini_value(dict, key);
  return value != nullptr ? static_cast<int>(std::strtol(value, nullptr, 0)) : fallback;
}

void config_read_volume_keys(const dictionary* dict, volume_config& config) {
  char mode[32];
  copy_value(config_ini_string(dict, "volume:enc_enable", "disabled"), mode, sizeof mode);
  config.enc_enable = enc_enable_of(mode);
  config.enc_value = config_ini_int(dict, "volume:enc_value", volume_law_default_enc_value);
  config.vol_max = config_ini_int(dict, "volume:max_volume_out", volume_law_default_max_volume_out);
  config.vol_min = config_ini_int(dict, "volume:min_volume_out", volume_law_default_min_volume_out);
}

const char* config_enc_enable_name(int32_t enc_enable) {
  switch (regulation_mode_of(enc_enable)) {
    case regulation_mode::preprocessing:
      return "preprocessing";
    case regulation_mode::realtime:
      return "realtime";
    case regulation_mode::disabled:
      break;
  }
  return "disabled";
}

std::string config_line(const volume_config& config) {
  char line[128];
  std::snprintf(line, sizeof line, "enc_enable: %d, enc_value: %d, vol_max: %d, vol_min: %d.\n", config.enc_enable,
                config.enc_value, config.vol_max, config.vol_min);
  return line;
}

int ini_get_string(const std::string& path, const char* key, char* destination, std::size_t size) {
  copy_value("", destination, size);
  dictionary_ptr dict = config_load_ini(path);
  if (!dict) return 0;
  copy_value(config_ini_string(dict.get(), key, ""), destination, size);
  return 1;
}

int32_t config_read_history_minutes(const dictionary* dict) {
  return std::clamp(config_ini_int(dict, "volume:history_minutes", history_default_minutes), 0, history_max_minutes);
}

int load_volume_config(volume_config& config, std::FILE* line_out, int32_t* history_minutes) {
  const std::string volctrl = device_paths::resolve(device_paths::volctrl_conf);
  {
    dictionary_ptr dict = config_load_ini(volctrl);
    if (!dict) return 0;
    config_read_volume_keys(dict.get(), config);
    if (history_minutes != nullptr) *history_minutes = config_read_history_minutes(dict.get());
  }
  if (line_out != nullptr) {
    std::fputs(config_line(config).c_str(), line_out);
    std::fflush(line_out);
  }

  char echocancel[8];
  // A file that cannot be read gives no "yes".
  const bool yes = ini_get_string(device_paths::resolve(device_paths::speaker_conf), "sip_advance:echocancel",
                                  echocancel, sizeof echocancel) == 1 &&
                   std::strcmp(echocancel, "yes") == 0;
  config.echocancel = yes ? 1 : 0;
  return 1;
}

bool config_model_is_t5(const char* model) {
  const std::size_t length = std::strlen(model);
  return length > 2 && std::strcmp(model + length - 2, "T5") == 0;
}
