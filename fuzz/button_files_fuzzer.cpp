// The button daemon's two files: the configuration and the seq log are loaded,
// one bound button's press is stored by a rewrite of the seq log, and the
// rewritten file, loaded again, must give back the stored sequence number (and
// leave no temporary file behind). Storing the same number once more changes
// nothing: the rewrite leaves everything else as it found it.
//
// Input: one byte choosing the bound button, two bytes of sequence number (most
// significant first), then the configuration and the seq log as two files
// (fuzz_support::split_two).
//
// The loaders read streams in memory; only the rewrite, which makes a file beside
// the seq log and renames it over it, needs a folder (on a memory file system).
// The checks of the two texts are redone only for a text that changed since the
// last input (consecutive inputs often change one file of two).
#include <fcntl.h>
#include <strings.h>

#include <string>

#include "button_config.h"
#include "config_check.h"
#include "fuzz_support.h"
#include "seq_log.h"

namespace {

namespace fs = std::filesystem;

void check_table(const button_table& t) {
  FUZZ_CHECK(t.enabled == 0 || t.enabled == 1);
  FUZZ_CHECK(t.count >= 0 && t.count <= button_table_capacity);
  for (int i = 0; i < t.count; ++i) FUZZ_CHECK(t.devices[i].last_seq >= -1 && t.devices[i].last_seq <= 65535);
}

std::string contents(const fs::path& path) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  FUZZ_CHECK(fd.get() >= 0);
  std::string bytes;
  char buffer[8192];
  for (ssize_t n; (n = read(fd.get(), buffer, sizeof buffer)) != 0;) {
    FUZZ_CHECK(n > 0);
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

void check_findings(const config_report& report) {
  for (const config_finding& f : report.findings) FUZZ_CHECK(!f.unreadable && !config_format_finding(f).empty());
}

void replace_file(const fs::path& path, std::string_view bytes) {
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  FUZZ_CHECK(fd.get() >= 0);
  FUZZ_CHECK(write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
}

}  // namespace

// Were streams in memory refused, every load would find nothing and the target
// would test nothing: a good pair must load.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  button_table table;
  button_config_init_table(table);
  load_button_config(fuzz_support::memory_stream("[bluetooth]\nenable=yes\nbind_list=[\"AA:BB:CC:DD:EE:01\"]\n").get(),
                     table);
  load_seq_log(fuzz_support::memory_stream("[AA:BB:CC:DD:EE:01]\nseq=17\n").get(), table);
  FUZZ_CHECK(table.enabled == 1 && table.count == 1 && table.devices[0].last_seq == 17);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const fs::path config_path = fuzz_support::private_folder() / "schedule.conf";
  static const fs::path seq_log_path = fuzz_support::private_folder() / "bluetooth_log.conf";
  const int choice = data[0];
  const int seq = data[1] << 8 | data[2];
  const fuzz_support::two_files files = fuzz_support::split_two(data + 3, size - 3);

  button_table table;
  button_config_init_table(table);
  load_button_config(fuzz_support::memory_stream(files.first).get(), table);
  check_table(table);
  load_seq_log(fuzz_support::memory_stream(files.second).get(), table);
  check_table(table);
  // The checks walk the same text; whatever they find, they stay within it. Each
  // reads one file alone, so it is redone only when that file's bytes changed
  // since the last input (the same bytes give the same findings).
  static std::string last_config;
  static std::string last_seq_log;
  static bool first = true;
  if (first || files.first != last_config) {
    last_config.assign(files.first);
    config_report report;
    button_check_config_text(config_path.string(), last_config, report);
    check_findings(report);
  }
  if (first || files.second != last_seq_log) {
    last_seq_log.assign(files.second);
    config_report report;
    button_check_seq_log_text(seq_log_path.string(), last_seq_log, report);
    check_findings(report);
  }
  first = false;

  char address[18] = "AA:BB:CC:DD:EE:01";
  if (table.count > 0) ba2str(&table.devices[choice % table.count].device_address, address);
  replace_file(seq_log_path, files.second);
  rewrite_seq_log(seq_log_path.string(), address, seq);
  FUZZ_CHECK(!fs::exists(fs::symlink_status(seq_log_path.string() + ".tmp")));

  const std::string once = contents(seq_log_path);
  button_table reloaded = table;
  for (bound_device& d : reloaded.devices) d.last_seq = -1;
  load_seq_log(fuzz_support::memory_stream(once).get(), reloaded);
  check_table(reloaded);
  // The loader fills the first bound device with the address.
  for (int i = 0; i < reloaded.count; ++i) {
    char text[18];
    ba2str(&reloaded.devices[i].device_address, text);
    if (strcasecmp(text, address) == 0) {
      FUZZ_CHECK(reloaded.devices[i].last_seq == seq);
      break;
    }
  }

  rewrite_seq_log(seq_log_path.string(), address, seq);
  FUZZ_CHECK(contents(seq_log_path) == once);
  return 0;
}
