// The capture thread: reads the microphone array, runs every block through the
// preprocessing library, meters noise and voice, and every window publishes both
// in the hash "noise_check" and keeps the noise average in the noise history.
#pragma once

// Thread entry, started by start_capture. Runs until capture_wanted() says no
// (a SIP call).
void capture_thread();
