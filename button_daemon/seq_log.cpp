#include "seq_log.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "device_paths.h"
#include "file_handle.h"

namespace {

// Longest section name that is looked at.
constexpr size_t max_section_name = 31;

// The rewrite reads the old file and writes the new one through buffers of at
// most this many bytes: a whole site's seq log (64 buttons, a few kilobytes) is
// one read and one write, and a file grown beyond any use still goes through
// whole, in rounds, without holding more than this in memory.
constexpr size_t rewrite_buffer_size = 64 * 1024;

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

// The loader's bytes: an open stream, as a caller hands it over.
struct stream_bytes {
  std::FILE* in;

  int get() { return getc_unlocked(in); }
  void unget(int c) { ungetc(c, in); }
};

// The rewrite's bytes: the old file's descriptor, read a buffer at a time.
class file_bytes {
 public:
  // `size_hint`: the file's size when it was opened, so that a small file gets a
  // small buffer and is read in one go (the read that finds its end aside).
  file_bytes(int fd, size_t size_hint)
      : fd_(fd), capacity_(std::min(size_hint + 1, rewrite_buffer_size)), buffer_(new char[capacity_]) {}

  int get() {
    if (at_ == end_ && !refill()) return EOF;
    return static_cast<unsigned char>(buffer_[at_++]);
  }
  // Gives back the byte get() has just given.
  void unget(int) { --at_; }
  // errno of the read that failed, 0 while none has.
  int error() const { return error_; }

 private:
  bool refill() {
    if (error_ != 0 || ended_) return false;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.get(), capacity_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      if (n == 0) ended_ = true;
      if (n <= 0) return false;
      at_ = 0;
      end_ = static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  size_t at_ = 0;
  size_t end_ = 0;
  int error_ = 0;
  bool ended_ = false;
};

// `at_start`: the piece is the file's first, where an editor's byte-order marks
// are read past before the bytes are counted. Cutting the pieces behind the mark
// is what keeps them where they are once the rewrite has dropped it; cut with
// the mark, every piece of a first line over 255 bytes would move by three, and
// a header in it could appear or vanish from one rewrite to the next. The loader
// and the rewrite cut with this one function, whatever they read from.
template <class Bytes>
bool read_piece(Bytes& in, seq_log_piece& piece, bool at_start) {
  // A newline right behind 255 bytes ends that piece rather than making one of
  // its own: a header line of 255 characters would otherwise seem cut, get a
  // second line end and grow by a blank line at every rewrite.
  size_t& length = piece.length;
  length = 0;
  int c = 0;
  bool mark_possible = at_start;
  while (length < seq_log_piece_size && (c = in.get()) != EOF) {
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
    c = in.get();
    if (c == '\n') {
      piece.bytes[length++] = '\n';
    } else if (c != EOF) {
      in.unget(c);
    }
  }
  piece.bytes[length] = '\0';
  return length > 0;
}

// The new file's bytes, gathered in memory and written out whole (in rounds of
// rewrite_buffer_size for a file that large); remembers the first failure.
struct checked_writer {
  explicit checked_writer(int out) : fd(out) {}

  int fd;
  int error = 0;              // errno of the first failed write, 0 while all went well
  bool at_line_start = true;  // the output so far ends with a newline (or is empty)
  std::string pending;        // written by the next flush

  void put(const char* bytes, size_t length) {
    if (error != 0 || length == 0) return;
    pending.append(bytes, length);
    at_line_start = bytes[length - 1] == '\n';
    if (pending.size() >= rewrite_buffer_size) flush();
  }
  void put(const char* text) { put(text, std::strlen(text)); }

  void flush() {
    size_t done = 0;
    while (error == 0 && done < pending.size()) {
      const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n == 0) error = EIO;
      if (n > 0) done += static_cast<size_t>(n);
    }
    pending.clear();
  }
};

// A button's section: its header line and its sequence line.
void put_section(checked_writer& w, const char* header, const char* seq_line) {
  w.put(header);
  w.put("\n");
  w.put(seq_line);
}

// Copies the old seq log into `w`, with `seq_line` as the button's only sequence
// line. False when reading the old file failed (in.error()).
bool copy_with_new_seq(file_bytes& in, checked_writer& w, const char* header, const char* seq_line) {
  bool in_target = false;    // the pieces read belong to the button's section
  bool seq_written = false;  // the new sequence line is out
  bool found = false;        // the button's header has been seen
  seq_log_piece read;
  bool first = true;
  // An editor's byte-order mark is not copied (the reader reads past it): the
  // file the daemon writes has none.
  while (read_piece(in, read, std::exchange(first, false))) {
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
  if (in.error() != 0) return false;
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
unique_fd create_temporary(const std::string& tmp) {
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  if (ec) {
    std::fprintf(stderr, "Failed to write %s: %s\n", tmp.c_str(), ec.message().c_str());
    return unique_fd();
  }
  unique_fd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) std::fprintf(stderr, "Failed to write %s: %s\n", tmp.c_str(), std::strerror(errno));
  return out;
}

// Writes what is left, syncs and closes the temporary file; 0 or the errno of
// the failure.
int finish(unique_fd out, checked_writer& w) {
  w.flush();
  int error = w.error;
  if (error == 0 && fsync(out.get()) != 0) error = errno;
  if (::close(out.release()) != 0 && error == 0) error = errno;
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
  stream_bytes in{file};
  while (read_piece(in, piece, std::exchange(first, false))) {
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
  unique_fd out = create_temporary(tmp);
  if (out.get() < 0) return;

  checked_writer w(out.get());
  if (in) {
    // The stream has read nothing yet: its descriptor is read directly.
    struct stat st {};
    const int fd = fileno(in.get());
    const size_t size = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    file_bytes bytes(fd, size);
    // The new file is the old one and a section at most.
    w.pending.reserve(std::min(size + 64, rewrite_buffer_size));
    if (!copy_with_new_seq(bytes, w, header, seq_line)) {
      out.reset();
      unlink(tmp.c_str());
      std::fprintf(stderr, "Failed to read %s: %s\n", path.c_str(), std::strerror(bytes.error()));
      return;
    }
    in.reset();
  } else {
    put_section(w, header, seq_line);
  }

  const int error = finish(std::move(out), w);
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
