// volume_daemon: keeps the speaker volume in step with the ambient noise.
//
// Start-up, then the main thread serves base-volume messages forever.
#include <cstdio>
#include <cstring>
#include <utility>

#include "base_volume.h"
#include "bus_link.h"
#include "bus_listen.h"
#include "config.h"
#include "config_check.h"
#include "daemon_options.h"
#include "device_paths.h"
#include "file_handle.h"
#include "history.h"
#include "listeners.h"
#include "process_util.h"
#include "program_info.h"
#include "service_notify.h"
#include "supervision.h"
#include "thread_util.h"
#include "volume_state.h"
#include "volume_tables.h"
#include "workers.h"

namespace {

constexpr const char* base_volume_list = "volume-value-update";
// How long one blocking pop waits before it is asked again.
constexpr int base_volume_wait_s = 60;

}  // namespace

int main(int argc, char** argv) {
  const daemon_command_line line = daemon_options_parse(argc, argv, "volume_daemon", 2);
  if (const auto status = daemon_options_answer(line, "volume_daemon", volume_daemon_help, volume_check_command)) {
    return *status;
  }
  // Before anything of the device is touched: one daemon per device.
  unique_fd instance;
  if (!file_take_instance_lock("volume_daemon", device_paths::resolve(device_paths::volume_daemon_lock), instance)) {
    return 1;
  }
  // The daemon's record, handed to every thread and handler. Never destroyed:
  // the detached threads use it until the process has ended, even while main
  // returns (a listener that cannot be started). It holds the lock from now on.
  volume_daemon_state& volume_state = *new volume_daemon_state;
  volume_state.instance_lock = std::move(instance);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  process_ignore_sigpipe();
  // The suspect values of the configuration, once, on standard error.
  volume_check_report_suspects();

  // Read before any thread starts; every thread may send through it afterwards.
  volume_state.notifier = service_notify_from_environment();

  // Only "debug" as the one argument, exactly: "-- debug" or "debug -v" is another
  // command line, taken and ignored like any other.
  if (line.arguments.size() == 1 && line.arguments[0] == "debug") volume_state.debug.store(1);
  bus_init(volume_state.bus);
  clear_service_flags(volume_state);
  // Before the workers start, so the manager hears from the first moment what
  // start-up waits for, and the watchdog covers start-up too.
  if (volume_state.notifier.socket.get() >= 0 &&
      !thread_start_detached([&volume_state] { supervision_thread(volume_state); })) {
    std::fprintf(stderr, "volume_daemon: no supervision thread, the service manager hears nothing more\n");
    service_notify_ready(volume_state.notifier);
  }
  apply_config(volume_state);
  volume_state.volume_config.volume_level.store(volume_state.volume_config.vol_min.load());
  // Again with the level regulation counts from, which a reader of the history
  // starts its replay at.
  history_note_config(volume_state.history, volume_state.volume_config.load(),
                      volume_table_name(volume_state.volume_table.load()));

  char model[32];
  // A file that cannot be read names no model: not a T5.
  const bool t5 =
      ini_get_string(device_paths::resolve(device_paths::speaker_conf), "system:model", model, sizeof model) == 1 &&
      config_model_is_t5(model);
  volume_state.volume_config.is_t5.store(t5 ? 1 : 0);

  // No script runs here: the daemon does not know what played before it started
  // (a restart in the middle of a broadcast), and the wireless microphone is
  // switched only by service events. What the script left running outlives a
  // restart of the daemon (KillMode=process in the unit).

  // After is_t5, so the first service event already knows the model.
  if (!thread_start_detached([&volume_state] { baresip_status(volume_state); })) {
    std::printf("create thread1 baresip_status failed\n");
    return 0;
  }
  if (!thread_start_detached([&volume_state] { service_status_listen(volume_state); })) {
    std::printf("create thread2 service_status_listen failed\n");
    return 0;
  }

  // READY=1 follows once this connection and both subscriptions are made.
  bus_listen_list(base_volume_list, base_volume_wait_s,
                  {&volume_state.listening, &volume_state,
                   [](void* context, const char* text) {
                     volume_daemon_state& state = *static_cast<volume_daemon_state*>(context);
                     const busy_mark handling(state, busy_base_volume);
                     base_volume_handle_message(state, text);
                   },
                   [](void* context) {
                     supervision_connected(*static_cast<volume_daemon_state*>(context), base_volume_connection);
                   }});
}
