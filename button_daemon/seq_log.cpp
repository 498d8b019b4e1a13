#include "seq_log.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "device_paths.h"
#include "file_handle.h"

static bool seq_log_read_piece(std::FILE* in, seq_log_piece& piece, bool at_start);

namespace {

// Longest section name that is looked at.
constexpr size_t max_section_name = 31;

// The bound device whose address text is `name`, ignoring case; the first of
// equal ones.
bound_device* find_section_device(button_table& table, const char* name) {
  for (int i = 0; i < table.count; ++i) {
    char address[18];
    ba2str(&table.devices[i].device_address, address);
    if (strcasecmp(address, name) == 0) return &table.devices[i];
  }
  return nullptr;
}

// Output to the temporary file that remembers its first failure.
struct checked_writer {
  std::FILE* out;
  int error = 0;              // errno of the first failed write, 0 while all went well
  bool at_line_start = true;  // the output so far ends with a newline (or is empty)

  void put(const char* bytes, size_t length) {
    if (error != 0 || length == 0) return;
    errno = 0;
    if (std::fwrite(bytes, 1, length, out) != length) {
      error = errno != 0 ? errno : EIO;
      return;
    }
    at_line_start = bytes[length - 1] == '\n';
  }
  void put(const char* text) { put(text, std::strlen(text)); }
};

// A button's section: its header line and its sequence line.
void put_section(checked_writer& w, const char* header, const char* seq_line) {
  w.put(header);
  w.put("\n");
  w.put(seq_line);
}

// Copies the old seq log into `w`, with `seq_line` as the button's only sequence
// line. False when reading the old file failed.
bool copy_with_new_seq(std::FILE* in, checked_writer& w, const char* header, const char* seq_line) {
  bool in_target = false;    // the pieces read belong to the button's section
  bool seq_written = false;  // the new sequence line is out
  bool found = false;        // the button's header has been seen
  seq_log_piece read;
  bool first = true;
  // An editor's byte-order mark is not copied (the reader reads past it): the
  // file the daemon writes has none.
  while (seq_log_read_piece(in, read, std::exchange(first, false))) {
    const char* piece = read.bytes;
    const size_t length = read.length;
    // Classified by a trimmed copy; the piece itself goes out as read.
    seq_log_piece copy;
    std::memcpy(copy.bytes, piece, length + 1);
    const seq_log_line line = seq_log_scan_line(copy.bytes);
    if (line.kind == seq_log_line_kind::header) {
      // The button's section ended without a sequence line.
      if (in_target && !seq_written) {
        w.put(seq_line);
        seq_written = true;
      }
      in_target = strcasecmp(line.text, header) == 0;
      found = found || in_target;
      w.put(piece, length);
      if (piece[length - 1] != '\n') w.put("\n");
    } else if (in_target && line.kind == seq_log_line_kind::seq) {
      if (!seq_written) w.put(seq_line);
      seq_written = true;
    } else {
      w.put(piece, length);
    }
  }
  if (std::ferror(in)) return false;
  if (in_target && !seq_written) {
    // A last line without a line end must not swallow the new one.
    if (!w.at_line_start) w.put("\n");
    w.put(seq_line);
  }
  if (!found) {
    w.put("\n");
    put_section(w, header, seq_line);
  }
  return true;
}

// Whatever is at the temporary name goes first (a file a killed rewrite left, a
// link planted there), then the file is made anew, at that name and nowhere else:
// a link or file that appears meanwhile makes it fail rather than be followed.
file_ptr create_temporary(const std::string& tmp) {
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  if (ec) {
    std::fprintf(stderr, "Failed to write %s: %s\n", tmp.c_str(), ec.message().c_str());
    return nullptr;
  }
  file_ptr out =
      file_open_stream(unique_fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)), "w");
  if (!out) {
    std::fprintf(stderr, "Failed to write %s: %s\n", tmp.c_str(), std::strerror(errno));
    return nullptr;
  }
  return out;
}

// Flushes, syncs and closes the temporary file; 0 or the errno of the failure.
int finish(file_ptr out, int error) {
  if (error == 0 && std::fflush(out.get()) != 0) error = errno;
  if (error == 0 && fsync(fileno(out.get())) != 0) error = errno;
  if (std::fclose(out.release()) != 0 && error == 0) error = errno;
  return error;
}

// Makes the rename itself durable.
void sync_folder(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  unique_fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || fsync(fd.get()) != 0) {
    std::fprintf(stderr, "Failed to sync %s: %s\n", folder.c_str(), std::strerror(errno));
  }
}

}  // namespace

