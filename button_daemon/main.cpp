// button_daemon: turns presses of bound Bluetooth LE buttons into events on the
// local Redis server.
//   button_daemon [configuration path]
//   button_daemon --check [configuration path]
// The first word that is not an option names the configuration; further words,
// and options other than its own (--check, --help, --version), are ignored.
// BT_DEBUG and BT_DEBUG_ALL add debug lines on standard error; BT_HCI_REPLAY
// names a btsnoop capture to replay in place of the controller. Under a service
// manager (NOTIFY_SOCKET) it reports READY=1 once scanning with its Redis link
// up, WATCHDOG=1 while its read loop runs, and a STATUS= line.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus_link.h"
#include "button_config.h"
#include "config_check.h"
#include "daemon_options.h"
#include "device_paths.h"
#include "file_handle.h"
#include "hci_controller.h"
#include "le_scanner.h"
#include "press.h"
#include "process_util.h"
#include "program_info.h"
#include "seq_log.h"
#include "service_notify.h"

int main(int argc, char** argv) {
  const daemon_command_line line = daemon_options_parse(argc, argv, "button_daemon", 1);
  if (const auto status = daemon_options_answer(line, "button_daemon", button_daemon_help, button_check_command)) {
    return *status;
  }
  // Before anything of the device is touched: two daemons would push every press twice.
  unique_fd instance;
  if (!file_take_instance_lock("button_daemon", device_paths::resolve(device_paths::button_daemon_lock), instance)) {
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  process_ignore_sigpipe();
  // The scanner's record from the start: it catches the stop signals now, so that
  // a stop at any point ends the daemon with status 0, and gets its controller
  // once the configuration asks for one.
  le_scanner scanner{nullptr};
  le_scanner_catch_stops(scanner);
  bus_set_process_link(bus_link_open(device_paths::resolve(device_paths::redis_socket)));

  const std::string config_path =
      !line.words.empty() ? line.words[0] : device_paths::resolve(device_paths::schedule_conf);
  press_debug_flags debug;
  debug.bt_debug = std::getenv("BT_DEBUG") != nullptr;
  debug.bt_debug_all = std::getenv("BT_DEBUG_ALL") != nullptr;

  button_check_report_suspects(config_path);
  button_table table;
  button_config_init_table(table);
  file_ptr config = file_open_regular(config_path);
  if (!config) {
    std::fprintf(stderr, "Failed to open config %s: %s\n", config_path.c_str(), file_error_text(errno));
    return 1;
  }
  load_button_config(config.get(), table);
  config.reset();
  load_seq_log(table);
  seq_log_remove_leftover();
  const service_notifier manager = service_notify_from_environment();
  if (table.enabled == 0) {
    std::fputs("bluetooth enable=no, exit.\n", stderr);
    // Started as asked, with nothing to do: an end, not a failed start.
    service_notify(manager, "READY=1\nSTATUS=bluetooth disabled in the configuration");
    return 0;
  }

  const char* replay = std::getenv("BT_HCI_REPLAY");
  auto controller =
      replay != nullptr && *replay != '\0' ? hci_controller_make_replay(replay) : hci_controller_make_bluez();
  scanner.controller = controller.get();
  scanner.notifier = &manager;
  const int opened = le_scanner_open(scanner);
  if (opened == le_scanner_stopped) return 0;
  if (opened != le_scanner_on) return 1;
  const int status = le_scanner_run(scanner, table, debug);
  return le_scanner_close(scanner) == 0 ? status : 1;
}
