// The seam to the board's hardware: the GPIO lines that tell which amplifier is
// fitted, the mixer tool that sets the speaker volume and the wireless-microphone
// script. The only module of the daemon that reads those files or runs those
// programs; every path comes from device_paths, so tests run it against a folder
// standing for the device's root.
//
// Errors: (d) select_volume_table cannot fail (a GPIO file that cannot be read counts
// as not '0'); set_mixer_value keeps the daemon's documented `int`, 1 when the
// tool was started and 0 when not (the reason already on standard error, from
// process_run); the script's outcome is of no consequence to the daemon (void;
// a script that cannot be started or is killed is said on standard error).
// board_wireless_mic_script returns nothing (d).
// Names: select_volume_table and set_mixer_value are the daemon's documented
// names and keep them; what the board has besides carries the board_ prefix.
#pragma once

#include <chrono>
#include <cstdint>

#include "volume_values.h"

// How long the daemon waits for each program before it kills it: a mixer tool or
// a script that hangs would otherwise hold the regulation thread or the service
// listener for good. amixer takes milliseconds; the script may start or stop a
// service of the device, which takes longer.
inline constexpr std::chrono::seconds mixer_time_limit{3};
inline constexpr std::chrono::seconds wireless_mic_time_limit{5};

// The table that fits the hardware, from the GPIO 143 and 139 value files (read
// afresh at every call). Never null.
const volume_table_t* select_volume_table();

// Runs the mixer tool with the raw value, waiting at most mixer_time_limit. 1 when
// it was started, 0 when not. The regulation step goes on either way (the next
// step sets the level again), so the workers do not read it.
int set_mixer_value(int32_t value);

// Runs the wireless-microphone script with "start" or "stop" and waits for it, at
// most wireless_mic_time_limit. Its failure, absence or time-out is of no
// consequence to the daemon.
void board_wireless_mic_script(bool start);
