// The capture thread. Until metering is built it only keeps `capture_running`
// honest: it exists, empties the noise history as a fresh capture does, and
// ends when a SIP call is on.
#pragma once

void capture_thread();
