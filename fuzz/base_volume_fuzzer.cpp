// The base-volume handler over one message as it comes off the list
// "volume-value-update": whatever the text, the volume level stays within 0..30.
// The handler applies the configuration again, so the target runs in a device
// root of its own whose configuration leaves regulation off (the capture thread
// starts once and stays).
#include <cstdlib>
#include <string>

#include "base_volume.h"
#include "fuzz_support.h"
#include "volume_state.h"

namespace {

// The daemon's record, made as main makes it: every input goes to the same
// daemon, as the messages of one process do. Never destroyed (the capture thread
// the configuration starts keeps using it).
volume_daemon_state& volume_state = *new volume_daemon_state;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& root = fuzz_support::private_folder();
  fuzz_support::write_file(root / "oem/etc/volctrl.conf", "[volume]\nenc_enable = disabled\n");
  fuzz_support::write_file(root / "etc/speaker.conf", "[system]\nmodel = SPK-T5\n");
  setenv("DEVICE_ROOT", root.c_str(), 1);
  volume_state.debug.store(1);  // the echo of every message too
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A popped value ends at its first NUL for the handler, as it does in the daemon.
  const std::string text(reinterpret_cast<const char*>(data), size);
  base_volume_handle_message(volume_state, text.c_str());
  const int32_t level = volume_state.volume_config.volume_level.load();
  FUZZ_CHECK(level >= 0 && level <= 30);
  return 0;
}