// `at_start`: the piece is the file's first, where an editor's byte-order marks
// are read past before the bytes are counted. Cutting the pieces behind the mark
// is what keeps them where they are once the rewrite has dropped it; cut with
// the mark, every piece of a first line over 255 bytes would move by three, and
// a header in it could appear or vanish from one rewrite to the next.
static bool seq_log_read_piece(std::FILE* in, seq_log_piece& piece, bool at_start) {
  // A newline right behind 255 bytes ends that piece rather than making one of
  // its own: a header line of 255 characters would otherwise seem cut, get a
  // second line end and grow by a blank line at every rewrite.
  size_t& length = piece.length;
  length = 0;
  int c = 0;
  bool mark_possible = at_start;
  while (length < seq_log_piece_size && (c = getc_unlocked(in)) != EOF) {
    piece.bytes[length++] = static_cast<char>(c);
    if (mark_possible && length == 3) {
      // Marks one behind the other (a file converted twice) all go: were one
      // left, the rewrite would drop it and the file would change at every press.
      mark_possible = file_starts_with_bom(piece.bytes, length);
      if (mark_possible) length = 0;
    }
    if (c == '\n') break;
  }
  if (length == seq_log_piece_size && piece.bytes[length - 1] != '\n') {
    c = getc_unlocked(in);
    if (c == '\n') {
      piece.bytes[length++] = '\n';
    } else if (c != EOF) {
      ungetc(c, in);
    }
  }
  piece.bytes[length] = '\0';
  return length > 0;
}

seq_log_line seq_log_scan_line(char* line) {
  char* text = trim_whitespace(line);
  if (*text == '\0' || *text == '#' || *text == ';') return {seq_log_line_kind::blank, text, {}, nullptr};
  if (*text == '[') {
    const size_t length = std::strlen(text);
    const bool whole = length >= 3 && text[length - 1] == ']';
    return {seq_log_line_kind::header, text, whole ? std::string_view(text + 1, length - 2) : std::string_view(),
            nullptr};
  }
  if (strncasecmp(text, "seq=", 4) == 0) return {seq_log_line_kind::seq, text, {}, trim_whitespace(text + 4)};
  return {seq_log_line_kind::other, text, {}, nullptr};
}

void load_seq_log(std::FILE* file, button_table& table) {
  seq_log_piece piece;
  bound_device* current = nullptr;
  bool first = true;
  while (seq_log_read_piece(file, piece, std::exchange(first, false))) {
    const seq_log_line line = seq_log_scan_line(piece.bytes);
    if (line.kind == seq_log_line_kind::header) {
      current = nullptr;
      if (line.name.empty()) continue;
      char name[max_section_name + 1];
      const size_t n = std::min(line.name.size(), max_section_name);
      std::memcpy(name, line.name.data(), n);
      name[n] = '\0';
      current = find_section_device(table, name);
      continue;
    }
    if (current == nullptr || line.kind != seq_log_line_kind::seq || *line.value == '\0') continue;
    const long seq = std::strtol(line.value, nullptr, 0);
    current->last_seq = seq > 65535 ? 65535 : seq < 0 ? -1 : static_cast<int32_t>(seq);
  }
}

void load_seq_log(button_table& table) {
  const std::string path = device_paths::resolve(device_paths::seq_log);
  file_ptr file = file_open_regular(path);
  if (file) load_seq_log(file.get(), table);
}

void rewrite_seq_log(const std::string& path, const char* address_text, int seq) {
  const std::string tmp = path + ".tmp";
  char header[24];
  std::snprintf(header, sizeof header, "[%s]", address_text);
  char seq_line[24];
  std::snprintf(seq_line, sizeof seq_line, "seq=%d\n", seq);

  file_ptr in = file_open_regular(path);
  if (!in && errno != ENOENT) {
    // It is there but cannot be read (or is no regular file): a file holding only
    // this button would lose every other one.
    std::fprintf(stderr, "Failed to read %s: %s\n", path.c_str(), file_error_text(errno));
    return;
  }
  file_ptr out = create_temporary(tmp);
  if (!out) return;

  checked_writer w{out.get()};
  if (in) {
    if (!copy_with_new_seq(in.get(), w, header, seq_line)) {
      const int error = errno;
      std::fclose(out.release());
      unlink(tmp.c_str());
      std::fprintf(stderr, "Failed to read %s: %s\n", path.c_str(), std::strerror(error));
      return;
    }
    in.reset();
  } else {
    put_section(w, header, seq_line);
  }

  const int error = finish(std::move(out), w.error);
  if (error != 0) {
    unlink(tmp.c_str());
    std::fprintf(stderr, "Failed to write %s: %s\n", tmp.c_str(), std::strerror(error));
    return;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int rename_error = errno;
    unlink(tmp.c_str());
    std::fprintf(stderr, "Failed to rename %s to %s: %s\n", tmp.c_str(), path.c_str(), std::strerror(rename_error));
    return;
  }
  sync_folder(path);
}

void rewrite_seq_log(const char* address_text, int seq) {
  rewrite_seq_log(device_paths::resolve(device_paths::seq_log), address_text, seq);
}

void seq_log_remove_leftover(const std::string& path) {
  const std::string tmp = path + ".tmp";
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  if (ec) std::fprintf(stderr, "Failed to remove %s: %s\n", tmp.c_str(), ec.message().c_str());
}

void seq_log_remove_leftover() { seq_log_remove_leftover(device_paths::resolve(device_paths::seq_log)); }
