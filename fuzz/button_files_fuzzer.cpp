// The button daemon's two files: the configuration and the seq log are loaded,
// one bound button's press is stored by a rewrite of the seq log, and the
// rewritten file, loaded again, must give back the stored sequence number (and
// leave no temporary file behind). Storing the same number once more changes
// nothing: the rewrite leaves everything else as it found it.
//
// Input: one byte choosing the bound button, two bytes of sequence number (most
// significant first), then the configuration and the seq log as two files
// (fuzz_support::split_two).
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
  file_ptr f(std::fopen(path.c_str(), "rb"));
  FUZZ_CHECK(f != nullptr);
  std::string bytes;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0;) bytes.append(buffer, n);
  return bytes;
}

void load_seq_log_at(const fs::path& path, button_table& t) {
  file_ptr f(std::fopen(path.c_str(), "r"));
  FUZZ_CHECK(f != nullptr);
  load_seq_log(f.get(), t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const fs::path config_path = fuzz_support::private_folder() / "schedule.conf";
  static const fs::path seq_log_path = fuzz_support::private_folder() / "bluetooth_log.conf";
  const int choice = data[0];
  const int seq = data[1] << 8 | data[2];
  const fuzz_support::two_files files = fuzz_support::split_two(data + 3, size - 3);
  fuzz_support::write_file(config_path, files.first);
  fuzz_support::write_file(seq_log_path, files.second);

  button_table table;
  button_table_init(table);
  {
    file_ptr config(std::fopen(config_path.c_str(), "r"));
    FUZZ_CHECK(config != nullptr);
    load_button_config(config.get(), table);
  }
  check_table(table);
  load_seq_log_at(seq_log_path, table);
  check_table(table);
  // The checks walk the same text; whatever they find, they stay within it.
  config_report report;
  check_button_config_text(config_path.string(), std::string(files.first), report);
  check_seq_log_text(seq_log_path.string(), std::string(files.second), table, report);
  for (const config_finding& f : report.findings) FUZZ_CHECK(!f.unreadable && !format_finding(f).empty());

  char address[18] = "AA:BB:CC:DD:EE:01";
  if (table.count > 0) ba2str(&table.devices[choice % table.count].device_address, address);
  rewrite_seq_log(seq_log_path.string(), address, seq);
  FUZZ_CHECK(!fs::exists(fs::symlink_status(seq_log_path.string() + ".tmp")));

  button_table reloaded = table;
  for (bound_device& d : reloaded.devices) d.last_seq = -1;
  load_seq_log_at(seq_log_path, reloaded);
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

  const std::string once = contents(seq_log_path);
  rewrite_seq_log(seq_log_path.string(), address, seq);
  FUZZ_CHECK(contents(seq_log_path) == once);
  return 0;
}
