// Keeps the last accepted sequence number of each button in the seq log, so that
// a restart does not report a press again.
#pragma once

#include <string>

// Stores seq as the button's number in the device's seq log.
void rewrite_seq_log(const char* address_text, int seq);

// The same for the seq log at `path`. The new file is written beside it as
// "<path>.tmp", made durable and renamed over it; every line that does not
// belong to the button comes out as it was. On any failure the seq log is left
// as it was and one line goes to standard error.
void rewrite_seq_log(const std::string& path, const char* address_text, int seq);
