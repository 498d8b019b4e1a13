#include "bus_link.h"
#include "process_util.h"

int main() {
  ignore_sigpipe();
  bus_init();
  return 0;
}
