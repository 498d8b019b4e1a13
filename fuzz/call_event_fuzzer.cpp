// The call-event handler over one payload as it comes off "session-channel".
// Only a JSON object with a string "direction" and a "type" of exactly
// "LOOP_TEST_START" or "LOOP_TEST_STOP" (member names in any case, as
// cJSON_GetObjectItem finds them) acts; every other text changes nothing, and
// no call event touches a service flag.
//
// The device root's configuration leaves regulation off, so start_regulation
// starts no regulation thread, and the capture thread it starts once finds no
// capture device (an ALSA configuration of its own that defines none) and stays.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "workers.h"
#include "fuzz_support.h"
#include "json_message.h"
#include "listeners.h"
#include "volume_state.h"
#include "workers_test_seam.h"

namespace {

// The daemon's record, made as main makes it: every input goes to the same
// daemon, as the messages of one process do. Never destroyed (the capture thread
// the configuration starts keeps using it).
volume_daemon_state& volume_state = *new volume_daemon_state;

const char* string_member(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItem(object, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// What the payload asks, read with cJSON itself.
regulation_change expected_for(const char* payload) {
  regulation_change a = regulation_change::none;
  cJSON* json = cJSON_Parse(payload);
  if (cJSON_IsObject(json) && string_member(json, "direction") != nullptr) {
    const char* type = string_member(json, "type");
    if (type != nullptr && std::strcmp(type, "LOOP_TEST_START") == 0) a = regulation_change::stop;
    if (type != nullptr && std::strcmp(type, "LOOP_TEST_STOP") == 0) a = regulation_change::start;
  }
  cJSON_Delete(json);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& root = fuzz_support::private_folder();
  fuzz_support::write_file(root / "oem/etc/volctrl.conf", "[volume]\nenc_enable = disabled\n");
  fuzz_support::write_file(root / "etc/speaker.conf", "[system]\nmodel = SPK-T5\n");
  fuzz_support::write_file(root / "asound.conf", "");
  setenv("DEVICE_ROOT", root.c_str(), 1);
  setenv("ALSA_CONFIG_PATH", (root / "asound.conf").c_str(), 1);
  apply_config(volume_state);   // start-up's configuration step
  volume_state.debug.store(1);  // the echo of every payload too
  // A call is on: call events must leave this alone.
  volume_state.sip_active.store(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A payload ends at its first NUL for the handler, as it does in the daemon.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const json_ptr event = json_parse(text.c_str());
  const regulation_change rule = event ? listeners_call_event_action(json_string_member(event.get(), "direction"),
                                                                     json_string_member(event.get(), "type"))
                                       : regulation_change::none;
  FUZZ_CHECK(rule == expected_for(text.c_str()));
  listeners_handle_call_event(volume_state, text.c_str());
  FUZZ_CHECK(volume_state.sip_active.load() == 1);
  FUZZ_CHECK(volume_state.broadcast_active.load() == 0);
  FUZZ_CHECK(volume_state.multicast_active.load() == 0);
  FUZZ_CHECK(volume_state.onvif_active.load() == 0);
  // Regulation is off in this configuration: no event may start it.
  FUZZ_CHECK(volume_state.regulating.load() == 0);
  FUZZ_CHECK(workers_seam_regulation_count(volume_state).live == 0);
  return 0;
}
