// button_daemon: turns presses of bound Bluetooth LE buttons into events on the
// local Redis server.
//   button_daemon [configuration path]
//   button_daemon --check [configuration path]
// BT_DEBUG and BT_DEBUG_ALL add debug lines on standard error; BT_HCI_REPLAY
// names a btsnoop capture to replay in place of the controller. Under a service
// manager (NOTIFY_SOCKET) it reports READY=1 once scanning with its Redis link
// up, WATCHDOG=1 while its read loop runs, and a STATUS= line. For tests only: BT_SCAN_QUIET_MS replaces
// the 90 s of silence after which the scan is started again.
#include <cerrno>
#include <cstdint>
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
#include "program_info.h"
#include "seq_log.h"
#include "service_notify.h"

namespace {
button_table table;

// The silence limit of the scan: the default, or BT_SCAN_QUIET_MS (tests).
uint64_t scan_quiet_limit_ms() {
  const char* text = std::getenv("BT_SCAN_QUIET_MS");
  if (text == nullptr || *text < '1' || *text > '9') return default_scan_quiet_limit_ms;
  return std::strtoull(text, nullptr, 10);
}
}  // namespace

int main(int argc, char** argv) {
  if (answer_help_or_version(argc, argv, "button_daemon", button_daemon_help)) return 0;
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
  file_ptr config(std::fopen(config_path.c_str(), "re"));
  if (!config) {
    std::fprintf(stderr, "Failed to open config %s: %s\n", config_path.c_str(), std::strerror(errno));
    return 1;
  }
  load_button_config(config.get(), table);
  config.reset();
  load_seq_log(table);
  seq_log_remove_leftover();
  const service_notifier manager = service_notifier_from_environment();
  if (table.enabled == 0) {
    std::fputs("bluetooth enable=no, exit.\n", stderr);
    // Started as asked, with nothing to do: an end, not a failed start.
    service_notify(manager, "READY=1\nSTATUS=bluetooth disabled in the configuration");
    return 0;
  }

  const char* replay = std::getenv("BT_HCI_REPLAY");
  auto controller = replay != nullptr && *replay != '\0' ? make_replay_controller(replay) : make_bluez_controller();
  le_scanner scanner{controller.get()};
  scanner.notifier = &manager;
  scanner.quiet_limit_ms = scan_quiet_limit_ms();
  const int opened = le_scanner_open(scanner);
  if (opened == scanner_stopped) return 0;
  if (opened != scanner_on) return 1;
  const int status = le_scanner_run(scanner, table, debug);
  le_scanner_close(scanner);
  return status;
}
