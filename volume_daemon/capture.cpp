#include "capture.h"

#include <chrono>
#include <thread>

#include "volume_state.h"

namespace {
// The length of one audio block, so a SIP call is seen as soon as metering would.
constexpr auto block_time = std::chrono::milliseconds(16);
}  // namespace

void capture_thread() {
  volume_state.capture_running.store(1);
  for (auto& slot : volume_state.noise_history) slot.store(0.0);
  while (volume_state.sip_active.load() == 0) std::this_thread::sleep_for(block_time);
  volume_state.capture_running.store(0);
}
