// The service-event handler over one payload as it comes off
// "volume-event-channel". A flag changes only for a JSON object whose "name" is
// exactly one of the four services and whose "action" is exactly "on" or "off"
// (member names in any case, as cJSON_GetObjectItem finds them), and then only
// that service's flag; what is asked of the wireless microphone follows the
// action. Each payload is handled twice, once with every flag clear and once
// with every flag set, so that both an "on" and an "off" show.
//
// The device root is a T5 in "interrupt" mode without the microphone script, so
// set_wireless_mic reads its mode at every event and its start attempt fails
// quickly; its configuration leaves regulation off, so start_regulation starts
// no regulation thread, and the capture thread it starts once finds no capture
// device (an ALSA configuration of its own that defines none) and stays.
#include <cjson/cJSON.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "workers.h"
#include "fuzz_support.h"
#include "listeners.h"
#include "volume_state.h"
#include "workers_test_seam.h"

namespace {

// The daemon's record, made as main makes it: every input goes to the same
// daemon, as the messages of one process do. Never destroyed (the capture thread
// the configuration starts keeps using it).
volume_daemon_state& volume_state = *new volume_daemon_state;

constexpr const char* service_names[] = {"SIP", "BROADCAST", "MULTICAST", "ONVIF"};

// In the order of the names.
std::atomic<int32_t>& service_flag(int i) {
  std::atomic<int32_t>* flags[] = {&volume_state.sip_active, &volume_state.broadcast_active,
                                   &volume_state.multicast_active, &volume_state.onvif_active};
  return *flags[i];
}

// What the payload asks, read with cJSON itself: the service's index (-1 for
// none) and the action.
struct expected_event {
  int service = -1;
  mic_request action = mic_request::none;
};

const char* string_member(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItem(object, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

expected_event expected_for(const char* payload) {
  expected_event e;
  cJSON* json = cJSON_Parse(payload);
  if (cJSON_IsObject(json)) {
    const char* name = string_member(json, "name");
    const char* action = string_member(json, "action");
    for (int i = 0; i < 4 && name != nullptr && action != nullptr; ++i) {
      if (std::strcmp(name, service_names[i]) != 0) continue;
      if (std::strcmp(action, "on") == 0) e = {i, mic_request::stop};
      if (std::strcmp(action, "off") == 0) e = {i, mic_request::start};
    }
  }
  cJSON_Delete(json);
  return e;
}

void handle_with_flags(const char* payload, int32_t before, const expected_event& e) {
  for (int i = 0; i < 4; ++i) service_flag(i).store(before);
  const auto& config = volume_state.volume_config;
  FUZZ_CHECK(listeners_service_event_action(payload, config.enc_enable.load(), config.echocancel.load()).mic ==
             e.action);
  listeners_handle_service_event(volume_state, payload);
  for (int i = 0; i < 4; ++i) {
    int32_t want = before;
    if (i == e.service) want = e.action == mic_request::stop ? 1 : 0;
    FUZZ_CHECK(service_flag(i).load() == want);
  }
  // Regulation is off in this configuration: no event may start it.
  FUZZ_CHECK(volume_state.regulating.load() == 0);
  FUZZ_CHECK(workers_seam_regulation_count(volume_state).live == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& root = fuzz_support::private_folder();
  fuzz_support::write_file(root / "oem/etc/volctrl.conf",
                           "[volume]\nenc_enable = disabled\nwl_microphone_mode = interrupt\n");
  fuzz_support::write_file(root / "etc/speaker.conf", "[system]\nmodel = SPK-T5\n");
  fuzz_support::write_file(root / "asound.conf", "");
  setenv("DEVICE_ROOT", root.c_str(), 1);
  setenv("ALSA_CONFIG_PATH", (root / "asound.conf").c_str(), 1);
  // Start-up's configuration step, and the model it finds in speaker.conf.
  apply_config(volume_state);
  volume_state.volume_config.is_t5.store(1);
  volume_state.debug.store(1);  // the echo of every payload too
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A payload ends at its first NUL for the handler, as it does in the daemon.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const expected_event e = expected_for(text.c_str());
  handle_with_flags(text.c_str(), 0, e);
  handle_with_flags(text.c_str(), 1, e);
  return 0;
}
