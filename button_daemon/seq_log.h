// The seq log: the last accepted sequence number of every button, read at
// start-up and rewritten after each accepted press, so that a restart does not
// report a press again.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "button_config.h"

// The file is read in pieces of at most this many bytes, by the loader and by the
// rewrite alike; a longer line is several pieces, each handled as a line.
inline constexpr size_t seq_log_piece_size = 255;

// Reads the device's seq log into last_seq of the bound devices. A missing or
// unreadable seq log leaves them as they are.
void load_seq_log(button_table& table);
// The same over an open seq log.
void load_seq_log(std::FILE* file, button_table& table);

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
void seq_log_remove_leftover();
void seq_log_remove_leftover(const std::string& path);
