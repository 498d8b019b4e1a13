// Owning handles for the C stdio streams and file descriptors the daemons open,
// the one way they open a file they read (regular files only), and the lock that
// keeps one daemon per device.
//
// Errors: file_open_stream and file_open_regular give a null stream with errno
// set (c); file_read_regular 0 / negative errno (b): the caller words it
// (file_error_text) at its boundary. file_take_instance_lock (a): false when
// another process runs, which it has said on standard error. The rest cannot
// fail (d).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// A file descriptor, closed when the owner goes.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A stdio stream (fdopen with `mode`) that owns `fd` from then on. Null with
// errno set when `fd` is not open (errno of the call that gave it) or fdopen
// fails (the descriptor is closed then).
file_ptr file_open_stream(unique_fd fd, const char* mode);

// Opens `path` for reading as a stdio stream, close-on-exec, only when it is a
// regular file: a FIFO would block the reader, a device such as /dev/zero would
// never end, a folder reads as nothing. The open itself never blocks. On
// failure: null with errno the open's own, EISDIR for a folder, or EINVAL for
// anything else that is not a regular file.
file_ptr file_open_regular(const std::string& path);

// strerror(err), but "not a regular file" for the EINVAL of file_open_regular.
const char* file_error_text(int err);

// The whole content of the regular file at `path` into `text`: 0, or the
// negative errno of the open (as file_open_regular sets it) or of the read.
int file_read_regular(const std::string& path, std::string& text);

// The UTF-8 byte-order mark some editors put at the start of a text file.
inline constexpr char utf8_bom[] = "\xEF\xBB\xBF";
// Whether `text` starts with it.
bool file_starts_with_bom(const char* text, std::size_t length);

// One instance per device: an exclusive lock (flock) on the file at `path`, taken
// without waiting and held by `held` until the process ends (the kernel releases
// it at exit, whatever the way out). The file holds the holder's process id.
// True when this process is to run: it holds the lock, or the lock file cannot
// be made or locked (one line on standard error; it runs without the guard).
// False when another process holds it: one line on standard error names it.
[[nodiscard]] bool file_take_instance_lock(const char* program, const std::string& path, unique_fd& held);
