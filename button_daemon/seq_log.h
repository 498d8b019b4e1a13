// Keeps the last accepted sequence number of each button in the seq log, so that
// a restart does not report a press again.
#pragma once

#include <string>

// Stores seq as the button's number in the device's seq log.
void rewrite_seq_log(const char* address_text, int seq);

// The same for the seq log at `path`. The new file is written beside it as
// "<path>.tmp" (whatever was at that name removed first, the file created anew
// and never through a link), made durable and renamed over it; every line that
// does not belong to the button comes out as it was. On any failure the seq log
// is left as it was and one line goes to standard error.
void rewrite_seq_log(const std::string& path, const char* address_text, int seq);

// Removes the temporary file of a rewrite that was killed half way, beside the
// device's seq log or the one at `path`. One line on standard error when there
// is one and it cannot be removed.
void remove_seq_log_leftover();
void remove_seq_log_leftover(const std::string& path);
