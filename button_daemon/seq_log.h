// The seq log: the last accepted sequence number of every button, read at
// start-up and rewritten after each accepted press, so that a restart does not
// report a press again.
//
// Errors: (d) a seq log that cannot be read is a device without presses yet; a
// rewrite or a removal that fails leaves the file as it was and says so in one
// line on standard error. Nothing here fails that a caller could act on.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "button_config.h"

// The file is read in pieces of at most this many bytes, by the loader and by the
// rewrite alike; a longer line is several pieces, each handled as a line.
inline constexpr size_t seq_log_piece_size = 255;

// What a line (or piece) of the seq log is to every reader of it: the loader,
// the rewrite and the check.
enum class seq_log_line_kind {
  blank,   // empty, or a comment ('#' or ';' first)
  header,  // a section header: '[' first
  seq,     // "seq=" first, in any case
  other,   // anything else
};

struct seq_log_line {
  seq_log_line_kind kind;
  char* text;             // the line, trimmed
  std::string_view name;  // header: the text between '[' and a closing ']' at the end;
                          // empty when the header is not one of that form
  char* value;            // seq: what follows '=', trimmed; otherwise null
};

// Classifies the writable, NUL-terminated `line`, trimming it in place.
seq_log_line seq_log_scan_line(char* line);

// A piece of the seq log as the loader and the rewrite read it: at most
// seq_log_piece_size bytes up to and with a line end, and the line end that
// follows a piece of seq_log_piece_size bytes.
struct seq_log_piece {
  char bytes[seq_log_piece_size + 2];  // the piece, NUL-terminated
  size_t length = 0;                   // its real length (a damaged file may hold NUL bytes)
};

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
