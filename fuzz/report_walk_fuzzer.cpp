// The report walk over one event as the HCI socket delivers it (packet type byte
// first, at most 260 bytes), with both debug switches on, so that the debug dump
// runs over every report as well; every debug line must be one whole line. Two
// buttons are bound, as in the tests' captures; accepted presses go through the
// real publishing, which finds no Redis link and sends nothing.
#include <algorithm>
#include <cstring>
#include <vector>

#include "button_config.h"
#include "fuzz_support.h"
#include "press.h"

namespace {

constexpr size_t max_event = 260;  // what one read of the socket can return

// The run's state, the actions' context.
struct walk_state {
  uint64_t clock_ms = 0;
  press_publisher publisher;
};
walk_state& of(void* context) { return *static_cast<walk_state*>(context); }

// Each look at the clock is 1.5 s later: a button's second press in one event
// falls within the hold-off, its third does not.
uint64_t fake_now_ms(void* context) { return of(context).clock_ms += 1500; }

void publish(void* context, const char* address_text) {
  FUZZ_CHECK(std::strlen(address_text) == 17);
  publish_press(of(context).publisher, address_text, of(context).clock_ms, of(context).clock_ms);
}

void store(void*, const char* address_text, int seq) {
  FUZZ_CHECK(std::strlen(address_text) == 17);
  FUZZ_CHECK(seq >= 0 && seq <= 65535);
}

void report(void*, const char* line) {
  const char* end = std::strchr(line, '\n');
  FUZZ_CHECK(end != nullptr && end != line && end[1] == '\0');
}

const press_debug_flags debug{true, true};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer of exactly the bytes received, so a look past them is caught.
  const std::vector<uint8_t> event(data, data + std::min(size, max_event));
  button_table table;
  button_config_init_table(table);
  table.enabled = 1;
  str2ba("AA:BB:CC:DD:EE:01", &table.devices[table.count++].device_address);
  str2ba("AA:BB:CC:DD:EE:02", &table.devices[table.count++].device_address);
  table.devices[1].last_seq = 5;  // as if from the seq log
  // One publisher for the whole run, as in the daemon: the presses it cannot
  // send wait in it (at most 64), and the line saying so comes once.
  static walk_state state;
  state.clock_ms = 0;
  const press_actions actions{&state, fake_now_ms, publish, store, report};

  handle_advertising_event(table, event.data(), event.size(), debug, actions);

  for (int i = 0; i < table.count; ++i) {
    FUZZ_CHECK(table.devices[i].last_seq >= -1 && table.devices[i].last_seq <= 65535);
  }
  const int key_status = state.publisher.key_status;
  FUZZ_CHECK(key_status == 0 || key_status == 1 || key_status == 2);
  return 0;
}
