// The base-volume messages of the list "volume-value-update": a JSON object whose
// "volume_out" becomes the current volume level, and the configuration is
// applied again (apply_config of workers).
//
// Errors: none returned; a message that cannot be used is reported on standard
// output and dropped.
#pragma once

// Handles one popped value: "parse failed!" for text that is not JSON; nothing
// for JSON without "volume_out"; a line and nothing else for a "volume_out" that
// is not a number; otherwise the number, cut toward zero and held within 0..30,
// becomes volume_level and the configuration is applied again.
void base_volume_handle_message(const char* text);
