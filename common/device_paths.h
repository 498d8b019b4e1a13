// Every fixed path of the device, in one place.
//
// On the device the paths are used as they stand. When DEVICE_ROOT is set and not
// empty, each one is looked up under that folder instead, so that tests, the demo
// and a developer's machine can run the real binaries against a folder that stands
// for the device's root.
//
// Errors: (d) nothing here fails.
#pragma once

#include <string>

namespace device_paths {

inline constexpr const char* redis_socket = "/tmp/redis.sock";
inline constexpr const char* volctrl_conf = "/oem/etc/volctrl.conf";
inline constexpr const char* speaker_conf = "/etc/speaker.conf";
inline constexpr const char* schedule_conf = "/oem/etc/schedule.conf";
inline constexpr const char* seq_log = "/oem/etc/bluetooth_log.conf";
inline constexpr const char* gpio143_value = "/sys/class/gpio/gpio143/value";
inline constexpr const char* gpio139_value = "/sys/class/gpio/gpio139/value";
inline constexpr const char* amixer = "/usr/bin/amixer";
inline constexpr const char* wireless_mic_script = "/etc/scripts/wirless_mic_ctrl.sh";
// Held (flock) by the running daemon, so that a second one on the device does not start.
inline constexpr const char* volume_daemon_lock = "/var/run/volume_daemon.lock";
inline constexpr const char* button_daemon_lock = "/var/run/button_daemon.lock";

// The path to open for one of the constants above (or any absolute device path).
std::string resolve(const char* device_path);

}  // namespace device_paths
