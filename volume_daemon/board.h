// The seam to the board's hardware: the GPIO lines that tell which amplifier is
// fitted, the mixer tool that sets the speaker volume and the wireless-microphone
// script. The only module of the daemon that reads those files or runs those
// programs; every path comes from device_paths, so tests run it against a folder
// standing for the device's root.
#pragma once

#include <cstdint>

#include "volume_values.h"

// The table that fits the hardware, from the GPIO 143 and 139 value files (read
// afresh at every call). Never null.
const volume_table_t* select_volume_table();

// Runs the mixer tool with the raw value. 1 when it was started, 0 when not.
int set_mixer_value(int32_t value);

// Runs the wireless-microphone script with "start" or "stop" and waits for it.
// Its failure or absence is of no consequence to the daemon.
void board_wireless_mic_script(bool start);
