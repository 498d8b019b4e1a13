// The base-volume messages of the list "volume-value-update": a JSON object whose
// "volume_out" becomes the current volume level, and the configuration is
// applied again (apply_config of workers).
//
// Errors: none returned (d); a message that cannot be used is reported on
// standard output ("parse failed!", the daemon's own line) and dropped.
#pragma once

struct volume_daemon_state;

// Handles one popped value: "parse failed!" for text that is not JSON; nothing
// for JSON without "volume_out"; a line and nothing else for a "volume_out" that
// is not a number; otherwise the number, cut toward zero and held within 0..30,
// becomes volume_level of `volume_state` and the configuration is applied again.
void base_volume_handle_message(volume_daemon_state& volume_state, const char* text);
