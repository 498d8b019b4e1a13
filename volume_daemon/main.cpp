// volume_daemon: keeps the speaker volume in step with the ambient noise.
//
// Start-up, then the main thread serves base-volume messages forever.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <hiredis/hiredis.h>

#include "base_volume.h"
#include "bus_link.h"
#include "config.h"
#include "control.h"
#include "device_paths.h"
#include "process_util.h"
#include "volume_state.h"

namespace {

constexpr const char* base_volume_list = "volume-value-update";
constexpr auto reconnect_pause = std::chrono::seconds(1);

redis_context_ptr connect_base_volume(const std::string& socket) {
  return redis_context_ptr(redisConnectUnix(socket.c_str()));
}

// Serves the list forever. When the server goes away the connection is made
// again once a second, so the loop neither spins on a dead connection nor ends.
[[noreturn]] void base_volume_loop(redis_context_ptr connection, const std::string& socket) {
  for (;;) {
    redis_reply_ptr reply(
        static_cast<redisReply*>(redisCommand(connection.get(), "BRPOP %s 60", base_volume_list)));
    if (!reply) {
      std::printf("%s: connection lost (%s), reconnecting\n", base_volume_list,
                  connection->errstr[0] != '\0' ? connection->errstr : "no reply");
      do {
        std::this_thread::sleep_for(reconnect_pause);
        connection = connect_base_volume(socket);
      } while (!connection || connection->err != 0);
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

  if (argc == 2 && std::strcmp(argv[1], "debug") == 0) volume_state.debug.store(1);
  bus_init();
  clear_service_flags();
  apply_config();
  volume_state.volume_config.volume_level.store(volume_state.volume_config.vol_min.load());

  char model[32];
  ini_get_string(device_paths::resolve(device_paths::speaker_conf), "system:model", model,
                 sizeof model);
  volume_state.volume_config.is_t5.store(model_is_t5(model) ? 1 : 0);

  // The call and service event listeners start here once they exist.

  const std::string socket = device_paths::resolve(device_paths::redis_socket);
  redis_context_ptr connection = connect_base_volume(socket);
  if (!connection) std::exit(-1);
  if (connection->err != 0) {
    std::printf("%s\n", connection->errstr);
    std::exit(-1);
  }
  base_volume_loop(std::move(connection), socket);
}
