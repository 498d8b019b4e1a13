#include "bus_link.h"
#include "device_paths.h"
#include "process_util.h"

int main() {
  ignore_sigpipe();
  bus_set_process_link(bus_link_open(device_paths::resolve(device_paths::redis_socket)));
  return 0;
}
