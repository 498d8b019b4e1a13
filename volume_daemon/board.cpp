#include "board.h"

#include <cstdio>
#include <string>

#include "device_paths.h"
#include "file_handle.h"
#include "process_util.h"
#include "volume_tables.h"

namespace {

// True when the GPIO value file reads '0' first. A file that cannot be opened or
// read counts as not '0'.
bool gpio_reads_zero(const char* device_path) {
  const std::string path = device_paths::resolve(device_path);
  file_ptr file = file_open_regular(path);
  if (!file) return false;
  char buffer[8] = {};
  const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
  return got > 0 && buffer[0] == '0';
}

}  // namespace

const volume_table_t* select_volume_table() {
  if (gpio_reads_zero(device_paths::gpio143_value)) return &volume_table_gpio143;
  if (gpio_reads_zero(device_paths::gpio139_value)) return &volume_table_gpio139;
  return &volume_table_default;
}

int set_mixer_value(int32_t value) {
  // No shell: whatever the resolved path holds, it is only the program to run,
  // and the control name reaches amixer as the shell would have left it.
  const int status = process_run(
      {device_paths::resolve(device_paths::amixer), "-q", "sset", "Master,0", std::to_string(value)}, mixer_time_limit);
  return status == -1 ? 0 : 1;
}

void board_wireless_mic_script(bool start) {
  // Run directly, as the mixer tool is: a resolved path never reaches a shell.
  process_run({device_paths::resolve(device_paths::wireless_mic_script), start ? "start" : "stop"},
              wireless_mic_time_limit);
}
