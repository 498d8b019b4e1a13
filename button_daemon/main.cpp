// button_daemon: turns presses of bound Bluetooth LE buttons into events on the
// local Redis server.
//   button_daemon [configuration path]
//   button_daemon --check [configuration path]
// BT_DEBUG and BT_DEBUG_ALL add debug lines on standard error; BT_HCI_REPLAY
// names a btsnoop capture to replay in place of the controller.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus_link.h"
#include "button_config.h"
#include "config_check.h"
#include "device_paths.h"
#include "file_handle.h"
#include "hci_controller.h"
#include "le_scanner.h"
#include "press.h"
#include "process_util.h"
#include "seq_log.h"

namespace {
button_table table;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (is_button_check_command(argc, argv)) return button_check_command(argc, argv);
  ignore_sigpipe();
  // From the start, so that a stop at any point ends the daemon with status 0.
  stop_signals_catch();
  bus_set_process_link(bus_link_open(device_paths::resolve(device_paths::redis_socket)));

  const std::string config_path = argc > 1 ? argv[1] : device_paths::resolve(device_paths::schedule_conf);
  press_debug_flags debug;
  debug.bt_debug = std::getenv("BT_DEBUG") != nullptr;
  debug.bt_debug_all = std::getenv("BT_DEBUG_ALL") != nullptr;

  report_button_config_suspects(config_path);
  button_table_init(table);
  file_ptr config(std::fopen(config_path.c_str(), "r"));
  if (!config) {
    std::fprintf(stderr, "Failed to open config %s: %s\n", config_path.c_str(), std::strerror(errno));
    return 1;
  }
  load_button_config(config.get(), table);
  config.reset();
  load_seq_log(table);
  seq_log_remove_leftover();
  if (table.enabled == 0) {
    std::fputs("bluetooth enable=no, exit.\n", stderr);
    return 0;
  }

  const char* replay = std::getenv("BT_HCI_REPLAY");
  auto controller = replay != nullptr && *replay != '\0' ? make_replay_controller(replay) : make_bluez_controller();
  le_scanner scanner{controller.get()};
  const int opened = le_scanner_open(scanner);
  if (opened == scanner_stopped) return 0;
  if (opened != scanner_on) return 1;
  le_scanner_run(scanner, table, debug);
  le_scanner_close(scanner);
  return 0;
}
