// volume_daemon: keeps the speaker volume in step with the ambient noise.
//
// Start-up, then the main thread serves base-volume messages forever.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <hiredis/hiredis.h>

#include "base_volume.h"
#include "bus_link.h"
#include "config.h"
#include "config_check.h"
#include "control.h"
#include "device_paths.h"
#include "listeners.h"
#include "process_util.h"
#include "thread_util.h"
#include "volume_state.h"

namespace {

constexpr const char* base_volume_list = "volume-value-update";
constexpr auto error_pause = std::chrono::seconds(1);

// Serves the list forever. When the server goes away the connection is made
// again once a second, so the loop neither spins on a dead connection nor ends.
[[noreturn]] void base_volume_loop(redis_context_ptr connection) {
  for (;;) {
    redis_reply_ptr reply(
        static_cast<redisReply*>(redisCommand(connection.get(), "BRPOP %s 60", base_volume_list)));
    if (!reply) {
      report_lost_connection(base_volume_list, connection.get());
      connection.reset();
      connection = connect_again();
      continue;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      // The server answers at once (a key of another type under the list's
      // name): asking again straight away would spin.
      std::this_thread::sleep_for(error_pause);
      continue;
    }
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) continue;
    const redisReply* value = reply->element[1];
    if (value == nullptr || value->type != REDIS_REPLY_STRING || value->str == nullptr) continue;
    handle_base_volume_message(value->str);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ignore_sigpipe();
  // --check reads the configuration as start-up does, reports, and ends;
  // start-up reports the same suspect values once, on standard error.
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return volume_check_command();
  report_volume_config_suspects();

  if (argc == 2 && std::strcmp(argv[1], "debug") == 0) volume_state.debug.store(1);
  bus_init();
  clear_service_flags();
  apply_config();
  volume_state.volume_config.volume_level.store(volume_state.volume_config.vol_min.load());

  char model[32];
  ini_get_string(device_paths::resolve(device_paths::speaker_conf), "system:model", model,
                 sizeof model);
  volume_state.volume_config.is_t5.store(model_is_t5(model) ? 1 : 0);

  // After is_t5, so the first service event already knows the model.
  if (!start_detached(baresip_status)) {
    std::printf("create thread1 baresip_status failed\n");
    return 0;
  }
  if (!start_detached(service_status_listen)) {
    std::printf("create thread2 service_status_listen failed\n");
    return 0;
  }

  redis_context_ptr connection = connect_redis();
  if (!connection || connection->err != 0) exit_unconnected(connection.get());
  base_volume_loop(std::move(connection));
}
